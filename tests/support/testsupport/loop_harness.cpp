// Bounded steps of libuv's default loop for tests.
#include "testsupport/loop_harness.h"

#include <uv.h>

#include <chrono>
#include <cstdio>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"

namespace zelto_test {

namespace {
// A short repeating timer keeps UV_RUN_ONCE from blocking for long.
struct Waker {
  uv_timer_t timer;
  Waker() {
    uv_timer_init(uv_default_loop(), &timer);
    uv_timer_start(&timer, [](uv_timer_t*) {}, 2, 2);
    uv_unref(reinterpret_cast<uv_handle_t*>(&timer));
  }
};

void step() {
  static Waker* waker = [] {
    // The thread that drives the loop is the library's loop thread.
    mynet::block_sigpipe_on_this_thread();
    return new Waker();
  }();  // lives for the process
  (void)waker;
  uv_run(uv_default_loop(), UV_RUN_ONCE);
}

void capture_line(void* capture, const char* line) {
  static_cast<LogCapture*>(capture)->add(line);
}
}  // namespace

bool run_until(const std::function<bool()>& cond, uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  mynet::post_task([] {});  // makes sure the task queue is set up
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    step();
  }
  return true;
}

void run_for(uint32_t ms) {
  run_until([] { return false; }, ms);
}

LogCapture::LogCapture() : prev_(zelto_log::sink()) { zelto_log::set_sink(capture_line, this); }

LogCapture::~LogCapture() { zelto_log::set_sink(prev_.fn, prev_.context); }

void LogCapture::add(const std::string& line) {
  if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace zelto_test
