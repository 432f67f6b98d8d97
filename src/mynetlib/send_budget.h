// The count of bytes a loop context (loop_context.h) holds for sends: message
// sends waiting in its task queue and frames in its links' write backlogs
// (control operations have a bound of their own, task_budget.h). Every byte
// counted is held by a SendCharge, which gives it back when destroyed, so no
// path that drops a send can forget to. The API object refuses a send that
// would take the count over its bound; the rest only take on what they hold.
#pragma once

#include <cstdint>

namespace mynet {

class LoopContext;

// Bytes counted as held for sends, in the budget of the context that was
// current when they were taken. Destroying, resetting or assigning over the
// charge gives them back to that budget, whichever thread or scope it happens
// in. Move-only; a moved-from charge holds nothing.
// One owner at a time: a charge moves between threads only inside what hands
// it over (a posted task), never shared.
class SendCharge {
 public:
  SendCharge() = default;  // holds nothing, in no context

  // n bytes when the total stays within max_bytes; otherwise a charge that is
  // not taken() (nothing added). Concurrent callers never together pass the bound.
  static SendCharge try_take(uint64_t n, uint64_t max_bytes);
  // n bytes taken on unconditionally (bytes already in hand, such as a frame).
  static SendCharge take(uint64_t n);
  // A frame's n bytes: moved over from the charge in hand (ChargeInHand) as far
  // as it holds them, the rest taken on.
  static SendCharge for_frame(uint64_t n);

  SendCharge(SendCharge&& other) noexcept : ctx_(other.ctx_), bytes_(other.bytes_) {
    other.ctx_ = nullptr;
    other.bytes_ = 0;
  }
  SendCharge& operator=(SendCharge&& other) noexcept;
  SendCharge(const SendCharge&) = delete;
  SendCharge& operator=(const SendCharge&) = delete;
  ~SendCharge() {
    if (bytes_ != 0) release_all();  // writes nothing to the charge itself
  }

  // Whether the charge belongs to a budget (try_take succeeded, or bytes were taken).
  bool taken() const { return ctx_ != nullptr; }
  uint64_t bytes() const { return bytes_; }

  // Takes on n more bytes, in this charge's context (the current one if it has none).
  void grow(uint64_t n);
  // Takes over other's bytes; other then holds nothing. Both in one context
  // (another context's bytes go back to their budget and are taken on here).
  void merge(SendCharge&& other);
  // Gives n of its bytes back now (at most what it holds).
  void give_back(uint64_t n);
  // Gives everything back now.
  void reset();

 private:
  friend class ChargeInHand;
  SendCharge(LoopContext* ctx, uint64_t bytes) : ctx_(ctx), bytes_(bytes) {}
  void release_all() const;

  LoopContext* ctx_ = nullptr;
  uint64_t bytes_ = 0;
};

// While alive, frames queued on this thread (SendCharge::for_frame) take their
// bytes from charge first: a queued send's charge goes on with the frames it
// became, and what is left of it goes back when its owner drops it. What the
// frames took leaves charge when the hand is put down (until then
// charge.bytes() still counts it), so that a charge made on another thread is
// not written to while its frames are queued. Nests; the charge must outlive
// the scope. One thread.
class ChargeInHand {
 public:
  explicit ChargeInHand(SendCharge& charge);
  ~ChargeInHand();
  ChargeInHand(const ChargeInHand&) = delete;
  ChargeInHand& operator=(const ChargeInHand&) = delete;

 private:
  friend class SendCharge;
  SendCharge* charge_;
  uint64_t handed_ = 0;  // bytes the frames took
  ChargeInHand* previous_;
};

// Bytes held for sends in the current context.
uint64_t send_budget_held();

// While a thread runs a batch of tasks, its charges' adds and releases gather
// in a per-thread sum applied once at the end (or before its own next
// try_take), instead of two atomic updates per message on a line the sending
// thread keeps taking. Nests; for the thread that drains a task queue (the
// owner of a loop's policy opens it around each batch, event_loop.h TurnHooks).
void send_budget_batch_begin();
void send_budget_batch_end();

class SendBudgetBatch {
 public:
  SendBudgetBatch() { send_budget_batch_begin(); }
  ~SendBudgetBatch() { send_budget_batch_end(); }
  SendBudgetBatch(const SendBudgetBatch&) = delete;
  SendBudgetBatch& operator=(const SendBudgetBatch&) = delete;
};

}  // namespace mynet
