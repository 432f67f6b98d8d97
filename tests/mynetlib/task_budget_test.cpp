// The ledger of control operations waiting for the loop thread: both totals
// bound an acquire, a refused one leaves nothing behind, and concurrent
// callers never together go past the bound.
#include "mynetlib/task_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TaskBudget, BothTotalsBoundAnAcquireAndARefusalTakesNothing) {
  const mynet::TaskBound bound{2, 100};
  ASSERT_TRUE(mynet::task_budget_try_acquire(60, bound));
  // Within the task count but not the bytes: the task it counted first is given back.
  EXPECT_FALSE(mynet::task_budget_try_acquire(41, bound));
  EXPECT_EQ(mynet::task_budget_tasks(), 1u);
  EXPECT_EQ(mynet::task_budget_bytes(), 60u);
  ASSERT_TRUE(mynet::task_budget_try_acquire(40, bound));
  EXPECT_FALSE(mynet::task_budget_try_acquire(0, bound)) << "the count is full";
  // Unconditional adds go past the bound; acquires stay refused until it is left.
  mynet::task_budget_add(500);
  EXPECT_FALSE(mynet::task_budget_try_acquire(0, mynet::TaskBound{10, 200}));
  mynet::task_budget_release(500);
  mynet::task_budget_release(40);
  mynet::task_budget_release(60);
  EXPECT_EQ(mynet::task_budget_tasks(), 0u);
  EXPECT_EQ(mynet::task_budget_bytes(), 0u);
}

TEST(TaskBudget, ConcurrentCallersNeverTogetherPassTheBound) {
  const mynet::TaskBound bound{5, 1u << 20};
  std::atomic<int> holding{0}, most{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!mynet::task_budget_try_acquire(8, bound)) continue;
        const int now = ++holding;
        if (now > 5) over = true;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (mynet::task_budget_tasks() > 5) over = true;
        --holding;
        mynet::task_budget_release(8);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(mynet::task_budget_tasks(), 0u);
  EXPECT_EQ(mynet::task_budget_bytes(), 0u);
}

}  // namespace
