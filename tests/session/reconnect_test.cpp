// Reconnection end to end: lost links that cannot be restored, links that
// come back, kicks, and the debug address.
#include <gtest/gtest.h>

#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;
// One pair of limits and the number of attempts it may lead to. max, window_ms and pacing_ms go
// into the engine's settings before login; the two bounds are only compared with the result,
// because under a time window the exact count depends on timing.
struct GiveUpCase {
  const char* name;
  uint32_t max;
  uint32_t window_ms;
  uint32_t pacing_ms;
  // Bounds on the number of onReconnecting before onLogout(102).
  uint32_t min_attempts;
  // Kept apart from max, which is the engine's own limit: in the Window case max is 100, yet more
  // than 5 attempts fail the test.
  uint32_t max_attempts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure,
// instead of the bytes of the struct.
void PrintTo(const GiveUpCase& k, std::ostream* os) { *os << k.name; }

class SessionReconnectGivesUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(SessionReconnectGivesUp, AnnouncesEachAttemptThenLogsOut) {
  const GiveUpCase& k = GetParam();
  World w;
  zelto::Settings s = w.settings();
  s.reconnect_max = k.max;
  s.reconnect_window_ms = k.window_ms;
  s.connect_pacing_ms = k.pacing_ms;
  auto& c = w.add_client(s);
  ASSERT_TRUE(w.login(c, "app1", "amy"));
  // Drops the login's callbacks, so that index 0 below is the first onReconnecting.
  c.cb.clear();
  // Taken before the link stops, so that the measured time covers the whole episode and can't come
  // out shorter than the window.
  const auto lost = mynet::now_ms();
  w.stop_link();  // every later attempt is refused
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }, 10000));
  const auto took = mynet::now_ms() - lost;
  // Gives a late attempt or a second terminal callback time to show up in the checks below.
  run_for(200);

  auto ev = c.cb.events();
  ASSERT_GE(ev.size(), 2u);
  ASSERT_EQ(ev.back().name, "onLogout") << c.cb.trace();
  EXPECT_EQ(ev.back().n[0], 102u);
  // Every event but the closing onLogout counts as an attempt; the loop then proves that each one
  // is an onReconnecting, numbered from 1 without gaps.
  const uint32_t attempts = static_cast<uint32_t>(ev.size() - 1);
  for (uint32_t i = 0; i < attempts; ++i) {
    EXPECT_EQ(ev[i].name, "onReconnecting");
    EXPECT_EQ(ev[i].n[0], i + 1);
    // An attempt may be announced only inside the window, with 50 ms allowed for late timers:
    // before 1050 ms in the Window case.
    EXPECT_LT(ev[i].at_ms - lost, k.window_ms + 50);
  }
  EXPECT_GE(attempts, k.min_attempts);
  EXPECT_LE(attempts, k.max_attempts);
  EXPECT_LE(attempts, k.max);
  // Fewer attempts than the limit leave only the window as the reason to stop, so at least its
  // length must have passed. The Limit case makes all 10 attempts and skips this check.
  if (attempts < k.max) {
    EXPECT_GE(took, k.window_ms) << "stopped by the window";
  }
  EXPECT_EQ(c.cb.terminal(), 1u);
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kClosed);

  // The summary of a given-up episode.
  const zelto_reportserver::ReportEvent* summary = nullptr;
  // Lives outside the predicate because summary points into it: each pass replaces the vector and
  // searches again, and the pointer found last is still read after the wait.
  std::vector<zelto_reportserver::ReportEvent> events;
  ASSERT_TRUE(run_until(
      [&] {
        events = w.report.events();
        for (const auto& e : events)
          if (e.text("_n") == "reconnect") summary = &e;
        return summary != nullptr;
      },
      5000));
  // 0 marks an episode that ended in logout; a restored one reports 1.
  EXPECT_EQ(summary->number("_r"), 0u);
  EXPECT_EQ(summary->number("n"), attempts);
  EXPECT_EQ(summary->text("platform"), "win_r");
}

// With 30 ms pacing, ten attempts need roughly 300 ms of a 5000 ms window, so both bounds can be
// 10. With 300 ms pacing, a 1000 ms window has room for about four, and 2 to 5 leaves a margin for
// timing. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Limits, SessionReconnectGivesUp,
    ::testing::Values(
        // Refused connections fail at once: the limit ends the episode.
        GiveUpCase{"Limit", 10, 5000, 30, 10, 10},
        // One pass per 300 ms within a 1 s window: the window ends it.
        GiveUpCase{"Window", 100, 1000, 300, 2, 5}),
    [](const ::testing::TestParamInfo<GiveUpCase>& i) { return i.param.name; });

TEST(SessionReconnect, LinkBackOnSecondAttempt) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "bo"));
  c.cb.clear();
  // Must be set before the links are closed, or the first relogin could succeed and the trace
  // would hold a single onReconnecting.
  w.link.set_close_on_login(1);  // the first relogin loses its link
  w.link.close_all();
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 5000));
  run_for(100);
  // The whole trace is compared, so a relogin must not repeat onLoginSuccess, and the lost first
  // attempt must not surface as onLogout.
  EXPECT_EQ(c.cb.trace(), "onReconnecting(1) onReconnecting(2) onReconnected(0)");
  EXPECT_TRUE(log.contains("[if evt] CB : onReconnected n=2 fd=0"));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(log.count("[if evt] CB : onReconnecting n=" + std::to_string(n)), 1u);
    EXPECT_EQ(log.count("[if evt] reconnecting m_reconnecting_n = " + std::to_string(n)), 1u);
  }
  EXPECT_TRUE(log.contains("[if sta] go reconnected"));
  EXPECT_TRUE(log.contains("[if sta] go relogined"));
  // The counter is back at zero after a success, although this episode took two attempts.
  EXPECT_EQ(c->reconnecting_nForTest(), 0u);
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  // The relogined session pings again.
  const size_t pings = w.link.count(sdk::PPlus::uri);
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PPlus::uri) > pings; }, 2000));
}

TEST(SessionReconnect, KickEndsTheSession) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "cy"));
  c.cb.clear();
  // The 7 and 9 are arbitrary; they only have to come back as new_linkd and new_ip in the log line
  // checked below.
  ASSERT_TRUE(w.link.kick(w.conn_of("cy"), 7, 9));
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }));
  run_for(200);
  // No onReconnecting comes first: unlike a lost link, a kick ends the session at once.
  EXPECT_EQ(c.cb.trace(), "onLogout(103)");
  EXPECT_TRUE(log.contains("[if msg] recv PKickUser : uid=" +
                           std::to_string(w.uid_of("app1", "cy")) + " new_linkd=7 new_ip=9 "));
}

TEST(SessionReconnect, LoginOfTheSameAccountElsewhereKicksTheOlderSession) {
  World w;
  auto& first = w.add_client();
  auto& second = w.add_client();
  ASSERT_TRUE(w.login(first, "app1", "dee"));
  ASSERT_TRUE(w.login(second, "app1", "dee"));
  ASSERT_TRUE(run_until([&] { return first.cb.terminal() == 1; }));
  run_for(200);
  // The older session ends with the same code as an explicit kick, while the newer one stays
  // logged in without any terminal callback.
  EXPECT_EQ(first.cb.last("onLogout")->n[0], 103u);
  EXPECT_EQ(second.cb.terminal(), 0u);
  EXPECT_EQ(second->stateForTest(), InterfaceLinkD::kLogined);
}

TEST(SessionReconnect, AnEmptyDbgIpUnpinsAndOneThatIsNoAddressChangesNothing) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  // In turn: no number at all, three parts, five parts, a part above 255, a port, a leading space,
  // an empty part and a leading zero.
  for (const char* bad :
       {"nonsense", "127.0.0", "127.0.0.1.1", "256.0.0.1", "127.0.0.1:80", " 127.0.0.1", "1..2.3",
        "127.0.0.01"}) {
    c->user_dbg("dbgip", bad);
    EXPECT_TRUE(log.contains(std::string("[ conn ] dbg ip \"") + bad +
                             "\" refused: not a dotted IPv4 address"))
        << bad;
  }
  EXPECT_FALSE(c->connForTest().dbg());
  ASSERT_TRUE(w.login(c, "app1", "eli")) << c.cb.trace();
  c->user_logout();

  // Pinned to an address where nothing listens, then unpinned.
  c->user_dbg("dbgip", "127.0.0.3");
  EXPECT_TRUE(c->connForTest().dbg());
  c->user_dbg("dbgip", "");
  EXPECT_TRUE(log.contains("[ conn ] clear dbg ip"));
  EXPECT_FALSE(c->connForTest().dbg());
  ASSERT_TRUE(w.login(c, "app1", "eli")) << c.cb.trace();
  // Both logins arrived at the usual link server, so neither the refused values nor the removed
  // pin diverted one.
  EXPECT_EQ(w.link.count(sdk::PUserLogin::uri), 2u);
}

TEST(SessionReconnect, DbgIpSendsTheNextAttemptsThereOnly) {
  World w;
  zelto_linkserver::LinkServer other;
  // Same port on another loopback address: the engine's port settings fit both.
  ASSERT_EQ(other.start("127.0.0.2", w.link.port()), 0);
  LogCapture log;
  auto& c = w.add_client();
  c->user_dbg("dbgip", "127.0.0.2");
  EXPECT_TRUE(log.contains("[if usr] user_dbg a=\"dbgip\" b=\"127.0.0.2\""));
  EXPECT_TRUE(log.contains("[ conn ] set dbg ip = \"127.0.0.2\""));
  ASSERT_TRUE(w.login(c, "app1", "eli"));
  EXPECT_EQ(other.count(sdk::PUserLogin::uri), 1u);
  // Not even a connection was opened to the configured server, so the pin replaces that address
  // rather than being tried alongside it.
  EXPECT_EQ(w.link.accepted_connections(), 0u);

  // A reconnection goes there too.
  other.close_all();
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 5000));
  EXPECT_EQ(other.count(sdk::PUserLogin::uri), 2u);
  EXPECT_EQ(w.link.accepted_connections(), 0u);

  // Any other key changes nothing.
  c->user_dbg("other", "127.0.0.1");
  c->user_logout();
  ASSERT_TRUE(w.login(c, "app1", "eli"));
  // The third login still goes to the pinned server: neither the unknown key nor the logout in
  // between removes the pin.
  EXPECT_EQ(other.count(sdk::PUserLogin::uri), 3u);
  EXPECT_EQ(w.link.accepted_connections(), 0u);
  // The engine goes first, so that stopping the server can't look to it like a lost link and start
  // a reconnection. The World was declared before the server and would otherwise outlive it with
  // the engine still logged in.
  c.engine.reset();
  other.stop();
}
