// Shares of the task bound that joins, queries and invitations keep after
// their task has run, until their time-out has passed: the engine holds a
// record and a timer for each until its answer or time-out, so a flood the
// loop keeps up with still cannot pile up engine state past the bound.
// Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "mynetlib/liveness.h"
#include "mynetlib/page_allocator.h"

namespace zelto_sdk {

class AnswerWaits {
 public:
  AnswerWaits() = default;
  AnswerWaits(const AnswerWaits&) = delete;
  AnswerWaits& operator=(const AnswerWaits&) = delete;
  // Gives back what is still held (an API object made for a test may go).
  ~AnswerWaits();

  // Gives one task of charge bytes back to the task budget once ms have passed.
  void hold(uint64_t charge, uint32_t ms);
  size_t size() const { return m_waits.size(); }
  // Gives back everything at once and arms nothing more: the engine that
  // kept the records is gone.
  void release_all();

 private:
  struct Wait {
    unsigned long long until_ms;
    uint64_t charge;
    bool operator>(const Wait& o) const { return until_ms > o.until_ms; }
  };
  void arm_sweep();
  void sweep();

  // A flood's worth of waits is unmapped when it is over (page_allocator.h).
  std::priority_queue<Wait, std::vector<Wait, mynet::PageAllocator<Wait>>, std::greater<Wait>>
      m_waits;
  bool m_sweep_armed = false;
  size_t m_peak = 0;       // since the heap was last empty
  mynet::Liveness m_life;  // a sweep armed before destruction does nothing
};

}  // namespace zelto_sdk
