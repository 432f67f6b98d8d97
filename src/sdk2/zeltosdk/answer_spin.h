// The API layer's answer spin, one of its turn hooks (loop_policy.h): when the
// loop should poll without blocking for a moment: right after it
// handed received bytes to the application, if the application usually
// answers from a thread of its own within that moment. Such an answer then
// finds the loop awake instead of paying for the wake-up of a sleeping thread
// (tens of microseconds on an idle machine). An application that answers
// inside its callbacks, or not at all, soon stops the spinning. An answer
// counts as usual when it comes within twice the window: without the spin it
// also waits for the wake-up, so it must be able to start the spinning.
// Plain state over a clock the caller passes: no I/O, one thread (the loop's).
#pragma once

#include <cstdint>

namespace zelto_sdk {

class AnswerSpin {
 public:
  // window_ns 0 never spins.
  explicit AnswerSpin(uint64_t window_ns = 0) : window_ns_(window_ns) {}
  bool enabled() const { return window_ns_ != 0; }

  // Bytes arrived and went to their reader.
  void on_read(uint64_t now_ns) {
    if (window_ns_ == 0) return;
    awaiting_ = true;
    read_ns_ = now_ns;
  }

  // Tasks posted from another thread were taken for running.
  void on_posted_tasks(uint64_t now_ns) {
    if (!awaiting_) return;
    awaiting_ = false;
    if (now_ns - read_ns_ < 2 * window_ns_) {
      if (score_ < kScoreMax) ++score_;
    } else {
      score_ /= 2;
    }
  }

  // At the end of a loop turn: true keeps the next poll from blocking.
  bool spin(uint64_t now_ns) {
    if (!awaiting_) return false;
    const uint64_t since = now_ns - read_ns_;
    if (since < window_ns_) return score_ > 0;
    if (since < 2 * window_ns_) return false;
    awaiting_ = false;  // no answer in time
    score_ /= 2;
    return false;
  }

 private:
  static constexpr unsigned kScoreMax = 8;
  uint64_t window_ns_;
  uint64_t read_ns_ = 0;
  bool awaiting_ = false;
  unsigned score_ = 0;
};

}  // namespace zelto_sdk
