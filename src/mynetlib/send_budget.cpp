// The send budget: bytes held for sends, admitted and given back.
#include "mynetlib/send_budget.h"

#include <atomic>

#include "mynetlib/loop_context.h"

namespace mynet {
namespace {
// This thread's batch: its depth, its context and the sum not yet applied
// (wraps like the counter). Releases for another context go straight through.
thread_local int t_batch_depth = 0;
thread_local LoopContext* t_batch_ctx = nullptr;
thread_local uint64_t t_pending = 0;

void apply_pending() {
  if (t_pending == 0) return;
  t_batch_ctx->send_held.fetch_add(t_pending, std::memory_order_relaxed);
  t_pending = 0;
}

bool in_batch(LoopContext& ctx) {
  if (t_batch_depth == 0) return false;
  if (t_batch_ctx != &ctx) {
    apply_pending();  // a batch serves one context at a time
    t_batch_ctx = &ctx;
  }
  return true;
}
}  // namespace

SendBudgetBatch::SendBudgetBatch() {
  if (t_batch_depth++ == 0) t_batch_ctx = &current_context();
}

SendBudgetBatch::~SendBudgetBatch() {
  if (--t_batch_depth == 0) apply_pending();
}

bool send_budget_try_acquire(uint64_t n, uint64_t max_bytes) {
  LoopContext& ctx = current_context();
  if (t_batch_ctx == &ctx) apply_pending();  // the bound is judged on this thread's own updates too
  std::atomic<uint64_t>& total = ctx.send_held;
  uint64_t held = total.load(std::memory_order_relaxed);
  do {
    if (held > max_bytes || n > max_bytes - held) return false;
  } while (!total.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void send_budget_add(uint64_t n) {
  LoopContext& ctx = current_context();
  if (in_batch(ctx))
    t_pending += n;
  else
    ctx.send_held.fetch_add(n, std::memory_order_relaxed);
}

void send_budget_release(uint64_t n) {
  LoopContext& ctx = current_context();
  if (in_batch(ctx))
    t_pending -= n;
  else
    ctx.send_held.fetch_sub(n, std::memory_order_relaxed);
}

uint64_t send_budget_held() {
  LoopContext& ctx = current_context();
  // This thread's batch counts as if applied; it is applied at its own end.
  const uint64_t pending = t_batch_ctx == &ctx ? t_pending : 0;
  return ctx.send_held.load(std::memory_order_relaxed) + pending;
}

}  // namespace mynet
