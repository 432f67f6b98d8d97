// The devserver's buffered line output: gathered lines written out by size, on the
// flush timer, or on flush().
#include "devserver/line_output.h"

namespace zelto_devserver {

LineOutput::LineOutput(std::FILE* out, size_t max_buffered, uint64_t flush_ms)
    : out_(out), max_buffered_(max_buffered), flush_ms_(flush_ms) {}

LineOutput::~LineOutput() {
  flush();
  if (timer_) timer_->data = nullptr;
}

void LineOutput::start(uv_loop_t* loop) {
  if (timer_) return;
  timer_ = new uv_timer_t();
  uv_timer_init(loop, timer_);
  timer_->data = this;
  // The timer alone must not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(timer_));
  uv_timer_start(
      timer_,
      [](uv_timer_t* t) {
        if (t->data) static_cast<LineOutput*>(t->data)->flush();
      },
      flush_ms_, flush_ms_);
}

void LineOutput::add(const std::string& line) {
  buf_.append(line);
  buf_.push_back('\n');
  if (buf_.size() >= max_buffered_) flush();
}

void LineOutput::flush() {
  if (!buf_.empty()) {
    std::fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
  }
  // Runs even when buf_ is empty, so text put into the same stream by printf is pushed out too.
  std::fflush(out_);
}

void LineOutput::stop() {
  flush();
  if (!timer_) return;
  timer_->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(timer_),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
  timer_ = nullptr;
}

}  // namespace zelto_devserver
