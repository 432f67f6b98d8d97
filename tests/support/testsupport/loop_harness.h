// Drives libuv's default loop in bounded steps, for tests (run_loop never
// returns). Call only from the test's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/zelto_log.h"

namespace zelto_test {

// Runs the loop until cond() holds or timeout_ms passes; returns cond().
bool run_until(const std::function<bool()>& cond, uint32_t timeout_ms = 5000);

// Runs the loop for about ms milliseconds.
void run_for(uint32_t ms);

// Collects every log line (through its own log sink) while alive.
// Thread-safe. Only one may exist at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Number of lines containing needle.
  size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  void clear();
  // Also echo lines to stderr (for debugging a test).
  void set_echo(bool echo) { echo_ = echo; }

  void add(const std::string& line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool echo_ = false;
  zelto_log::Sink prev_;
};

}  // namespace zelto_test
