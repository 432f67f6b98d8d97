#include "mynetlib/send_budget.h"

#include <atomic>

namespace mynet {
namespace {
std::atomic<uint64_t> g_held{0};
}  // namespace

bool send_budget_try_acquire(uint64_t n, uint64_t max_bytes) {
  uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (held > max_bytes || n > max_bytes - held) return false;
  } while (!g_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void send_budget_add(uint64_t n) { g_held.fetch_add(n, std::memory_order_relaxed); }

void send_budget_release(uint64_t n) { g_held.fetch_sub(n, std::memory_order_relaxed); }

uint64_t send_budget_held() { return g_held.load(std::memory_order_relaxed); }

}  // namespace mynet
