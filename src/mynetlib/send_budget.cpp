// The send budget's counters and the charges that hold them (send_budget.h).
#include "mynetlib/send_budget.h"

#include <algorithm>
#include <atomic>

#include "mynetlib/loop_context.h"

namespace mynet {
namespace {
// This thread's batch: its depth, its context and the sum not yet applied
// (wraps like the counter). A batch serves one context at a time.
thread_local int t_batch_depth = 0;
thread_local LoopContext* t_batch_ctx = nullptr;
thread_local uint64_t t_pending = 0;
// The hand frames take their bytes from (ChargeInHand).
thread_local ChargeInHand* t_hand = nullptr;

void apply_pending() {
  if (t_pending == 0) return;
  t_batch_ctx->send_held.fetch_add(t_pending, std::memory_order_relaxed);
  t_pending = 0;
}

bool in_batch(LoopContext& ctx) {
  if (t_batch_depth == 0) return false;
  if (t_batch_ctx != &ctx) {
    apply_pending();
    t_batch_ctx = &ctx;
  }
  return true;
}

void add_to(LoopContext& ctx, uint64_t n) {
  if (in_batch(ctx))
    t_pending += n;
  else
    ctx.send_held.fetch_add(n, std::memory_order_relaxed);
}

void release_to(LoopContext& ctx, uint64_t n) {
  if (in_batch(ctx))
    t_pending -= n;
  else
    ctx.send_held.fetch_sub(n, std::memory_order_relaxed);
}
}  // namespace

void send_budget_batch_begin() {
  if (t_batch_depth++ == 0) t_batch_ctx = &current_context();
}

void send_budget_batch_end() {
  if (--t_batch_depth == 0) apply_pending();
}

SendCharge SendCharge::try_take(uint64_t n, uint64_t max_bytes) {
  LoopContext& ctx = current_context();
  if (t_batch_ctx == &ctx) apply_pending();  // the bound is judged on this thread's own updates too
  std::atomic<uint64_t>& total = ctx.send_held;
  uint64_t held = total.load(std::memory_order_relaxed);
  do {
    if (held > max_bytes || n > max_bytes - held) return SendCharge();
  } while (!total.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return SendCharge(&ctx, n);
}

SendCharge SendCharge::take(uint64_t n) {
  LoopContext& ctx = current_context();
  add_to(ctx, n);
  return SendCharge(&ctx, n);
}

SendCharge SendCharge::for_frame(uint64_t n) {
  ChargeInHand* hand = t_hand;
  LoopContext& ctx = current_context();
  if (!hand || hand->charge_->ctx_ != &ctx) return take(n);
  const uint64_t left = hand->charge_->bytes_ - hand->handed_;
  if (left == 0) return take(n);
  // Moved, not released and taken again: the count does not change.
  const uint64_t moved = std::min(n, left);
  hand->handed_ += moved;
  SendCharge out(&ctx, moved);
  if (n > moved) out.grow(n - moved);
  return out;
}

SendCharge& SendCharge::operator=(SendCharge&& other) noexcept {
  if (this == &other) return *this;
  reset();
  ctx_ = other.ctx_;
  bytes_ = other.bytes_;
  other.ctx_ = nullptr;
  other.bytes_ = 0;
  return *this;
}

void SendCharge::grow(uint64_t n) {
  if (!ctx_) ctx_ = &current_context();
  add_to(*ctx_, n);
  bytes_ += n;
}

void SendCharge::merge(SendCharge&& other) {
  if (this == &other || !other.ctx_) return;
  if (!ctx_) ctx_ = other.ctx_;
  if (other.ctx_ == ctx_) {
    bytes_ += other.bytes_;
    other.bytes_ = 0;
    other.ctx_ = nullptr;
    return;
  }
  const uint64_t n = other.bytes_;
  other.reset();
  grow(n);
}

void SendCharge::give_back(uint64_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  release_to(*ctx_, n);
  bytes_ -= n;
}

void SendCharge::release_all() const { release_to(*ctx_, bytes_); }

void SendCharge::reset() {
  if (bytes_ != 0) release_all();
  ctx_ = nullptr;
  bytes_ = 0;
}

ChargeInHand::ChargeInHand(SendCharge& charge) : charge_(&charge), previous_(t_hand) {
  t_hand = this;
}

ChargeInHand::~ChargeInHand() {
  t_hand = previous_;
  if (handed_ != 0) charge_->bytes_ -= handed_;  // they live in the frames' charges now
}

uint64_t send_budget_held() {
  LoopContext& ctx = current_context();
  // This thread's batch counts as if applied; it is applied at its own end.
  const uint64_t pending = t_batch_ctx == &ctx ? t_pending : 0;
  return ctx.send_held.load(std::memory_order_relaxed) + pending;
}

}  // namespace mynet
