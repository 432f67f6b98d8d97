// Where zelto-cli writes: whole lines, each flushed at once, safe from any
// thread; and the board of printed callbacks that `wait` and `exitOn` watch,
// which also follows whether a session is being opened, open or closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zelto_cli {

// Writes each line with its newline and flushes. Not owning the FILE; a null
// FILE discards every line.
class LineWriter {
 public:
  explicit LineWriter(FILE* f) : f_(f) {}
  void line(const std::string& text);
  // Flushes and keeps the writer locked for good, so no line can be cut by
  // an exit that follows.
  void seal();

 private:
  std::mutex mu_;
  FILE* f_;
};

// Local wall-clock time of day, "HH:MM:SS.mmm".
std::string wall_clock_text();

// What a wait ended with.
struct WaitResult {
  enum Kind { kGot, kTimeout, kFailed } kind = kTimeout;
  std::string callback;  // the one taken (kGot) or the failure that ended it (kFailed)
};

enum class SessionState { kNone, kOpening, kOpen };

// Counts the callbacks printed so far; a wait takes one that no earlier wait took.
class Board {
 public:
  explicit Board(LineWriter& out) : out_(out) {}
  // Prints the callback's line, then makes it available to waits; runs the
  // exit handler when an exitOn rule names the callback.
  void print(const std::string& callback, const std::string& json_line);
  // Blocks until an unconsumed callback of one of the names exists (kGot,
  // consumes the first in names order), a failure that rules out every name
  // exists (kFailed: onLoginFailed for onLoginSuccess, onChannelJoinFailed for
  // onChannelJoined, onInviteFailed for onInviteAcceptedByPeer; unconsumed and
  // printed since the last note_call that asked for it), or
  // timeout_ms passed (kTimeout).
  WaitResult wait(const std::vector<std::string>& names, uint32_t timeout_ms);
  bool wait(const std::string& callback, uint32_t timeout_ms) {
    return wait(std::vector<std::string>{callback}, timeout_ms).kind == WaitResult::kGot;
  }

  // From now on, printing one of names ends the process through the handler.
  void exit_on(const std::vector<std::string>& names, int status);
  // Called on the printing thread; must not return (the default does nothing).
  void set_exit_handler(std::function<void(int)> handler);

  // A login was handed to the library: the session is opening until that
  // login's outcome, onLoginSuccess (open) or onLoginFailed (none). Every
  // login ends in exactly one outcome; an onLogout meanwhile ends the session
  // the login replaces, not the login.
  void note_login();
  // An API command is about to be handed to the library: failures printed
  // before it (of an earlier login, join or invitation) no longer end a wait
  // for what it asks; they can still be waited for themselves.
  void note_call(const std::string& command);
  SessionState session();
  // Whether the latest login outcome was onLoginFailed.
  bool last_login_failed();
  // Blocks until no callback was printed for quiet_ms, or max_ms passed.
  void wait_quiet(uint32_t quiet_ms, uint32_t max_ms);
  // Blocks until the session state is not `from` or timeout_ms passed; the state then.
  SessionState wait_session_leaves(SessionState from, uint32_t timeout_ms);

 private:
  LineWriter& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> printed_;
  std::map<std::string, uint64_t> consumed_;
  std::map<std::string, int> exit_rules_;
  std::map<std::string, uint64_t> failure_mark_;  // failures up to here end no wait
  std::function<void(int)> exit_handler_;
  SessionState session_ = SessionState::kNone;
  uint64_t logins_pending_ = 0;  // logins handed over whose outcome is not printed yet
  bool login_failed_ = false;
  uint64_t prints_ = 0;
};

}  // namespace zelto_cli
