#include "output.h"

#include <chrono>

namespace zelto_cli {

void LineWriter::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

void LineWriter::seal() {
  mu_.lock();  // never unlocked: the process is about to end
  std::fflush(f_);
}

void Board::print(const std::string& callback, const std::string& json_line) {
  out_.line(json_line);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++printed_[callback];
  }
  cv_.notify_all();
}

bool Board::wait(const std::string& callback, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  bool got = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return printed_[callback] > consumed_[callback]; });
  if (got) ++consumed_[callback];
  return got;
}

}  // namespace zelto_cli
