// The check behind "loop thread only", for debug builds: an object remembers
// the thread that built it, and its entry points assert that they run on the
// loop thread or, while no thread has run the loop yet, on that building
// thread (an engine is built, and may be driven, before the loop starts).
// Release builds compile the assertion away.
#pragma once

#include <cassert>
#include <thread>

namespace mynet {

class LoopThreadCheck {
 public:
  LoopThreadCheck() : built_on_(std::this_thread::get_id()) {}
  // Whether the calling thread may use the object now. Any thread.
  bool allowed() const;

 private:
  std::thread::id built_on_;
};

}  // namespace mynet

#ifdef NDEBUG
#define ZELTO_ASSERT_LOOP_THREAD(check) static_cast<void>(0)
#else
#define ZELTO_ASSERT_LOOP_THREAD(check) assert((check).allowed() && "loop thread only")
#endif
