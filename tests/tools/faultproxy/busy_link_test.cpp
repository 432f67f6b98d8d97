// A sender whose link is busy, through the fault proxy to the development
// link server: a slow uplink is not taken for a dead link, and the frames a
// lost link had not written go out once on the next one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "mynetlib/send_budget.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

using zelto_faultproxy::Direction;
using zelto_faultproxy::FaultProxy;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;

namespace {

class BusyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    features = zelto_linkserver::register_channel_features(world.link);
    ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", world.link.port()), 0);
    budget_before = mynet::send_budget_held();
  }
  void TearDown() override { proxy.stop(); }
  // amy through the proxy, bob straight to the server.
  zelto::Settings through_proxy() const {
    zelto::Settings s = world.settings();
    s.linkd_port = proxy.port();
    s.linkd_alt_ports = {{proxy.port(), proxy.port()}};
    return s;
  }
  void log_in_both(const zelto::Settings& amy_settings) {
    amy = &world.add_client(amy_settings);
    bob = &world.add_client();
    ASSERT_TRUE(world.login(*amy, "app7", "amy")) << amy->cb.trace();
    ASSERT_TRUE(world.login(*bob, "app7", "bob")) << bob->cb.trace();
    bob_uid = world.uid_of("app7", "bob");
  }
  static std::string id_of(size_t i) { return "m" + std::to_string(i); }
  // Message i: its number, padded to size bytes.
  static std::string text_of(size_t i, size_t size) {
    std::string t = id_of(i) + ":";
    t.resize(size, 'x');
    return t;
  }
  // Sends while the send bound has room, at most a turn's worth at a time
  // (a refused send holds nothing).
  void top_up(uint64_t bound, size_t size) {
    for (int i = 0; i < 2000 && mynet::send_budget_held() < budget_before + bound; ++i)
      send_one(size);
  }
  void send_one(size_t size) {
    (*amy)->messaging().user_send_instant_msg("bob", bob_uid, text_of(sent, size), id_of(sent));
    ++sent;
  }
  // The numbers bob received, in arrival order.
  std::vector<size_t> received() const {
    std::vector<size_t> out;
    for (const auto& e : bob->cb.of("onMessageInstantReceive"))
      out.push_back(std::stoul(e.s[1].substr(1, e.s[1].find(':') - 1)));
    return out;
  }
  // No message arrived twice and none overtook another.
  void expect_in_order_once(const std::vector<size_t>& got) {
    for (size_t i = 1; i < got.size(); ++i)
      ASSERT_LT(got[i - 1], got[i]) << "at arrival " << i;
    for (size_t i = 0; i < sent; ++i)
      ASSERT_LE(bob->engine->messaging().im_seenForTest().count(id_of(i)), 1u) << id_of(i);
  }

  LogCapture log;
  World world;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  FaultProxy proxy;
  zelto_test::Client* amy = nullptr;
  zelto_test::Client* bob = nullptr;
  uint32_t bob_uid = 0;
  size_t sent = 0;
  uint64_t budget_before = 0;
};

}  // namespace

// 1,000 B messages as fast as the send bound lets them go, for 3 s, behind
// an uplink of 200 KB/s: the ping waits behind seconds of frames, far beyond
// its 1 s answer time, yet the link is never taken for dead, and every
// confirmed message arrives once, in order.
TEST_F(BusyLink, BusySenderBehindASlowUplinkKeepsItsLinkAndLosesNothing) {
  zelto::Settings s = through_proxy();
  s.ping_interval_ms = 300;
  s.ping_ack_timeout_ms = 1000;
  log_in_both(s);
  amy->cb.clear();
  proxy.set_rate(Direction::kToServer, 200000);
  const uint64_t bound = 1u << 20;
  const unsigned long long start = mynet::now_ms();
  run_until([&] {
    top_up(bound, 1000);
    return mynet::now_ms() - start >= 3000;
  }, 10000);
  EXPECT_EQ(log.count("ping ack timeout"), 0u);
  EXPECT_GT(log.count("ping ack late, link still moving data"), 0u)
      << "the ping's answer was late: the judgement had to look at the link";
  EXPECT_EQ(amy->cb.count("onReconnecting") + amy->cb.count("onReconnected"), 0u);
  const size_t confirmed = amy->cb.count("onMessageSent");
  EXPECT_EQ(confirmed, sent);
  EXPECT_GT(confirmed, 400u) << "more than two seconds of the uplink were confirmed";

  proxy.set_rate(Direction::kToServer, 0);
  EXPECT_TRUE(run_until([&] { return bob->cb.count("onMessageInstantReceive") >= confirmed; },
                        10000))
      << bob->cb.count("onMessageInstantReceive") << " of " << confirmed;
  const std::vector<size_t> got = received();
  expect_in_order_once(got);
  EXPECT_EQ(got.size(), confirmed);
  EXPECT_EQ(log.count("ping ack timeout"), 0u);
  EXPECT_TRUE(run_until([&] { return mynet::send_budget_held() == budget_before; }));
}

// The proxy takes nothing at all: a busy sender's link does not stay up on
// the strength of its own backlog once the kernel stops taking it.
TEST_F(BusyLink, BusySenderWhosePeerTakesNothingIsStillDeclaredDead) {
  zelto::Settings s = through_proxy();
  s.ping_interval_ms = 300;
  s.ping_ack_timeout_ms = 500;
  log_in_both(s);
  amy->cb.clear();
  proxy.stall(0);
  const uint64_t bound = 4u << 20;  // more than the socket buffers between them hold
  const unsigned long long start = mynet::now_ms();
  EXPECT_TRUE(run_until([&] {
    top_up(bound, 1000);
    return log.count("ping ack timeout") > 0 || mynet::now_ms() - start > 8000;
  }, 10000));
  EXPECT_EQ(log.count("ping ack timeout"), 1u);
  proxy.resume();
  EXPECT_TRUE(run_until([&] { return amy->cb.count("onReconnected") == 1; }, 8000));
}

// A link cut while thousands of frames wait to be written (the proxy took
// nothing for a while, so the socket buffers are full): once the relogin is
// answered they go out on the new link, after its login and in their order;
// the kernel had the others, which are not sent again. bob gets each once.
TEST_F(BusyLink, FramesQueuedAtACutGoOutOnceAfterTheRelogin) {
  zelto::Settings s = through_proxy();
  s.ping_interval_ms = 60000;  // only the cut ends this link
  s.ping_ack_timeout_ms = 60000;
  log_in_both(s);
  amy->cb.clear();
  size_t held_at_loss = 0;
  amy->cb.on_event = [&](const zelto_test::CbEvent& e) {
    if (e.name == "onReconnecting" && held_at_loss == 0)
      held_at_loss = amy->engine->connForTest().held_frames();
  };
  proxy.stall(0);
  const uint64_t bound = 2u << 20;  // waiting in the engine, beyond what the kernel holds
  uint64_t written = 0;
  run_until([&] {
    top_up(bound, 500);
    const uint64_t now = amy->engine->connForTest().written_position();
    const bool still = now == written && mynet::send_budget_held() >= budget_before + bound;
    written = now;
    return still;
  }, 5000);
  for (int i = 0; i < 10; ++i) {  // the kernel stays full
    run_for(20);
    top_up(bound, 500);
  }
  const size_t n = sent;
  proxy.cut();
  proxy.resume();
  ASSERT_TRUE(run_until([&] { return amy->cb.count("onReconnected") == 1; }, 8000));
  ASSERT_GT(held_at_loss, 1000u) << "the kernel took nearly all of them: nothing to test";
  EXPECT_EQ(amy->cb.count("onMessageSent"), n);
  EXPECT_TRUE(log.contains("held for the next link"));
  EXPECT_TRUE(log.contains("held frames sent again"));

  // At most one held frame is not a message (a ping of the old link).
  const size_t tail = held_at_loss - 1;
  EXPECT_TRUE(run_until(
      [&] {
        const auto got = received();
        return !got.empty() && got.back() == n - 1;
      },
      10000))
      << bob->cb.count("onMessageInstantReceive");
  run_for(100);
  const std::vector<size_t> got = received();
  expect_in_order_once(got);
  ASSERT_GE(got.size(), tail);
  for (size_t k = 0; k < tail; ++k) ASSERT_EQ(got[got.size() - tail + k], n - tail + k);
  EXPECT_EQ(amy->engine->connForTest().held_frames(), 0u);
  EXPECT_TRUE(run_until([&] { return mynet::send_budget_held() == budget_before; }));
}

// When the session ends instead (no reconnect gets through), the held frames
// are dropped with a count and no longer count against the send bound.
TEST_F(BusyLink, FramesHeldWhenTheSessionGivesUpAreDroppedWithACount) {
  log_in_both(through_proxy());
  amy->cb.clear();
  for (size_t i = 0; i < 2000; ++i) send_one(500);
  proxy.set_refuse(true);
  proxy.cut();
  ASSERT_TRUE(run_until([&] { return amy->cb.count("onLogout") == 1; }, 10000));
  EXPECT_EQ(log.count("of a lost link not sent: session ended"), 1u);
  EXPECT_EQ(amy->engine->connForTest().held_frames(), 0u);
  EXPECT_TRUE(run_until([&] { return mynet::send_budget_held() == budget_before; }));
}

// The link socket the engine keeps has Nagle's algorithm off.
TEST_F(BusyLink, TheEnginesLinkSocketHasNoDelay) {
  log_in_both(through_proxy());
  int found = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != proxy.port()) continue;
    int on = 0;
    socklen_t on_len = sizeof(on);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
    EXPECT_NE(on, 0) << "fd " << fd;
    ++found;
  }
  EXPECT_EQ(found, 1) << "amy's link is the one socket to the proxy's port";
}
