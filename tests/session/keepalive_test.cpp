// Keepalive end to end: periodic pings, the ping ack time-out and its silent
// repair, background mode, explicit pings and the network status switch.
#include <gtest/gtest.h>

#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
using zelto_linkserver::LoginMode;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;
namespace {

// The link server's record only grows, and the pings come back in the order they arrived, so
// callers take the size first and then index from it.
std::vector<sdk::PPlus> pings(const World& w) {
  std::vector<sdk::PPlus> out;
  for (const auto& r : w.link.received(sdk::PPlus::uri)) {
    sdk::PPlus p;
    r.frame.decode(p);
    out.push_back(p);
  }
  return out;
}

}  // namespace

TEST(SessionKeepalive, OnePingPerIntervalWhileAnswered) {
  World w;
  zelto::Settings s = w.settings();
  s.ping_interval_ms = 200;
  auto& c = w.add_client(s);
  ASSERT_TRUE(w.login(c, "app1", "ann"));
  // Both baselines are read after the login, so the connection and the pings that belong to the
  // login itself are not counted below.
  const size_t accepted = w.link.accepted_connections();
  const size_t first = w.link.count(sdk::PPlus::uri);
  const auto start = mynet::now_ms();
  run_for(1500);
  const auto took = mynet::now_ms() - start;
  const size_t sent = w.link.count(sdk::PPlus::uri) - first;
  // One ping per interval plus at most one tick: 200..220 ms apart.
  EXPECT_LE(sent, took / 200 + 1);
  // The lower bound allows 260 ms per ping, to tolerate a slow machine: for 1500 ms it asks for at
  // least 5 pings, while the upper bound allows 8.
  EXPECT_GE(sent, took / 260);
  auto rec = w.link.received(sdk::PPlus::uri);
  // The times are those of arrival at the server, so 5 ms are granted for jitter between two pings
  // that left 200 ms apart.
  for (size_t i = 1; i < rec.size(); ++i) EXPECT_GE(rec[i].at_ms - rec[i - 1].at_ms, 195u);
  EXPECT_EQ(w.link.accepted_connections(), accepted) << "no reconnect";
  // The trace is compared as a whole, so one extra callback of whatever kind during the 1500 ms
  // would fail here.
  EXPECT_EQ(c.cb.trace(), "onLoginSuccess(" + std::to_string(w.uid_of("app1", "ann")) + ",0)");
}

TEST(SessionKeepalive, UnansweredPingRepairsTheLinkSilently) {
  World w;
  LogCapture log;
  auto& c = w.add_client();  // ping interval and ack time-out 300 ms
  ASSERT_TRUE(w.login(c, "app1", "ben"));
  const auto old_conn = w.link.latest_connection();
  w.link.set_answer_pings(false);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 5000));
  EXPECT_TRUE(log.contains("[if ---] ping ack timeout "));
  EXPECT_NE(w.link.latest_connection(), old_conn);
  EXPECT_EQ(w.link.count(sdk::PUserLogin::uri), 2u);
  EXPECT_EQ(c.cb.count("onReconnecting"), 0u);
  EXPECT_EQ(c.cb.last("onReconnected")->n[0], 0u);
  EXPECT_TRUE(log.contains("[if evt] CB : onReconnected n=0 fd=0"));
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  // The time-out fires once per unanswered ping, not on every tick.
  EXPECT_EQ(log.count("[if ---] ping ack timeout "), 1u);
}

TEST(SessionKeepalive, PingAckTimeoutLineCarriesTheTimes) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "bea"));
  w.link.set_answer_pings(false);
  ASSERT_TRUE(run_until([&] { return log.contains("[if ---] ping ack timeout "); }, 5000));
  std::string line;
  for (const auto& l : log.lines())
    if (l.find("ping ack timeout") != std::string::npos) line = l;
  unsigned connid = 0, acked = 9, timeout = 0;
  unsigned long long ts = 0, now = 0, last = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%llu : [if ---] ping ack timeout %u %llu %llu %u %u", &ts,
                        &connid, &now, &last, &acked, &timeout),
            6)
      << line;
  EXPECT_EQ(acked, 0u);
  EXPECT_EQ(timeout, 300u);
  EXPECT_GT(now - last, 300u);
  EXPECT_EQ(connid + 1, c->connIDForTest());
}

TEST(SessionKeepalive, BackgroundStampsAndNoPeriodicPings) {
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "cat"));
  ASSERT_TRUE(run_until([&] { return c->last_ping_ackedForTest(); }));
  const size_t before = pings(w).size();

  c->user_set_background(true);
  ASSERT_TRUE(run_until([&] { return pings(w).size() == before + 1; }));
  EXPECT_EQ(pings(w).back().stamps, 0xFFFFFFFFu);
  EXPECT_EQ(c->ping_intervalForTest(), 0u);
  run_for(1000);  // three ping intervals
  EXPECT_EQ(pings(w).size(), before + 1) << "no periodic ping in the background";

  c->user_set_background(false);
  ASSERT_TRUE(run_until([&] { return pings(w).size() >= before + 3; }, 3000));
  auto all = pings(w);
  EXPECT_EQ(all[before + 1].stamps, 0u);
  EXPECT_EQ(all[before + 2].stamps, 0u) << "periodic pings again";
  EXPECT_EQ(c->ping_intervalForTest(), 300u);
  EXPECT_EQ(c.cb.count("onReconnected"), 0u);
}

TEST(SessionKeepalive, PingWhileUnansweredLogsAndSendsNothing) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.ping_interval_ms = 5000;
  s.ping_ack_timeout_ms = 5000;
  auto& c = w.add_client(s);
  ASSERT_TRUE(w.login(c, "app1", "dan"));
  ASSERT_TRUE(run_until([&] { return c->last_ping_ackedForTest(); }));
  w.link.set_answer_pings(false);
  const size_t before = w.link.count(sdk::PPlus::uri);
  c->user_ping();
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PPlus::uri) == before + 1; }));
  c->user_ping();
  run_for(200);
  EXPECT_EQ(w.link.count(sdk::PPlus::uri), before + 1);
  EXPECT_TRUE(log.contains("[if usr] 0.9.5.282 user_ping"));
  EXPECT_TRUE(log.contains("[if msg] m_last_ping_acked = false, ignore send PPlus : uid=" +
                           std::to_string(w.uid_of("app1", "dan")) + " "));
}

TEST(SessionKeepalive, NetworkStatusValidProbesTheLink) {
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "eve"));
  ASSERT_TRUE(run_until([&] { return c->last_ping_ackedForTest(); }));
  const size_t before = w.link.count(sdk::PPlus::uri);
  c->user_setNetworkStatus(true);
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PPlus::uri) == before + 1; }));
}

TEST(SessionKeepalive, NetworkStatusInvalidWhileLoggedInEndsInPingRepair) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "fox"));
  const auto old_conn = w.link.latest_connection();
  c->user_setNetworkStatus(false);
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 5000));
  EXPECT_TRUE(log.contains("[if ---] ping ack timeout "));
  EXPECT_NE(w.link.latest_connection(), old_conn);
  EXPECT_EQ(c.cb.count("onReconnecting"), 0u);
}

// A login that loses its link this way would otherwise wait forever: no
// event of the new connection number is on its way.
TEST(SessionKeepalive, NetworkStatusInvalidWhileConnectedStartsOver) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.login_timeout_ms = 60000;
  auto& c = w.add_client(s);
  w.link.set_login_mode(LoginMode::kSilent);
  c->user_login("app1", "gil", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) == 1; }));
  ASSERT_EQ(c->stateForTest(), InterfaceLinkD::kConnected);
  w.link.set_login_mode(LoginMode::kAccept);
  c->user_setNetworkStatus(false);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }, 3000));
  EXPECT_EQ(w.link.count(sdk::PUserLogin::uri), 2u);
  EXPECT_TRUE(log.contains("[if usr] network status: reconnect in state=4"));
  EXPECT_EQ(c.cb.terminal(), 0u);
}
