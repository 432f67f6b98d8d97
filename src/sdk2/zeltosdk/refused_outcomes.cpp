// Failure callbacks of operations refused because the task queue was full.
#include "sdk2/zeltosdk/refused_outcomes.h"
#include "mynetlib/zlog.h"

#include <chrono>
#include <thread>
#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"

namespace zelto_sdk {

RefusedOutcomes::RefusedOutcomes(ICallBack* const* callback, size_t max_pending, uint32_t wait_ms)
    : m_callback(callback), m_max_pending(max_pending), m_wait_ms(wait_ms) {}

void RefusedOutcomes::add(Kind kind, std::string channel, std::string peer, uint32_t uid,
                          uint32_t code) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Waiting on the loop thread could never end: the loop raises them.
  if (!mynet::on_loop_thread()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_wait_ms);
    while (m_pending.size() >= m_max_pending && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      lock.lock();
    }
  }
  m_pending.push_back(Outcome{kind, uid, code, std::move(channel), std::move(peer)});
  if (m_raise_posted) return;
  m_raise_posted = true;
  lock.unlock();
  mynet::post_task([this] { raise_all(); });
}

size_t RefusedOutcomes::pending() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pending.size();
}

void RefusedOutcomes::raise_all() {
  Outcomes batch;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    batch.swap(m_pending);
    m_raise_posted = false;
  }
  ICallBack* cb = *m_callback;
  if (!cb) {
    ZLOG("if usr", "%zu refusals dropped: callbackSet has not been called", batch.size());
    return;
  }
  for (Outcome& o : batch) {
    switch (o.kind) {
      case Kind::kJoin: cb->onChannelJoinFailed(std::move(o.channel), o.code); break;
      case Kind::kQuery: cb->onChannelQueryUserNumResult(std::move(o.channel), o.code, 0); break;
      case Kind::kInvite:
        cb->onInviteFailed(std::move(o.channel), std::move(o.peer), o.uid, o.code);
        break;
    }
  }
}

}  // namespace zelto_sdk
