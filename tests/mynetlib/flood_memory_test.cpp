// After a flood of posted tasks drains, the queue gives back what the flood
// left: the pool keeps only a little of the blocks it gathered between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "mynetlib/block_pool.h"
#include "mynetlib/event_loop.h"
#include "testsupport/loop_harness.h"

namespace {

using zelto_test::run_until;

// Each task carries a pooled block made on the posting thread and freed on the
// loop thread, as a queued send does.
TEST(FloodMemory, TheDrainedFloodLeavesLittleInThePool) {
  constexpr size_t kTasks = 40000;  // a flood: more than the queue calls calm
  static constexpr size_t kSize = 512;
  std::atomic<size_t> ran{0};
  run_until([] { return true; }, 10);  // this thread runs the loop from now on
  std::thread poster([&] {
    for (size_t i = 0; i < kTasks; ++i) {
      void* block = mynet::block_alloc(kSize);
      std::memset(block, 1, kSize);
      mynet::post_task([block, &ran] {
        mynet::block_free(block, kSize);
        ++ran;
      });
    }
  });
  poster.join();
  ASSERT_TRUE(run_until([&] { return ran.load() == kTasks; }, 30000));
  // 40,000 blocks of 512 bytes freed on this thread: without the return at
  // the end of the flood, 4 MiB of them would stay kept between threads.
  EXPECT_TRUE(run_until([] { return mynet::block_pool_shared_bytes() <= (size_t{1} << 20); }, 5000))
      << mynet::block_pool_shared_bytes() << " bytes kept";
}

}  // namespace
