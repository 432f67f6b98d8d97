// Reads zelto-cli commands line by line and carries them out: API commands go
// to the driver, local ones (sleep, wait, quit) are handled here; problems are
// reported as {"cli":...} lines on the output.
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

class Runner {
 public:
  static constexpr int kContinue = -1;

  // All three must outlive the runner.
  Runner(Driver& driver, Board& board, LineWriter& out)
      : driver_(driver), board_(board), out_(out) {}

  // Carries out the next input line; returns kContinue or the exit status.
  int line(const std::string& text);
  // Every line of in; the exit status (kExitOk at end of input).
  int run(std::istream& in);

 private:
  void error(const std::string& reason);
  Driver& driver_;
  Board& board_;
  LineWriter& out_;
  uint64_t line_no_ = 0;
};

}  // namespace zelto_cli
