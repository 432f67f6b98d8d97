// The task budget: control operations waiting in the task queue.
#include "mynetlib/task_budget.h"

#include <atomic>

#include "mynetlib/loop_context.h"

namespace mynet {
namespace {
// Adds n when the total stays within max; false (nothing added) otherwise.
bool try_add(std::atomic<uint64_t>& total, uint64_t n, uint64_t max) {
  // A failed exchange reloads held, so the bound is checked again against the newest total.
  uint64_t held = total.load(std::memory_order_relaxed);
  do {
    // held may already exceed max through task_budget_add, and max - held would then wrap. With
    // held 90 and max 100, n = 10 passes and 11 fails.
    if (held > max || n > max - held) return false;
  } while (!total.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}
}  // namespace

bool task_budget_try_acquire(uint64_t n, TaskBound bound) {
  std::atomic<uint64_t>& g_tasks = current_context().task_count;
  std::atomic<uint64_t>& g_bytes = current_context().task_bytes;
  if (!try_add(g_tasks, 1, bound.max_tasks)) return false;
  if (try_add(g_bytes, n, bound.max_bytes)) return true;
  // The bytes did not fit, so the task slot taken above goes back; until then a concurrent caller
  // can be refused over it.
  g_tasks.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void task_budget_add(uint64_t n) {
  std::atomic<uint64_t>& g_tasks = current_context().task_count;
  std::atomic<uint64_t>& g_bytes = current_context().task_bytes;
  g_tasks.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
}

// n must equal the amount added: the counters are unsigned, so giving back more than is held wraps
// them to a huge total.
void task_budget_release(uint64_t n) {
  std::atomic<uint64_t>& g_tasks = current_context().task_count;
  std::atomic<uint64_t>& g_bytes = current_context().task_bytes;
  g_tasks.fetch_sub(1, std::memory_order_relaxed);
  g_bytes.fetch_sub(n, std::memory_order_relaxed);
}

uint64_t task_budget_tasks() {
  return current_context().task_count.load(std::memory_order_relaxed);
}
uint64_t task_budget_bytes() {
  return current_context().task_bytes.load(std::memory_order_relaxed);
}

}  // namespace mynet
