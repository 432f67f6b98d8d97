// The build-time time constants reach the engine: one end-to-end run with the
// real login time-out, and the keepalive fields of an engine made with the
// defaults.
#include <gtest/gtest.h>

#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
using zelto_test::run_until;
using zelto_test::World;
// Checks that the default settings reach a newly made engine, then lets one login run into the
// real time-out against a silent server.
TEST(SessionDefaults, KeepaliveFieldsStartAtTheDefaults) {
  struct Plain final : zelto_sdk::ICallBack {} cb;
  InterfaceLinkD engine(&cb, zelto::Settings::defaults());
  EXPECT_EQ(engine.ping_intervalForTest(), 10000u);
  EXPECT_EQ(engine.ping_ack_timeoutForTest(), 10000u);
  EXPECT_EQ(engine.reconnect_windowForTest(), 10000u);
  EXPECT_EQ(engine.reconnect_maxForTest(), 10u);
  EXPECT_EQ(engine.connIDForTest(), 1u);
  EXPECT_EQ(engine.seqForTest(), 0u);
  EXPECT_EQ(engine.stateForTest(), InterfaceLinkD::kClosed);
  EXPECT_TRUE(engine.last_ping_ackedForTest());
  EXPECT_EQ(engine.connForTest().connect_timeout_ms(), 6000u);
}

TEST(SessionDefaults, UnansweredLoginIsRetriedAfterSixSeconds) {
  World w;
  zelto::Settings s = w.settings();
  // Only this field takes its default; the others keep the test world's values.
  s.login_timeout_ms = zelto::Settings::defaults().login_timeout_ms;
  ASSERT_EQ(s.login_timeout_ms, 6000u);
  w.link.set_login_mode(zelto_linkserver::LoginMode::kSilent);
  auto& c = w.add_client(s);
  c->user_login("app1", "slow", "t", 0, "d");
  // Waits for the second login packet; 9 s leaves room for one full 6 s time-out.
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) >= 2; }, 9000));
  auto logins = w.link.received(sdk::PUserLogin::uri);
  const auto gap = logins[1].at_ms - logins[0].at_ms;
  // The lower bound allows 10 ms of clock rounding, the upper one a slow loop.
  EXPECT_GE(gap, 5990u);
  EXPECT_LT(gap, 7500u);
  EXPECT_NE(logins[1].conn, logins[0].conn);
  // The retry uses a new connection and stays internal: the application has heard nothing yet.
  EXPECT_TRUE(c.cb.events().empty()) << c.cb.trace();
}
