// The task-bound shares that operations waiting for an answer keep.
#include "sdk2/zeltosdk/answer_waits.h"

#include <algorithm>

#include "mynetlib/event_loop.h"
#include "mynetlib/task_budget.h"

namespace zelto_sdk {
namespace {
// Shares are given back this late at most, so that sweeps stay few.
constexpr unsigned long long kSweepMinMs = 20;
// A flood's worth of waits: once they are all over, its memory goes back.
constexpr size_t kFloodWaits = 16384;
}  // namespace

AnswerWaits::~AnswerWaits() { release_all(); }

void AnswerWaits::release_all() {
  m_life.end();  // an armed sweep does nothing now
  m_sweep_armed = false;
  for (; !m_waits.empty(); m_waits.pop()) mynet::task_budget_release(m_waits.top().charge);
  decltype(m_waits)().swap(m_waits);
}

void AnswerWaits::hold(uint64_t charge, uint32_t ms) {
  m_waits.push(Wait{mynet::now_ms() + ms, charge});
  m_peak = std::max(m_peak, m_waits.size());
  arm_sweep();
}

void AnswerWaits::arm_sweep() {
  if (m_sweep_armed || m_waits.empty()) return;
  m_sweep_armed = true;
  const unsigned long long now = mynet::now_ms();
  const unsigned long long until = m_waits.top().until_ms;
  const unsigned long long delay = until > now ? std::max(until - now, kSweepMinMs) : kSweepMinMs;
  mynet::set_timeout(static_cast<uint32_t>(delay), m_life.bind([this] {
    m_sweep_armed = false;
    sweep();
  }));
}

void AnswerWaits::sweep() {
  const unsigned long long now = mynet::now_ms();
  while (!m_waits.empty() && m_waits.top().until_ms <= now) {
    mynet::task_budget_release(m_waits.top().charge);
    m_waits.pop();
  }
  if (m_waits.empty()) {
    if (m_peak >= kFloodWaits) {
      // The heap's buffer and the engine's records and timers of the flood are gone now.
      decltype(m_waits)().swap(m_waits);
      mynet::return_free_memory();
    }
    m_peak = 0;
  }
  arm_sweep();
}

}  // namespace zelto_sdk
