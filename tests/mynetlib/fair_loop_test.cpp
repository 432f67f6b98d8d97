// The loop under a flood of tasks: timers and reads still get their turn, and
// every posting thread's order holds across batches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "mynetlib/event_loop.h"
#include "testsupport/net_test_util.h"
#include "mynetlib/tcp.h"
#include "testsupport/loop_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelto_test::run_until;

void spin_for(std::chrono::microseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// A poster thread keeps thousands of slow tasks queued, so the loop could run
// tasks for the whole second without ever finding the queue empty.
TEST(FairLoop, TaskFloodDoesNotStopATimerOrAReadInTheSameSecond) {
  net_test::TcpPeer peer;
  std::shared_ptr<mynet::NetworkTcpStream> stream;
  auto client = mynet::NetworkTcpClient::create("127.0.0.1", peer.port(), 3000);
  client->on_connected = [&](mynet::NetworkTcpClient*, mynet::NetworkTcpStream* s) {
    stream = s->shared_from_this();
  };
  client->connect();
  ASSERT_TRUE(run_until([&] { return stream && peer.accepted() == 1; }));

  std::atomic<bool> flooding{true};
  std::atomic<long> posted{0};
  std::atomic<long> ran{0};
  bool timer_in_flood = false;
  bool read_in_flood = false;
  bool timer_fired = false;
  bool read_seen = false;
  auto backlog = [&] { return posted.load() - ran.load(); };
  stream->on_data = [&](mynet::NetworkTcpStream*, const mynet::ByteBufferPtr&) {
    read_seen = true;
    read_in_flood = flooding.load() && backlog() > 0;
  };

  std::thread poster([&] {
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (flooding.load() && Clock::now() < until) {
      if (backlog() > 20000) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      for (int i = 0; i < 256; ++i) {
        ++posted;
        mynet::post_task([&] {
          spin_for(std::chrono::microseconds(20));
          ++ran;
        });
      }
    }
    flooding = false;
  });
  // Both start once the flood is under way.
  while (backlog() < 5000 && flooding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto* timer = new mynet::Timer();
  timer->start(20, 1, [&](mynet::Timer* t) {
    timer_fired = true;
    timer_in_flood = flooding.load() && backlog() > 0;
    t->release();
    t->stop();
  });
  peer.send_all("ping");

  EXPECT_TRUE(run_until([&] { return timer_fired && read_seen; }, 3000));
  flooding = false;
  poster.join();
  EXPECT_TRUE(timer_in_flood) << "the timer waited for the flood to end";
  EXPECT_TRUE(read_in_flood) << "the read waited for the flood to end";
  EXPECT_TRUE(run_until([&] { return ran.load() == posted.load(); }, 20000));
  stream->close();
  EXPECT_TRUE(run_until([&] { return peer.open_connections() == 0; }));
}

// More tasks than one batch holds, posted on the loop thread (from inside a
// task) and from another thread at the same time: each keeps its own order.
TEST(FairLoop, EachThreadsOrderHoldsAcrossBatches) {
  constexpr int kEach = 5000;
  std::vector<int> from_loop;
  std::vector<int> from_other;
  std::atomic<bool> go{false};
  mynet::post_task([&] {
    go = true;
    for (int i = 0; i < kEach; ++i) mynet::post_task([&, i] { from_loop.push_back(i); });
  });
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kEach; ++i) mynet::post_task([&, i] { from_other.push_back(i); });
  });
  const bool done = run_until(
      [&] { return from_loop.size() == kEach && from_other.size() == kEach; }, 20000);
  other.join();
  ASSERT_TRUE(done || run_until([&] {
    return from_loop.size() == kEach && from_other.size() == kEach;
  }, 5000));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(from_loop[i], i);
    ASSERT_EQ(from_other[i], i);
  }
}

}  // namespace
