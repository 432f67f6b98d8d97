// Reads zelto-cli commands line by line and carries them out: API commands go
// to the driver, local ones (sleep, wait, exitOn, stats, help, quit) are handled
// here; problems are reported as {"cli":...} lines on the output, and a line
// that cannot be carried out also on the error writer with its line number.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "api_driver.h"
#include "output.h"
#include "zeltosdk/zeltosdk_c.h"

namespace zelto_cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // bad options, an unreadable file, or an error in the script
constexpr int kExitTimeout = 3;
constexpr int kExitFailed = 4;  // a wait was ended by the failure of what it waited for

// Bounds of the waits the runner adds by itself.
struct RunnerLimits {
  // A login holds the next API command (but logout) until its outcome: the
  // library drops channel and message operations before the session is up.
  uint32_t login_hold_ms = 40000;
  // At the end of the input: how long the logout of an open session may take.
  uint32_t logout_ms = 5000;
  // Before that logout, the answers to the last operations may still arrive:
  // the client waits until no callback came for settle_quiet_ms (at most settle_max_ms).
  uint32_t settle_quiet_ms = 300;
  uint32_t settle_max_ms = 2000;
};

class Runner {
 public:
  static constexpr int kContinue = -1;

  // All three must outlive the runner. help goes to the help writer (or nowhere).
  Runner(Driver& driver, Board& board, LineWriter& out, RunnerLimits limits = RunnerLimits(),
         LineWriter* help = nullptr)
      : driver_(driver), board_(board), out_(out), limits_(limits), help_(help) {}

  // Where script errors are written ("zelto-cli: line N: reason"); not owned.
  void set_errors(LineWriter* errors) { errors_ = errors; }
  // Strict: the first script error ends the run at once with kExitUsage.
  // Otherwise the run goes on and ends with kExitUsage (quit or the end of
  // the input, after the usual logout).
  void set_strict(bool strict) { strict_ = strict; }
  // Where the stats command reads the counters (the library's, in the
  // program): true when *out was filled. Without one, stats is an error line.
  using StatsSource = std::function<bool(zeltosdk_stats* out)>;
  void set_stats_source(StatsSource source) { stats_ = std::move(source); }
  uint64_t error_count() const { return errors_seen_; }

  // Carries out the next input line; returns kContinue or the exit status.
  int line(const std::string& text);
  // Every line of in, then finish(); the exit status.
  int run(std::istream& in);
  // The end of the input: lets a login being opened reach its outcome, then
  // logs an open session out and waits for onLogout (bounded by limits).
  // kExitUsage when the script had an error.
  int finish();

 private:
  // Reports a line that cannot be carried out; kContinue, or the exit status.
  int error(const std::string& reason);
  int finish_status(int status) const;
  int finish_session();
  Driver& driver_;
  Board& board_;
  LineWriter& out_;
  RunnerLimits limits_;
  LineWriter* help_;
  LineWriter* errors_ = nullptr;
  StatsSource stats_;
  bool strict_ = false;
  uint64_t line_no_ = 0;
  uint64_t errors_seen_ = 0;
  uint64_t first_error_line_ = 0;
};

}  // namespace zelto_cli
