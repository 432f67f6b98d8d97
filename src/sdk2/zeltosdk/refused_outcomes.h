// The failure callbacks of operations refused at the call because the task
// queue was full, on their way to the loop thread like every callback. They
// wait in one list behind at most one posted task, so a flood of refusals
// cannot itself grow the queue; past max_pending the refusing thread waits
// for the loop to raise the ones before (at most wait_ms per refusal).
// Any thread; the callbacks run on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mynetlib/page_allocator.h"
#include "zeltosdk/zeltosdk.h"

namespace zelto_sdk {

class RefusedOutcomes {
 public:
  enum class Kind : uint8_t { kJoin, kQuery, kInvite };

  // callback: where the application's callback pointer lives; read on the loop thread.
  RefusedOutcomes(ICallBack* const* callback, size_t max_pending, uint32_t wait_ms);
  RefusedOutcomes(const RefusedOutcomes&) = delete;
  RefusedOutcomes& operator=(const RefusedOutcomes&) = delete;

  // Raises, on the loop thread, onChannelJoinFailed(channel, code),
  // onChannelQueryUserNumResult(channel, code, 0) or
  // onInviteFailed(channel, peer, uid, code).
  void add(Kind kind, std::string channel, std::string peer, uint32_t uid, uint32_t code);

  // Refusals not yet raised, for tests.
  size_t pending();

 private:
  struct Outcome {
    Kind kind;
    uint32_t uid;
    uint32_t code;
    std::string channel;
    std::string peer;
  };
  void raise_all();  // loop thread

  ICallBack* const* m_callback;
  const size_t m_max_pending;
  const uint32_t m_wait_ms;
  std::mutex m_lock;
  using Outcomes = std::vector<Outcome, mynet::PageAllocator<Outcome>>;
  Outcomes m_pending;           // guarded by m_lock
  bool m_raise_posted = false;  // guarded by m_lock
};

}  // namespace zelto_sdk
