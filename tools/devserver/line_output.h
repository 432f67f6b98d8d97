// Event lines gathered in memory and written to a stdio stream in whole lines:
// when the buffer passes a size, on a 100 ms timer, and on flush(). One line
// per write(2) cost the server most of its time under load.
// Loop thread only; call start() before running the loop and stop() before
// the loop's last run (it closes the timer).
#pragma once

#include <uv.h>

#include <cstdio>
#include <string>

namespace zelto_devserver {

class LineOutput {
 public:
  explicit LineOutput(std::FILE* out, size_t max_buffered = 64 * 1024,
                      uint64_t flush_ms = 100);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  void start(uv_loop_t* loop);
  // Appends line and a newline; writes out at once when the buffer is full.
  void add(const std::string& line);
  // Writes and flushes what is buffered.
  void flush();
  // Flushes, then closes the timer.
  void stop();

 private:
  std::FILE* out_;
  size_t max_buffered_;
  uint64_t flush_ms_;
  std::string buf_;
  uv_timer_t* timer_ = nullptr;  // freed in its close callback
};

}  // namespace zelto_devserver
