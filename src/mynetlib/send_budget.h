// The process-wide count of bytes the library holds for sends: message sends
// waiting in the task queue and frames in the link's write backlog (control
// operations have a bound of their own, task_budget.h). The API
// object refuses a send that would take it over its bound; everything else
// only adds what it holds and gives it back once written or dropped.
// Any thread (atomic).
#pragma once

#include <cstdint>

namespace mynet {

// Adds n when the total stays within max_bytes; false (nothing added) otherwise.
bool send_budget_try_acquire(uint64_t n, uint64_t max_bytes);
// Adds n unconditionally (bytes already taken on, such as a frame being queued).
void send_budget_add(uint64_t n);
// Gives back n bytes added before.
void send_budget_release(uint64_t n);
// The total held, with the calling thread's batch not yet applied; changes nothing.
uint64_t send_budget_held();

// While a thread runs a batch of tasks, its adds and releases gather in a
// per-thread sum applied once at the end (or before its own next acquire),
// instead of two atomic updates per message on a line the sending thread
// keeps taking. Nests; for the thread that drains the task queue.
class SendBudgetBatch {
 public:
  SendBudgetBatch();
  ~SendBudgetBatch();
  SendBudgetBatch(const SendBudgetBatch&) = delete;
  SendBudgetBatch& operator=(const SendBudgetBatch&) = delete;
};

}  // namespace mynet
