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
  ASSERT_TRUE(wait_for([&] { return first_ran.load(); }));

  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    api->start();
    second_returned = true;
  });
  second.join();
  EXPECT_TRUE(second_returned.load());

  std::atomic<bool> later_ran{false};
  mynet::post_task([&] { later_ran = true; });
  EXPECT_TRUE(wait_for([&] { return later_ran.load(); }));
}

TEST(Start, ATimerFiresOnTheRunningLoopWithoutOtherHandles) {
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  std::atomic<int> fired{0};
  mynet::post_task([&] { mynet::set_timeout(20, [&] { ++fired; }); });
  std::thread loop([api] { api->start(); });
  loop.detach();
  EXPECT_TRUE(wait_for([&] { return fired.load() == 1; }));
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "mynetlib/tcp.h"

// Writes to a peer that has gone, before its close was read, fail the stream;
// they must not end the process with SIGPIPE, and the process's own signal
// disposition stays as it was.
TEST(Start, WritesToAGonePeerOnTheLoopThreadDoNotEndTheProcess) {
  std::signal(SIGPIPE, SIG_DFL);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  std::thread acceptor([listener] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) close(conn);
  });

  std::atomic<bool> stream_closed{false};
  std::atomic<int> sends{0};
  std::shared_ptr<mynet::NetworkTcpClient> client;
  std::shared_ptr<mynet::NetworkTcpStream> stream;
  mynet::post_task([&] {
    client = mynet::NetworkTcpClient::create("127.0.0.1", port, 2000);
    client->on_connected = [&](mynet::NetworkTcpClient*, mynet::NetworkTcpStream* s) {
      stream = s->shared_from_this();
      s->on_close = [&](mynet::NetworkTcpStream*) { stream_closed = true; };
      // All in one callback, so the loop cannot read the peer's close first:
      // the first write draws a reset, the later ones meet a dead socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      for (int i = 0; i < 3; ++i) {
        s->send(std::make_shared<mynet::_ByteBuffer>(std::string(10, 'x')));
        ++sends;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    client->connect();
  });
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  std::thread loop([api] { api->start(); });
  loop.detach();
  acceptor.join();
  EXPECT_TRUE(wait_for([&] { return stream_closed.load(); }, 5000));
  EXPECT_EQ(sends.load(), 3);
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  close(listener);
}
