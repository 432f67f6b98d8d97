// The process-wide count of control operations waiting in the task queue, in
// tasks and in bytes. The API object admits such an operation only while both
// stay within its bound and gives its share back once the task has run.
// Message sends are held by the send budget (send_budget.h) instead.
// Any thread (atomic).
#pragma once

#include <cstdint>

namespace mynet {

struct TaskBound {
  uint64_t max_tasks;
  uint64_t max_bytes;
};

// Adds one task of n bytes when both totals stay within bound; false (nothing
// added) otherwise. Concurrent callers never together go past the bound.
bool task_budget_try_acquire(uint64_t n, TaskBound bound);
// Adds one task of n bytes unconditionally.
void task_budget_add(uint64_t n);
// Gives back one task of n bytes added before.
void task_budget_release(uint64_t n);

uint64_t task_budget_tasks();
uint64_t task_budget_bytes();

}  // namespace mynet
