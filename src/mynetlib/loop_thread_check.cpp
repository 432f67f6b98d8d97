// Debug-build bookkeeping of which thread an object's loop runs on.
#include "mynetlib/loop_thread_check.h"

#include "mynetlib/event_loop.h"

namespace mynet {

bool LoopThreadCheck::allowed() const {
  if (loop_thread_known()) return on_loop_thread();
  return std::this_thread::get_id() == built_on_;
}

}  // namespace mynet
