// The API layer's turn hooks (loop_policy.h).
#include "sdk2/zeltosdk/loop_policy.h"

#include "mynetlib/no_destructor.h"
#include "mynetlib/send_budget.h"

namespace zelto_sdk {

LoopPolicy::LoopPolicy(uint32_t answer_spin_us)
    : m_spin(static_cast<uint64_t>(answer_spin_us) * 1000) {}

void LoopPolicy::before_tasks(bool posted) {
  mynet::send_budget_batch_begin();
  if (posted) m_spin.on_posted_tasks(mynet::hrtime_ns());
}

void LoopPolicy::after_tasks() { mynet::send_budget_batch_end(); }

void LoopPolicy::bytes_read() {
  if (m_spin.enabled()) m_spin.on_read(mynet::hrtime_ns());
}

bool LoopPolicy::keep_polling() { return m_spin.spin(mynet::hrtime_ns()); }

LoopPolicy* process_loop_policy(uint32_t answer_spin_us) {
  static mynet::NoDestructor<LoopPolicy> policy(answer_spin_us);
  return policy.get();
}

}  // namespace zelto_sdk
