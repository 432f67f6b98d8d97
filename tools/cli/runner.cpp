// zelto-cli's script loop: each line tokenized, checked and carried out, errors
// reported with their line number, and the exit status decided.
#include "runner.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "commands.h"
#include "json_writer.h"
#include "options.h"
#include "stats_json.h"
#include "tokenizer.h"

namespace zelto_cli {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : "|") + n;
  return s;
}

}  // namespace

int Runner::error(const std::string& reason) {
  JsonObject o;
  o.add("cli", "error");
  // Line numbers past 2^32 are not a realistic script.
  o.add("line", static_cast<uint32_t>(line_no_));
  o.add("reason", reason);
  out_.line(o.str());
  if (errors_) errors_->line("zelto-cli: line " + std::to_string(line_no_) + ": " + reason);
  if (errors_seen_++ == 0) first_error_line_ = line_no_;
  if (!strict_) return kContinue;
  if (errors_) errors_->line("zelto-cli: stopped at the first error (--strict)");
  return kExitUsage;
}

// A run that met script errors ends with kExitUsage, whatever else it did.
int Runner::finish_status(int status) const {
  if (errors_seen_ == 0) return status;
  if (errors_)
    errors_->line("zelto-cli: " + std::to_string(errors_seen_) +
                  (errors_seen_ == 1 ? " error" : " errors") + " in the script (the first on line " +
                  std::to_string(first_error_line_) + "): exit status 2");
  return kExitUsage;
}

int Runner::line(const std::string& text) {
  ++line_no_;
  if (is_blank_or_comment(text)) return kContinue;
  TokenizeResult tok = tokenize(text);
  if (!tok.ok) return error(tok.error);
  ParseResult parsed = parse_command(tok.tokens);
  if (!parsed.ok) return error(parsed.error);
  const Command& cmd = parsed.command;
  const char* name = cmd.def->name;
  if (cmd.def->kind == CommandKind::Api) {
    const bool is_logout = std::strcmp(name, "logout") == 0;
    if (!is_logout && board_.session() == SessionState::kOpening)
      board_.wait_session_leaves(SessionState::kOpening, limits_.login_hold_ms);
    board_.note_call(name);
    if (std::strcmp(name, "login") == 0) board_.note_login();
    driver_.call(cmd);
    return kContinue;
  }
  if (std::strcmp(name, "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.nums[0]));
    return kContinue;
  }
  if (std::strcmp(name, "wait") == 0) {
    WaitResult r = board_.wait(cmd.callbacks, cmd.nums[0]);
    if (r.kind == WaitResult::kGot) return kContinue;
    if (r.kind == WaitResult::kFailed) {
      out_.line(JsonObject().add("cli", "failed").add("wait", joined(cmd.callbacks))
                    .add("cb", r.callback).str());
      return kExitFailed;
    }
    out_.line(JsonObject().add("cli", "timeout").add("wait", joined(cmd.callbacks)).str());
    return kExitTimeout;
  }
  if (std::strcmp(name, "exitOn") == 0) {
    board_.exit_on(cmd.callbacks, static_cast<int>(cmd.nums[0]));
    return kContinue;
  }
  if (std::strcmp(name, "stats") == 0) {
    // Read at once: what the loop thread has done so far, not what this
    // script queued last (wait for its callback first to see it counted).
    zeltosdk_stats s{};
    s.size = sizeof(s);
    if (!stats_ || !stats_(&s)) return error("the statistics could not be read");
    out_.line(stats_json(s));
    return kContinue;
  }
  if (std::strcmp(name, "help") == 0) {
    if (help_) help_->line(session_help_text());
    return kContinue;
  }
  return finish_status(kExitOk);  // quit
}

int Runner::finish() { return finish_status(finish_session()); }

int Runner::finish_session() {
  if (board_.session() == SessionState::kOpening) {
    // A login that fails with nothing left to do is the script's outcome.
    if (board_.wait_session_leaves(SessionState::kOpening, limits_.login_hold_ms) ==
        SessionState::kNone)
      return kExitFailed;
  }
  if (board_.session() != SessionState::kOpen)
    return board_.last_login_failed() ? kExitFailed : kExitOk;
  board_.wait_quiet(limits_.settle_quiet_ms, limits_.settle_max_ms);
  Command logout;
  logout.def = find_command("logout");
  driver_.call(logout);
  if (board_.wait_session_leaves(SessionState::kOpen, limits_.logout_ms) == SessionState::kNone)
    return kExitOk;
  out_.line(JsonObject().add("cli", "timeout").add("wait", "onLogout").str());
  return kExitTimeout;
}

// A status other than kContinue returns at once and skips finish(), so quit or a failed wait sends
// no logout from here. A last line without a newline is still run.
int Runner::run(std::istream& in) {
  std::string text;
  while (std::getline(in, text)) {
    int status = line(text);
    if (status != kContinue) return status;
  }
  return finish();
}

}  // namespace zelto_cli
