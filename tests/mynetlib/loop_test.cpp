// Task hand-over, timers and clocks on the default loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mynetlib/event_loop.h"
#include "testsupport/loop_harness.h"

using zelto_test::run_until;

TEST(TaskQueue, TasksFromManyThreadsRunOnLoopThreadInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  // run_until drives the loop on the calling thread, so this test's own thread is the one each
  // task must run on.
  const auto loop_thread = std::this_thread::get_id();
  // Only tasks touch seen and done, and they all run on the loop thread, so neither needs a lock.
  // wrong_thread is atomic because it counts the case where that does not hold.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> wrong_thread{0};
  int done = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // t and i are copied because the poster's loop has moved on by the time the task runs; the
        // rest is captured by reference and must outlive the queue.
        mynet::post_task([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
          seen[t].push_back(i);
          ++done;
        });
      }
    });
  }
  // Drive the loop while the posters are still running.
  EXPECT_TRUE(run_until([&] { return done == kThreads * kPerThread; }, 20000));
  for (auto& p : posters) p.join();
  EXPECT_EQ(wrong_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    // The size is asserted first, so a lost task stops the test before the loop below reads past
    // the end.
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(TaskQueue, TaskPostingTaskRunsAfterItReturns) {
  std::vector<std::string> order;
  mynet::post_task([&] {
    // The inner task is queued, not run inside post_task, so "outer-end" is recorded first.
    mynet::post_task([&] { order.push_back("inner"); });
    order.push_back("outer-end");
  });
  EXPECT_TRUE(run_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer-end", "inner"}));
}

// A positive count is the exact number of fires; 0 and -1 both repeat until stopped, so they get a
// range instead.
struct TimerCase {
  int32_t count;
  int expected_min;  // fires seen within the window
  int expected_max;
};

class TimerCount : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerCount, FiresAsManyTimesAsCounted) {
  const TimerCase c = GetParam();
  int fires = 0;
  auto* timer = new mynet::Timer();
  // A 10 ms period fits about 15 times into the 150 ms window. The upper bound of 16 allows one
  // more at the edge, and the lower bound of 5 leaves room for a slow machine.
  timer->start(10, c.count, [&](mynet::Timer*) { ++fires; });
  zelto_test::run_for(150);
  timer->release();
  // The callback refers to the local fires, so a repeating timer has to be stopped before the test
  // returns.
  timer->stop();
  zelto_test::run_for(5);  // lets libuv close the handle
  EXPECT_GE(fires, c.expected_min);
  EXPECT_LE(fires, c.expected_max);
}

INSTANTIATE_TEST_SUITE_P(Counts, TimerCount,
                         ::testing::Values(TimerCase{1, 1, 1}, TimerCase{3, 3, 3},
                                           TimerCase{0, 5, 16}, TimerCase{-1, 5, 16}));

TEST(Timer, RearmingReplacesIntervalAndCallback) {
  int old_fires = 0, new_fires = 0;
  auto* timer = new mynet::Timer();
  timer->start(40, -1, [&](mynet::Timer*) { ++old_fires; });
  zelto_test::run_for(10);
  // Read before the second start, so elapsed covers at least the whole new interval. Had the old
  // 40 ms interval stayed, the fire would come well short of 75 ms.
  const auto rearmed = std::chrono::steady_clock::now();
  timer->start(80, 1, [&](mynet::Timer*) { ++new_fires; });
  EXPECT_TRUE(run_until([&] { return new_fires == 1; }, 2000));
  const auto elapsed = std::chrono::steady_clock::now() - rearmed;
  EXPECT_GE(elapsed, std::chrono::milliseconds(75));
  // Long enough for five old periods or two new ones, so a surviving old callback or a second new
  // fire would show.
  zelto_test::run_for(200);
  EXPECT_EQ(old_fires, 0);
  EXPECT_EQ(new_fires, 1);
  timer->stop();
  timer->release();
  zelto_test::run_for(5);
}

TEST(Timer, CallbackMayStopAndReleaseItsTimer) {
  int fires = 0;
  auto* timer = new mynet::Timer();
  timer->start(5, -1, [&](mynet::Timer* t) {
    ++fires;
    // The callback works through t and releases last, since the timer must not be used after its
    // release.
    t->stop();
    t->stop();  // second stop does nothing
    t->release();
  });
  zelto_test::run_for(60);
  EXPECT_EQ(fires, 1);
}

TEST(SetTimeout, FiresOnceAfterTheDelay) {
  int fires = 0;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration fired_after{};
  mynet::set_timeout(30, [&] {
    ++fires;
    // Taken inside the callback, so time that run_until spends before noticing the fire cannot
    // hide one that came too early.
    fired_after = std::chrono::steady_clock::now() - started;
  });
  EXPECT_TRUE(run_until([&] { return fires == 1; }, 2000));
  // More than three further delays, to show that the timeout does not repeat.
  zelto_test::run_for(100);
  EXPECT_EQ(fires, 1);
  EXPECT_GE(fired_after, std::chrono::milliseconds(25));
}

TEST(SetTimeout, DelaysBeyondTheSignedRangeDoNotFireAtOnce) {
  int fires = 0;
  // As signed 32-bit values these would be -2147483648 and -1, and a negative delay could count as
  // already due. The next call uses 2147483647, the largest delay that still fits.
  for (uint32_t delay : {2147483648u, 4294967295u}) mynet::set_timeout(delay, [&] { ++fires; });
  mynet::set_timeout(2147483647u, [&] { ++fires; });
  zelto_test::run_for(60);
  EXPECT_EQ(fires, 0);
}

TEST(Clock, NowMsIsNonDecreasingAndCloseToWallClock) {
  unsigned long long prev = mynet::now_ms();
  // Back-to-back readings, many within the same millisecond, so equal values are allowed and only
  // a step back fails.
  for (int i = 0; i < 100000; ++i) {
    unsigned long long now = mynet::now_ms();
    ASSERT_GE(now, prev);
    prev = now;
  }
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Anchored to whole wall-clock seconds: within about a second of the wall clock.
  EXPECT_LT(std::llabs(static_cast<long long>(prev) - static_cast<long long>(wall_ms)), 2000);
  EXPECT_EQ(mynet::now_s(), mynet::now_ms() / 1000);
}
