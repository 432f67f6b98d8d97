// "Loop thread only", checked: which thread may use an object before and
// after the loop first runs, and the debug-build assertion. Each case runs in
// a fresh child process, where no thread has run the loop yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "testsupport/loop_harness.h"

namespace {

bool allowed_on_another_thread(const mynet::LoopThreadCheck& check) {
  bool allowed = true;
  std::thread([&] { allowed = check.allowed(); }).join();
  return allowed;
}

TEST(LoopThreadCheck, TheBuildingThreadUntilTheLoopRunsThenOnlyTheLoopThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failed = 0;
        if (mynet::loop_thread_known()) failed |= 1;
        mynet::LoopThreadCheck here;
        std::unique_ptr<mynet::LoopThreadCheck> there;
        std::thread([&] { there = std::make_unique<mynet::LoopThreadCheck>(); }).join();
        // Before the loop runs: each object on the thread that built it.
        if (!here.allowed() || allowed_on_another_thread(here)) failed |= 2;
        if (there->allowed()) failed |= 4;
        // This thread drives the loop from now on: it alone may use either.
        zelto_test::run_for(5);
        if (!mynet::loop_thread_known() || !mynet::on_loop_thread()) failed |= 8;
        if (!here.allowed() || !there->allowed()) failed |= 16;
        if (allowed_on_another_thread(here) || allowed_on_another_thread(*there)) failed |= 32;
        std::exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

#ifndef NDEBUG
TEST(LoopThreadCheck, AssertionStopsACallFromAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mynet::LoopThreadCheck check;
        zelto_test::run_for(5);
        std::thread([&] { ZELTO_ASSERT_LOOP_THREAD(check); }).join();
      },
      "loop thread only");
}
#endif

}  // namespace
