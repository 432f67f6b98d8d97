// The loop runner sleeps until something is due, and its wake-up counter
// counts exactly the turns that had to be woken. run_loop takes its thread for
// good, so every case shares one loop, started on a thread of its own (ctest
// runs each case in a process of its own), with the API layer's turn hooks
// as an application's start() installs them (their answer spin).
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/loop_policy.h"

namespace {

// Long enough that a spinning loop is unmistakable in its thread's CPU time.
constexpr uint32_t kAnswerSpinUs = 200 * 1000;

pthread_t g_loop_thread;

void start_loop() {
  static const bool started = [] {
    std::thread loop([] { mynet::run_loop(zelto_sdk::process_loop_policy(kAnswerSpinUs)); });
    g_loop_thread = loop.native_handle();
    loop.detach();
    return true;
  }();
  (void)started;
}

// Runs fn on the loop thread and waits for it (bounded).
bool on_loop(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  mynet::post_task([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Starts the loop and lets it settle into its idle sleep.
void settle() {
  start_loop();
  ASSERT_TRUE(on_loop([] {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double loop_cpu_ms() {
  clockid_t id;
  if (pthread_getcpuclockid(g_loop_thread, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST(LoopWakeups, AnIdleLoopSleepsThrough) {
  settle();
  const uint64_t before = mynet::loop_wakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Nothing is due: no keep-awake period, no step.
  EXPECT_EQ(mynet::loop_wakeups() - before, 0u);
}

TEST(LoopWakeups, ATimerWakesTheLoopOnceWhenItIsDue) {
  settle();
  std::atomic<bool> fired{false};
  const uint64_t before = mynet::loop_wakeups();
  ASSERT_TRUE(on_loop([&] { mynet::set_timeout(150, [&] { fired = true; }); }));
  // The turn that ran the post counts its wake-up at its end, after on_loop returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint64_t after_post = mynet::loop_wakeups();
  EXPECT_GE(after_post - before, 1u) << "the post woke the loop";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!fired && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fired.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The sleep until the timer ended once, when it was due.
  EXPECT_EQ(mynet::loop_wakeups() - after_post, 1u);
}

// A disarmed timer is gone from the loop's deadlines, and can be armed again.
TEST(LoopWakeups, ACancelledTimerNeitherFiresNorWakesTheLoop) {
  settle();
  std::atomic<int> fired{0};
  mynet::Timer* timer = nullptr;
  ASSERT_TRUE(on_loop([&] {
    timer = new mynet::Timer();
    timer->start(100, 1, [&](mynet::Timer*) { ++fired; });
    timer->cancel();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the post's turn counts at its end
  const uint64_t before = mynet::loop_wakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(mynet::loop_wakeups() - before, 0u);
  ASSERT_TRUE(on_loop([&] { timer->start(50, 1, [&](mynet::Timer*) { ++fired; }); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (fired == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(fired.load(), 1);
  on_loop([&] {
    timer->stop();
    timer->release();
  });
}

TEST(LoopWakeups, EachPostFromAnotherThreadIsOneWakeup) {
  settle();
  const uint64_t before = mynet::loop_wakeups();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(on_loop([] {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t woke = mynet::loop_wakeups() - before;
  EXPECT_GE(woke, 5u);
  EXPECT_LE(woke, 6u);
}

// Posts made on the loop thread keep the next poll from blocking: a chain of
// them is a thousand turns, none of which slept.
TEST(LoopWakeups, TurnsThatDoNotWaitAreNotCounted) {
  settle();
  std::atomic<int> left{2000};
  std::atomic<bool> done{false};
  const uint64_t before = mynet::loop_wakeups();
  std::function<void()> step;
  step = [&] {
    if (--left == 0) {
      done = true;
      return;
    }
    mynet::post_task(step);
  };
  mynet::post_task(step);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done.load());
  EXPECT_LE(mynet::loop_wakeups() - before, 2u);
}

// After a read that the application usually answers from its own thread, the
// loop polls without blocking for the answer-spin window: busy turns, not wake-ups.
TEST(LoopWakeups, TheAnswerSpinStillSpinsAndIsNotCounted) {
  settle();
  // Teach the spin that answers come: a read, then a post right after it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(on_loop([] { mynet::note_bytes_read(); }));
    ASSERT_TRUE(on_loop([] {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // past twice the window
  }
  const double cpu_before = loop_cpu_ms();
  const uint64_t before = mynet::loop_wakeups();
  ASSERT_TRUE(on_loop([] { mynet::note_bytes_read(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double spun_ms = loop_cpu_ms() - cpu_before;
  EXPECT_GE(spun_ms, 50.0) << "the loop did not spin after the read";
  // The post that carried the read woke it; the spinning turns did not count.
  EXPECT_LE(mynet::loop_wakeups() - before, 2u);
}

}  // namespace
