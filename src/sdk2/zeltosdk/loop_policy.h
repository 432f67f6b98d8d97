// The API layer's policy for the turns of the loops it runs, installed as the
// loop's turn hooks (mynetlib/event_loop.h): each batch of tasks runs inside a
// send-budget batch (mynetlib/send_budget.h), and the answer spin
// (answer_spin.h) keeps polls from blocking while an answer is likely.
//
// Lifetime: the owner keeps the policy alive while it is installed (a C
// client for its context's life; the process's loop for good). Once
// installed, loop thread only.
#pragma once

#include <cstdint>

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/answer_spin.h"

namespace zelto_sdk {

class LoopPolicy final : public mynet::TurnHooks {
 public:
  // answer_spin_us 0 never spins.
  explicit LoopPolicy(uint32_t answer_spin_us);
  ~LoopPolicy() = default;
  LoopPolicy(const LoopPolicy&) = delete;
  LoopPolicy& operator=(const LoopPolicy&) = delete;

  void before_tasks(bool posted) override;
  void after_tasks() override;
  void bytes_read() override;
  bool keep_polling() override;

 private:
  AnswerSpin m_spin;
};

// The policy of the process's loop (the factories' object's start), made by
// the first call with that call's answer spin; never destroyed.
LoopPolicy* process_loop_policy(uint32_t answer_spin_us);

}  // namespace zelto_sdk
