#include "mynetlib/send_budget.h"

#include <atomic>

namespace mynet {
namespace {
std::atomic<uint64_t> g_held{0};
// This thread's batch: its depth and the sum not yet applied (wraps like g_held).
thread_local int t_batch_depth = 0;
thread_local uint64_t t_pending = 0;

void apply_pending() {
  if (t_pending == 0) return;
  g_held.fetch_add(t_pending, std::memory_order_relaxed);
  t_pending = 0;
}
}  // namespace

SendBudgetBatch::SendBudgetBatch() { ++t_batch_depth; }

SendBudgetBatch::~SendBudgetBatch() {
  if (--t_batch_depth == 0) apply_pending();
}

bool send_budget_try_acquire(uint64_t n, uint64_t max_bytes) {
  apply_pending();  // the bound is judged on this thread's own updates too
  uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (held > max_bytes || n > max_bytes - held) return false;
  } while (!g_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void send_budget_add(uint64_t n) {
  if (t_batch_depth > 0)
    t_pending += n;
  else
    g_held.fetch_add(n, std::memory_order_relaxed);
}

void send_budget_release(uint64_t n) {
  if (t_batch_depth > 0)
    t_pending -= n;
  else
    g_held.fetch_sub(n, std::memory_order_relaxed);
}

uint64_t send_budget_held() {
  apply_pending();
  return g_held.load(std::memory_order_relaxed);
}

}  // namespace mynet
