// An engine logging in to the development link server through the fault
// proxy: a frame cut in the middle, a stall beyond the ping time-out, and
// every byte on its own.
#include <gtest/gtest.h>

#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "protocol/link_packets.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

using zelto_faultproxy::Direction;
using zelto_faultproxy::FaultProxy;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;

namespace {

// Puts the proxy between the engines and the link server of world. Clients built from settings()
// meet the proxy's faults, and the tests tell from the recorded callbacks and the proxy's counters
// how the session took them.
class EngineThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    features = zelto_linkserver::register_channel_features(world.link);
    // The proxy listens on a port the system picks, so settings() gives a usable port only after
    // this start.
    ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", world.link.port()), 0);
  }
  void TearDown() override { proxy.stop(); }
  zelto::Settings settings() const {
    zelto::Settings s = world.settings();
    s.linkd_port = proxy.port();
    // The alternative ports name the proxy too, so a reconnect that tries them still passes
    // through it.
    s.linkd_alt_ports = {{proxy.port(), proxy.port()}};
    return s;
  }
  zelto_test::Client& logged_in(const std::string& account) { return logged_in(account, settings()); }
  zelto_test::Client& logged_in(const std::string& account, const zelto::Settings& s) {
    zelto_test::Client& c = world.add_client(s);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a reference. After a failed login the test therefore goes on.
    EXPECT_TRUE(world.login(c, "app7", account)) << c.cb.trace();
    return c;
  }
  // The client's app message comes back from the server's echo.
  bool round_trip(zelto_test::Client& c, const std::string& text) {
    // Counted before the send, so an echo recorded earlier cannot satisfy the wait. The text is
    // compared as well, in case another message arrives first.
    const size_t before = c.cb.count("onMessageAppReceived");
    c->messaging().user_send_app_msg(text, "id-" + text);
    return run_until([&] {
      const auto* e = c.cb.last("onMessageAppReceived");
      return c.cb.count("onMessageAppReceived") > before && e && e->s[0].find(text) != std::string::npos;
    }, 5000);
  }

  World world;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  FaultProxy proxy;
};

}  // namespace

struct MidFrameCase {
  const char* name;
  Direction dir;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const MidFrameCase& k, std::ostream* os) { *os << k.name; }

class EngineThroughProxyCut : public EngineThroughProxy,
                              public ::testing::WithParamInterface<MidFrameCase> {};

// A ping or its answer is cut after 3 of its bytes: the engine notices the
// lost link, reconnects through the proxy and carries on.
TEST_P(EngineThroughProxyCut, MidFrameCutReconnects) {
  auto& c = logged_in("amy");
  // Drops the login's callbacks, so that events()[0] below is the first one after the cut.
  c.cb.clear();
  // Armed after the login, so the login's frames do not use up the 3 bytes. In the ToClient case
  // the ping passes whole and its answer is cut.
  proxy.cut_at(GetParam().dir, 3);
  c->user_ping();
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 8000)) << c.cb.trace();
  EXPECT_EQ(proxy.counters().cuts, 1u);
  ASSERT_GE(c.cb.events().size(), 2u);
  EXPECT_EQ(c.cb.events()[0].name, "onReconnecting") << c.cb.trace();
  EXPECT_EQ(c.cb.events()[0].n[0], 1u);
  // A logout would mean that the session ended instead of being carried over to the new link.
  EXPECT_EQ(c.cb.count("onLogout"), 0u) << c.cb.trace();
  EXPECT_TRUE(round_trip(c, "after-cut"));
}

INSTANTIATE_TEST_SUITE_P(
    Directions, EngineThroughProxyCut,
    ::testing::Values(MidFrameCase{"ToServer", Direction::kToServer},
                      MidFrameCase{"ToClient", Direction::kToClient}),
    [](const ::testing::TestParamInfo<MidFrameCase>& i) { return std::string(i.param.name); });

TEST_F(EngineThroughProxy, StallLongerThanThePingTimeOutReconnects) {
  const zelto::Settings s = settings();
  auto& c = logged_in("bea");
  c.cb.clear();
  const size_t accepted = proxy.counters().accepted;
  // The ping may start a whole interval from now and then waits its full answer time. The extra
  // 600 ms keep the stall going while the engine gives up the link and connects again.
  proxy.stall(s.ping_interval_ms + s.ping_ack_timeout_ms + 600);
  // The ping goes unanswered; a new connection is made (and held until the
  // stall ends).
  ASSERT_TRUE(run_until([&] { return proxy.counters().accepted > accepted; }, 5000)) << c.cb.trace();
  // The new connection exists, but its login cannot pass during the stall, so the reconnect is not
  // complete yet.
  EXPECT_EQ(c.cb.count("onReconnected"), 0u) << c.cb.trace();
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 8000)) << c.cb.trace();
  EXPECT_FALSE(proxy.stalled());
  EXPECT_EQ(c.cb.count("onLogout"), 0u) << c.cb.trace();
  EXPECT_TRUE(round_trip(c, "after-stall"));
}

TEST_F(EngineThroughProxy, StallShorterThanThePingTimeOutKeepsTheLink) {
  zelto::Settings s = settings();
  s.ping_ack_timeout_ms = 2000;  // well beyond the stall, on a slow machine too
  auto& c = logged_in("cai", s);
  c.cb.clear();
  const size_t accepted = proxy.counters().accepted;
  proxy.stall(100);
  // Runs well past the 100 ms stall, so the round trip starts on a flowing link. The unchanged
  // accepted count below shows that it is still the same connection.
  run_for(400);
  EXPECT_TRUE(round_trip(c, "after-short-stall"));
  EXPECT_EQ(c.cb.count("onReconnecting"), 0u) << c.cb.trace();
  EXPECT_EQ(proxy.counters().accepted, accepted);
}

TEST_F(EngineThroughProxy, SingleByteWritesAndDelaysStillCarryTheSession) {
  // Set before the logins, so the login exchange itself has to be put together from single bytes.
  proxy.set_split(true);
  proxy.set_delay(5);
  auto& amy = logged_in("amy");
  auto& bob = logged_in("bob");
  EXPECT_TRUE(round_trip(amy, "split"));
  const uint32_t bob_uid = world.uid_of("app7", "bob");
  amy->messaging().user_send_instant_msg("bob", bob_uid, "hello-bob", "m1");
  EXPECT_TRUE(run_until([&] { return bob.cb.count("onMessageInstantReceive") == 1; }, 5000))
      << bob.cb.trace();
  EXPECT_EQ(amy.cb.count("onReconnecting") + bob.cb.count("onReconnecting"), 0u);
}

TEST_F(EngineThroughProxy, RefusedConnectionsAreRetriedUntilLetThrough) {
  auto& c = logged_in("dan");
  c.cb.clear();
  // Refusal is on before the cut, so no reconnect can get in between the two.
  proxy.set_refuse(true);
  proxy.cut();
  // A second refusal proves that the engine tries again after a failed attempt, not just once
  // after the cut.
  ASSERT_TRUE(run_until([&] { return proxy.counters().refused >= 2; }, 5000)) << c.cb.trace();
  EXPECT_EQ(c.cb.count("onReconnected"), 0u);
  proxy.set_refuse(false);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 8000)) << c.cb.trace();
  EXPECT_TRUE(round_trip(c, "after-refusal"));
}
