// The report events of a session as the report server receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace sdk = zeltosessionsdk;
using zelto_reportserver::ReportEvent;
using zelto_test::run_until;
using zelto_test::World;

namespace {

// Serves as the condition for run_until: reports reach the server some time after the call that
// caused them, so a test waits for an event here before it reads its values.
bool has_event(const World& w, const std::string& name) {
  for (const auto& e : w.report.events())
    if (e.text("_n") == name) return true;
  return false;
}

// Returns copies in the order in which the server lists them. Repeats are kept, so a size of 1
// means that the event was received exactly once.
std::vector<ReportEvent> events_named(const World& w, const std::string& name) {
  std::vector<ReportEvent> out;
  for (const auto& e : w.report.events())
    if (e.text("_n") == name) out.push_back(e);
  return out;
}

}  // namespace

TEST(SessionReports, LoginAndLogoutEventsCarryTheirKeys) {
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "rita", "tk"));
  const uint32_t uid = w.uid_of("app1", "rita");
  c->user_set_background(true);
  c->user_setNetworkStatus(true);
  c->user_dbg("x", "y");
  c->user_logout();
  // The callbacks say nothing about when reports arrive, so the test waits for the events
  // themselves before it counts them.
  ASSERT_TRUE(run_until([&] { return has_event(w, "e_logout") && has_event(w, "u_dbg"); }, 5000));

  auto u_login = events_named(w, "u_login");
  ASSERT_EQ(u_login.size(), 1u);
  EXPECT_EQ(u_login[0].text("deviceID"), "dev-1");
  EXPECT_EQ(u_login[0].text("platform"), "win_r");
  EXPECT_EQ(u_login[0].text("ver"), "0.9.5.282");
  EXPECT_TRUE(u_login[0].has("rnd"));
  EXPECT_EQ(u_login[0].number("nn"), 1u) << "the engine's first event";

  auto send_login = events_named(w, "m_send_login");
  ASSERT_EQ(send_login.size(), 1u);
  // The login used the token "tk"; the report may show only this mask, never the token itself.
  EXPECT_EQ(send_login[0].text("token"), "*");
  EXPECT_EQ(send_login[0].text("ip"), "127.0.0.1");
  EXPECT_EQ(send_login[0].number("port"), w.link.port());
  EXPECT_EQ(send_login[0].number("seq"), 0u);

  auto res = events_named(w, "m_recv_loginres");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].number("res"), 200u);

  auto ok = events_named(w, "e_login_success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].number("fd"), 0u);
  EXPECT_TRUE(ok[0].has("_e"));

  auto login = events_named(w, "login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].number("_r"), 1u);
  EXPECT_EQ(login[0].text("platform"), "win_r");
  EXPECT_EQ(login[0].text("ip"), "127.0.0.1");

  auto connected = events_named(w, "ce_connected");
  ASSERT_GE(connected.size(), 1u);
  EXPECT_EQ(connected[0].number("connID"), 2u);

  auto bg = events_named(w, "u_bg");
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0].number("bg"), 1u);
  auto sn = events_named(w, "u_sn");
  ASSERT_EQ(sn.size(), 1u);
  EXPECT_EQ(sn[0].number("valid"), 1u);
  auto dbg = events_named(w, "u_dbg");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0].text("a"), "x");
  EXPECT_EQ(dbg[0].text("b"), "y");

  auto logout = events_named(w, "e_logout");
  ASSERT_EQ(logout.size(), 1u);
  // 101 stands for a logout the user asked for, as against 102 after a given-up reconnection and
  // 103 after a kick.
  EXPECT_EQ(logout[0].number("ecode"), 101u);
  // The uid is not among this event's own keys; it is read from the header of the batch.
  EXPECT_EQ(logout[0].number("uid"), uid);
  EXPECT_EQ(events_named(w, "m_send_logout").size(), 1u);
  EXPECT_EQ(events_named(w, "u_logout").size(), 1u);

  // "nn" counts the engine's events one by one (a resent batch may repeat some).
  std::vector<uint64_t> nn;
  for (const auto& e : w.report.events())
    if (e.has("nn")) nn.push_back(e.number("nn"));
  // Sorting comes first because std::unique removes only neighbouring repeats. Received as 1, 3,
  // 2, 2 the numbers become 1, 2, 3 and pass; with 2 missing, the second entry would be 3 and the
  // loop would fail.
  std::sort(nn.begin(), nn.end());
  nn.erase(std::unique(nn.begin(), nn.end()), nn.end());
  for (size_t i = 0; i < nn.size(); ++i) EXPECT_EQ(nn[i], i + 1);
}

TEST(SessionReports, FailedLoginAndReconnectEvents) {
  World w;
  auto& c = w.add_client();
  w.link.set_login_mode(zelto_linkserver::LoginMode::kRefuse, 250);
  EXPECT_FALSE(w.login(c, "app1", "sam"));
  ASSERT_TRUE(run_until([&] { return has_event(w, "login"); }, 5000));
  auto failed = events_named(w, "e_login_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The 250 handed to the link server does not come through: the engine reports a refused login
  // under its own code 205.
  EXPECT_EQ(failed[0].number("ecode"), 205u);
  auto login = events_named(w, "login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].number("_r"), 0u);
  EXPECT_EQ(login[0].text("ip"), "");
  // The summary of a failed login names no link server, although one was reached and refused it.
  EXPECT_EQ(login[0].number("port"), 0u);

  w.link.set_login_mode(zelto_linkserver::LoginMode::kAccept);
  // The same engine logs in again, so a refused login must leave it usable.
  ASSERT_TRUE(w.login(c, "app1", "sam"));
  w.link.close_all();
  ASSERT_TRUE(run_until([&] { return has_event(w, "e_reconnected"); }, 5000));
  // The summary is an event separate from e_reconnected, so the arrival of one does not prove that
  // the other is there.
  ASSERT_TRUE(run_until([&] { return has_event(w, "reconnect"); }, 5000));
  auto rc = events_named(w, "e_reconnecting");
  // Not exactly one, since a batch that is sent again may repeat the event.
  ASSERT_GE(rc.size(), 1u);
  EXPECT_EQ(rc[0].number("n"), 1u);
  auto done = events_named(w, "e_reconnected");
  EXPECT_EQ(done[0].number("n"), 1u);
  auto summary = events_named(w, "reconnect");
  // 1 marks a restored session, and n is the number of attempts it took.
  EXPECT_EQ(summary[0].number("_r"), 1u);
  EXPECT_EQ(summary[0].number("n"), 1u);
  EXPECT_EQ(summary[0].text("ver"), "0.9.5.282");
  auto close = events_named(w, "ce_conn_close");
  ASSERT_GE(close.size(), 1u);
  EXPECT_TRUE(close[0].has("mconnID"));
}

namespace {

// The keys of an event's own map in a datagram (the batch header carries
// "_s", "_t", "vid", "account" and "uid").
std::set<std::string> own_keys(const ReportEvent& e) {
  // A set makes the comparison independent of the order of the keys in the datagram. Only the
  // event's own map is read, whereas text() and number() also find the values of the batch header.
  std::set<std::string> keys;
  for (const auto& kv : e.own.pairs) keys.insert(kv.first.bytes);
  return keys;
}

}  // namespace

// One session that goes through every session event, then the key set of each
// as the report server decoded it.
TEST(SessionReports, EveryEventCarriesExactlyItsKeys) {
  World w;
  auto& c = w.add_client();  // login time-out 400 ms
  w.link.set_login_mode(zelto_linkserver::LoginMode::kSilent);
  c->user_login("app1", "kay", "tk", 0, "dev-1");
  // A second PUserLogin means that the first went unanswered for 400 ms and was repeated, which
  // produces m_login_timeout. Switching to kAccept any earlier could let the first login succeed
  // and leave that event out.
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) == 2; }, 3000));
  w.link.set_login_mode(zelto_linkserver::LoginMode::kAccept);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }, 3000));
  ASSERT_TRUE(run_until([&] { return c->last_ping_ackedForTest(); }));
  c->user_ping();
  c->user_set_background(false);
  c->user_setNetworkStatus(true);
  c->user_dbg("k", "v");
  w.link.close_all();
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 3000));
  // Has to wait for onReconnected: the connection looked up for the account must be the restored
  // one, since the old one is closed.
  ASSERT_TRUE(w.link.kick(w.conn_of("kay")));
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }));
  ASSERT_TRUE(w.login(c, "app1", "kay"));
  c->user_logout();
  // Stopped only after the logout, so that the next login finds no server and yields ce_connfailed
  // and e_login_failed.
  w.stop_link();
  c->user_login("app1", "kay", "tk", 0, "dev-1");
  // The three terminal callbacks are the kick, the logout and this failed login.
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 3; }, 5000)) << c.cb.trace();
  ASSERT_TRUE(run_until([&] { return has_event(w, "e_login_failed"); }, 5000));

  // Every event carries these in its own map, so the table below lists only what comes on top;
  // u_ping, with an empty set, must still have all three.
  const std::set<std::string> common = {"_n", "lts", "nn"};
  const std::map<std::string, std::set<std::string>> own = {
      {"u_login", {"deviceID", "platform", "ver", "rnd"}},
      {"u_logout", {"rnd"}},
      {"m_send_logout", {"ip", "port", "rnd", "seq"}},
      {"m_send_login", {"ip", "port", "token", "deviceID", "rnd", "seq"}},
      {"m_login_timeout", {"ip", "port", "seq"}},
      {"m_recv_loginack", {"ip", "port", "seq"}},
      {"m_recv_loginres", {"ip", "port", "res", "seq"}},
      {"ce_connected", {"connID"}},
      {"ce_connfailed", {"connID"}},
      {"ce_conn_close", {"connID", "mconnID"}},
      {"e_login_success", {"fd", "_e", "ip", "port"}},
      {"e_login_failed", {"ecode", "_e"}},
      {"login", {"_e", "_r", "ip", "port", "platform", "ver"}},
      {"e_logout", {"ecode"}},
      {"e_reconnecting", {"n"}},
      {"reconnect", {"_r", "_e", "n", "platform", "ver"}},
      {"e_reconnected", {"n", "fd", "_e"}},
      {"m_recv_kick", {"ip", "port", "res"}},
      {"u_bg", {"bg"}},
      {"u_sn", {"valid"}},
      {"u_ping", {}},
      {"u_dbg", {"a", "b"}},
  };
  std::map<std::string, size_t> seen;
  // Each event of the engine has its own nn, so a number seen before marks a copy from a batch
  // that was sent again.
  std::set<uint64_t> nn_seen;
  for (const auto& e : w.report.events()) {
    const std::string name = e.text("_n");
    auto it = own.find(name);
    // Names outside the table are passed over before their nn is recorded, because the lookup is
    // tested first; a repeated event is checked and counted once.
    if (it == own.end() || !nn_seen.insert(e.number("nn")).second) continue;
    ++seen[name];
    std::set<std::string> want = common;
    want.insert(it->second.begin(), it->second.end());
    // Equality makes an extra key fail just like a missing one. For m_recv_kick the set must be
    // _n, ip, lts, nn, port and res, no more and no less. A new key in the engine's report
    // therefore needs an entry in the table.
    EXPECT_EQ(own_keys(e), want) << name;
    EXPECT_EQ(e.text("vid"), "app1") << name << ": from the batch header";
    EXPECT_EQ(e.text("account"), "kay") << name;
  }
  // Without this, an event that never arrived would pass unnoticed, as the loop above checks only
  // what it receives. Indexing a name that was never counted gives 0, so the failure names it.
  for (const auto& kv : own) EXPECT_GE(seen[kv.first], 1u) << kv.first << " never reported";

  // A few values that tell the events of this session apart.
  auto timeouts = events_named(w, "m_login_timeout");
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts[0].number("seq"), 0u) << "the unanswered first PUserLogin";
  EXPECT_EQ(timeouts[0].text("ip"), "127.0.0.1");
  auto kick = events_named(w, "m_recv_kick");
  ASSERT_FALSE(kick.empty());
  EXPECT_EQ(kick[0].number("res"), 200u);
  std::vector<uint64_t> logouts;
  for (const auto& e : events_named(w, "e_logout")) logouts.push_back(e.number("ecode"));
  // Deliberately not sorted: the order shows that the kick came before the logout. Repeats next to
  // each other are dropped, so 103, 103, 101 becomes 103, 101.
  logouts.erase(std::unique(logouts.begin(), logouts.end()), logouts.end());
  EXPECT_EQ(logouts, (std::vector<uint64_t>{103, 101}));
  auto failed = events_named(w, "e_login_failed");
  // This login found no link server and reports 201, unlike the 205 of a login that the server
  // refused.
  EXPECT_EQ(failed.back().number("ecode"), 201u);
}
