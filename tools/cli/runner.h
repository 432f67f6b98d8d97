// Reads zelto-cli commands line by line and carries them out: API commands go
// to the driver, local ones (sleep, wait, exitOn, help, quit) are handled
// here; problems are reported as {"cli":...} lines on the output.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "api_driver.h"
#include "output.h"

namespace zelto_cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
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

  // Carries out the next input line; returns kContinue or the exit status.
  int line(const std::string& text);
  // Every line of in, then finish(); the exit status.
  int run(std::istream& in);
  // The end of the input: lets a login being opened reach its outcome, then
  // logs an open session out and waits for onLogout (bounded by limits).
  int finish();

 private:
  void error(const std::string& reason);
  Driver& driver_;
  Board& board_;
  LineWriter& out_;
  RunnerLimits limits_;
  LineWriter* help_;
  uint64_t line_no_ = 0;
};

}  // namespace zelto_cli
