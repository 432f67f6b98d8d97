// zelto-cli's line writer and the board of printed callbacks: waits, exitOn, and the
// session state followed from calls and callbacks.
#include "output.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace zelto_cli {

void LineWriter::line(const std::string& text) {
  // Text, newline and flush share one lock, so lines from different threads cannot mix.
  std::lock_guard<std::mutex> lock(mu_);
  if (!f_) return;
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

// A thread that calls line() after this blocks there, so the sealing thread itself must not write
// again.
void LineWriter::seal() {
  mu_.lock();  // never unlocked: the process is about to end
  if (f_) std::fflush(f_);
}

std::string wall_clock_text() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The remainder is the part within the second: 12345678 ms gives 678.
  const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads do not share a static buffer.
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

namespace {

// The failure that makes waiting for a callback pointless.
const char* failure_of(const std::string& callback) {
  if (callback == "onLoginSuccess") return "onLoginFailed";
  if (callback == "onChannelJoined") return "onChannelJoinFailed";
  if (callback == "onInviteAcceptedByPeer") return "onInviteFailed";
  return nullptr;
}

}  // namespace

void Board::print(const std::string& callback, const std::string& json_line) {
  out_.line(json_line);
  std::function<void(int)> handler;
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++printed_[callback];
    ++prints_;
    const bool outcome = callback == "onLoginSuccess" || callback == "onLoginFailed";
    if (outcome) {
      login_failed_ = callback == "onLoginFailed";
      if (logins_pending_ > 0 && --logins_pending_ == 0)
        session_ = login_failed_ ? SessionState::kNone : SessionState::kOpen;
    } else if (callback == "onLogout" && logins_pending_ == 0) {
      session_ = SessionState::kNone;
    }
    auto rule = exit_rules_.find(callback);
    if (rule != exit_rules_.end() && exit_handler_) {
      handler = exit_handler_;
      status = rule->second;
    }
  }
  cv_.notify_all();
  if (handler) handler(status);
}

WaitResult Board::wait(const std::vector<std::string>& names, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  WaitResult r;
  // Runs with mu_ held and fills r as a side effect when it returns true.
  auto ready = [&] {
    for (const std::string& n : names)
      if (printed_[n] > consumed_[n]) {
        r.kind = WaitResult::kGot;
        r.callback = n;
        return true;
      }
    // A failure ends the wait only when every name it waits for is ruled out.
    const char* failure = nullptr;
    // With onLoginSuccess|onChannelJoined the two failures differ, so neither ends the wait. A
    // name without a failure has the same effect, and an empty list can only time out.
    for (const std::string& n : names) {
      const char* f = failure_of(n);
      if (!f || (failure && std::string(f) != failure)) return false;
      failure = f;
    }
    // With 3 printed, 1 consumed and a mark of 2, the third failure ends the wait; with a mark of
    // 3 it would not.
    if (failure && printed_[failure] > std::max(consumed_[failure], failure_mark_[failure])) {
      r.kind = WaitResult::kFailed;
      r.callback = failure;
      return true;
    }
    return false;
  };
  // A failure is consumed like a success, so it cannot end a second wait.
  if (cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) ++consumed_[r.callback];
  else r = WaitResult();
  return r;
}

void Board::exit_on(const std::vector<std::string>& names, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // A later rule for the same name replaces the earlier status.
  for (const std::string& n : names) exit_rules_[n] = status;
}

void Board::set_exit_handler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  exit_handler_ = std::move(handler);
}

void Board::note_call(const std::string& command) {
  const char* failure = command == "login"                     ? "onLoginFailed"
                        : command == "channelJoin"             ? "onChannelJoinFailed"
                        : command.rfind("channelInvite", 0) == 0 ? "onInviteFailed"
                                                               : nullptr;
  if (!failure) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Moves only the mark and not the consumed count, which is why a wait naming the failure itself
  // still finds it.
  failure_mark_[failure] = printed_[failure];
}

void Board::note_login() {
  std::lock_guard<std::mutex> lock(mu_);
  ++logins_pending_;
  session_ = SessionState::kOpening;
}

SessionState Board::session() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

bool Board::last_login_failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return login_failed_;
}

void Board::wait_quiet(uint32_t quiet_ms, uint32_t max_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  std::unique_lock<std::mutex> lock(mu_);
  while (std::chrono::steady_clock::now() < end) {
    // The count is taken under the lock, so no print can slip in unseen. Each print starts a new
    // quiet period, and end caps the total.
    const uint64_t seen = prints_;
    const auto until = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms));
    cv_.wait_until(lock, until, [&] { return prints_ != seen; });
    if (prints_ == seen) return;
  }
}

SessionState Board::wait_session_leaves(SessionState from, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return session_ != from; });
  return session_;
}

}  // namespace zelto_cli
