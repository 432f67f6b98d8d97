// start() lends a thread to the loop for good, so each case here runs it on a
// detached thread of its own process (ctest runs every case separately).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mynetlib/event_loop.h"
#include "zeltosdk/zeltosdk.h"

namespace {

// Polls every 2 ms on the calling thread and tests the condition before the deadline, so it is
// evaluated at least once. Conditions must lock or read atomics, because the loop thread changes
// the same data.
bool wait_for(const std::function<bool()>& cond, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(Start, TasksPostedBeforeStartRunInOrderOnTheLoopThread) {
  std::mutex mu;
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 3; ++i) {
    mynet::post_task([&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      ran_on = std::this_thread::get_id();
    });
  }
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  std::thread loop([api] { api->start(); });
  // Read before detach(), after which the std::thread object no longer identifies the thread.
  const auto loop_id = loop.get_id();
  loop.detach();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, loop_id);
}

TEST(Start, SecondStartReturnsAtOnceAndTheLoopKeepsRunning) {
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  std::thread loop([api] { api->start(); });
  loop.detach();
  std::atomic<bool> first_ran{false};
  mynet::post_task([&] { first_ran = true; });
  // Proves that the first thread owns the loop before start() is called again. Otherwise the
  // second thread might get there first and become the one lent to the loop, and its join would
  // not return.
  ASSERT_TRUE(wait_for([&] { return first_ran.load(); }));

  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    api->start();
    second_returned = true;
  });
  // The join has no time limit, so a second start() that blocked would hang the test here instead
  // of failing an expectation.
  second.join();
  EXPECT_TRUE(second_returned.load());

  // Posted only after the second start() has returned, so it shows that call did not stop the
  // loop.
  std::atomic<bool> later_ran{false};
  mynet::post_task([&] { later_ran = true; });
  EXPECT_TRUE(wait_for([&] { return later_ran.load(); }));
}

TEST(Start, KeepAwakeTimerLetsTimersFireWithoutOtherHandles) {
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  std::atomic<int> fired{0};
  // The timer is set from inside a posted task, so it is created on the loop thread once the loop
  // runs.
  mynet::post_task([&] { mynet::set_timeout(20, [&] { ++fired; }); });
  std::thread loop([api] { api->start(); });
  loop.detach();
  EXPECT_TRUE(wait_for([&] { return fired.load() == 1; }));
}
