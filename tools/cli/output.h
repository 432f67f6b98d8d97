// Where zelto-cli writes: whole lines, each flushed at once, safe from any
// thread; and the board of printed callbacks that `wait` consumes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace zelto_cli {

// Writes each line with its newline and flushes. Not owning the FILE.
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

// Counts the callbacks printed so far; wait() takes one that no earlier wait took.
class Board {
 public:
  explicit Board(LineWriter& out) : out_(out) {}
  // Prints the callback's line, then makes it available to wait().
  void print(const std::string& callback, const std::string& json_line);
  // Blocks until an unconsumed callback of that name exists (true, consumes
  // it) or timeout_ms passed (false).
  bool wait(const std::string& callback, uint32_t timeout_ms);

 private:
  LineWriter& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> printed_;
  std::map<std::string, uint64_t> consumed_;
};

}  // namespace zelto_cli
