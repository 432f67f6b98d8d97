// Login and logout end to end: engine, link connector, link server, account
// service and report server on loopback.
#include <gtest/gtest.h>

#include <functional>

#include "mynetlib/event_loop.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
using zelto_linkserver::LoginMode;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::Client;
using zelto_test::World;
namespace {

// The index of the first log line containing needle, or -1.
int line_of(const LogCapture& log, const std::string& needle) {
  // Callers compare the positions of two lines, so the search takes the first match from the top.
  auto lines = log.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// When no login has arrived this returns a default packet, so a caller's field checks fail instead
// of reading from an empty list.
sdk::PUserLogin last_login(const World& w) {
  auto logins = w.link.received(sdk::PUserLogin::uri);
  sdk::PUserLogin p;
  if (!logins.empty()) logins.back().frame.decode(p);
  return p;
}

}  // namespace

TEST(SessionLogin, SucceedsWithResolvedUidAndPingsRightAfter) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "alice", ""));

  const uint32_t uid = w.uid_of("app1", "alice");
  ASSERT_EQ(c.cb.count("onLoginSuccess"), 1u);
  EXPECT_EQ(c.cb.last("onLoginSuccess")->n, (std::vector<uint32_t>{uid, 0}));
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);

  // The first PPlus is sent before the success callback is raised.
  int logined = line_of(log, "[if sta] go logined");
  int ping = line_of(log, "[if msg] send PPlus : [0.9.5.282] uid=" + std::to_string(uid) + " stamps=0");
  int cb = line_of(log, "[if evt] CB : onLoginSuccess " + std::to_string(uid) + " 0");
  ASSERT_GE(logined, 0);
  EXPECT_LT(logined, ping);
  EXPECT_LT(ping, cb);
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PPlus::uri) >= 1; }, 2000));

  // The server saw the resolved uid, the vid in place of the empty token and the version.
  sdk::PUserLogin p = last_login(w);
  EXPECT_EQ(p.account, "alice");
  EXPECT_EQ(p.token, "app1");
  EXPECT_EQ(p.uid, uid);
  EXPECT_EQ(p.deviceId, "dev-1");
  EXPECT_EQ(p.sdkVersion, 1000905282u);
  EXPECT_EQ(p.appid, 0u);
  EXPECT_EQ(p.authType, 0u);

  EXPECT_TRUE(log.contains("[if usr] user_login: [0.9.5.282 1000905282] vid=\"app1\" "
                           "account=\"alice\" token=\"[empty]\" uid=0 deviceID=\"dev-1\" "));
  EXPECT_TRUE(log.contains("[if msg] send PUserLogin : account=\"alice\" appid=0 authType=0 "
                           "deviceId=\"dev-1\" token=\"*\" uid=" +
                           std::to_string(uid) + " seqid=0"));
  EXPECT_TRUE(log.contains("[if msg] recv loginAck : res=200 uid=" + std::to_string(uid) +
                           " seq=0"));
  EXPECT_TRUE(log.contains("[if msg] recv loginRes : res=200 m_state=4"));
}

TEST(SessionLogin, TokenNeverReachesLogsOrReports) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  const std::string secret = "S3cr3t-t0ken-Q7";
  ASSERT_TRUE(w.login(c, "app1", "bob", secret));
  c->user_ping();
  // The logout makes e_logout the last event waited for, so the reports of the login and the ping
  // are covered as well.
  c->user_logout();
  // Wait until the report server has the events of the whole login.
  ASSERT_TRUE(run_until(
      [&] {
        for (const auto& e : w.report.events())
          if (e.text("_n") == "e_logout") return true;
        return false;
      },
      5000));

  // The server must have received the real token, otherwise its absence from logs and reports
  // would prove nothing.
  EXPECT_EQ(last_login(w).token, secret) << "the token does reach the server";
  EXPECT_EQ(log.count(secret), 0u);
  EXPECT_TRUE(log.contains("token=\"*\""));
  size_t send_login_events = 0;
  // The raw bytes of each datagram are searched too, so a token outside the decoded event fields
  // would also be found.
  for (const auto& d : w.report.datagrams())
    EXPECT_EQ(d.bytes.find(secret), std::string::npos) << "batch " << d.batch;
  for (const auto& e : w.report.events()) {
    if (e.text("_n") != "m_send_login") continue;
    ++send_login_events;
    EXPECT_EQ(e.text("token"), "*");
  }
  // Without this count the loop above would pass even if no m_send_login event had been reported.
  EXPECT_EQ(send_login_events, 1u);
}

TEST(SessionLogin, SecondLoginUsesCachedUidAndIgnoresUidArgument) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  const uint32_t uid = w.uid_of("app1", "carol");
  const size_t before = w.account.request_count();

  // A non-zero uid argument is logged as 0 and resolved all the same.
  c->user_login("app1", "carol", "t", 424242, "d");
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }));
  EXPECT_EQ(c.cb.last("onLoginSuccess")->n[0], uid);
  EXPECT_TRUE(log.contains("account=\"carol\" token=\"*\" uid=0 deviceID=\"d\" "));
  EXPECT_EQ(w.account.request_count(), before + 1);

  c->user_logout();
  ASSERT_EQ(c.cb.count("onLogout"), 1u);
  EXPECT_EQ(c.cb.last("onLogout")->n[0], 101u);

  log.clear();
  ASSERT_TRUE(w.login(c, "app1", "carol"));
  EXPECT_EQ(c.cb.last("onLoginSuccess")->n[0], uid);
  EXPECT_EQ(w.account.request_count(), before + 1) << "no second lookup";
  EXPECT_FALSE(log.contains("[if con] getUID "));
  EXPECT_EQ(c->uid_cacheForTest().entries().at("app1carol"), uid);
}

// One server result leads to two client codes, depending on whether the engine had logged in
// before. Result 202 gives onLoginFailed(204) on a first login and onLogout(105) on a relogin.
struct RefusalCase {
  uint16_t res;
  uint32_t first_login_code;
  uint32_t relogin_code;
};

// GoogleTest finds this overload by its name and uses it to show the parameter in failure
// messages.
void PrintTo(const RefusalCase& k, std::ostream* os) { *os << "res " << k.res; }

class SessionLoginRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SessionLoginRefused, OnFirstLogin) {
  World w;
  w.link.set_login_mode(LoginMode::kRefuse, GetParam().res);
  auto& c = w.add_client();
  EXPECT_FALSE(w.login(c, "app1", "dave"));
  run_for(100);
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(" + std::to_string(GetParam().first_login_code) + ")");
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kClosed);
}

TEST_P(SessionLoginRefused, OnRelogin) {
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "erin"));
  // The refusal is switched on only after the first login has succeeded, so it applies to the
  // relogin alone.
  w.link.set_login_mode(LoginMode::kRefuse, GetParam().res);
  w.link.close_all();  // the engine reconnects and logs in again
  // terminal() counts the callbacks that end a session, onLoginFailed and onLogout. The earlier
  // onLoginSuccess and onReconnecting do not add to it.
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }));
  run_for(100);
  EXPECT_EQ(c.cb.trace(), "onLoginSuccess(" + std::to_string(w.uid_of("app1", "erin")) +
                              ",0) onReconnecting(1) onLogout(" +
                              std::to_string(GetParam().relogin_code) + ")");
}

// Results 202, 203 and 250 each have their own pair of codes, while 500 and 201 share the pair 202
// and 100.
INSTANTIATE_TEST_SUITE_P(Results, SessionLoginRefused,
                         ::testing::Values(RefusalCase{202, 204, 105}, RefusalCase{203, 206, 107},
                                           RefusalCase{250, 205, 106}, RefusalCase{500, 202, 100},
                                           RefusalCase{201, 202, 100}),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) {
                           return "res" + std::to_string(i.param.res);
                         });

TEST(SessionLogin, LoginResultInCheckingOrConnectingChangesNothing) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  const std::string res200 = zelto_test::raw_frame(sdk::PUserLoginRes::uri, 200, "");

  // Checking: the account service never answers.
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  c->user_login("app1", "fay", "t", 0, "d");
  ASSERT_EQ(c->stateForTest(), InterfaceLinkD::kChecking);
  c->on_recv_data(res200);
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kChecking);
  EXPECT_TRUE(log.contains("[if msg] recv loginRes : res=200 m_state=2"));
  c->user_logout();
  ASSERT_EQ(c.cb.trace(), "onLoginFailed(203)");

  // Connecting: the second pass of the connector waits for its pacing.
  zelto::Settings s = w.settings();
  s.connect_pacing_ms = 1500;
  auto& d = w.add_client(s);
  w.account.set_fault(zelto_accountserver::Fault::kNone);
  ASSERT_TRUE(w.login(d, "app1", "gus"));
  d->user_logout();
  d.cb.clear();
  d->user_login("app1", "gus", "t", 0, "d");  // cached uid: straight to connecting
  ASSERT_EQ(d->stateForTest(), InterfaceLinkD::kConnecting);
  d->on_recv_data(res200);
  d->on_recv_data(zelto_test::raw_frame(sdk::PUserLoginRes::uri, 250, ""));
  EXPECT_EQ(d->stateForTest(), InterfaceLinkD::kConnecting);
  EXPECT_TRUE(log.contains("[if msg] recv loginRes : res=250 m_state=3"));
  EXPECT_TRUE(d.cb.events().empty());
  // The login then goes on as usual.
  ASSERT_TRUE(run_until([&] { return d.cb.count("onLoginSuccess") == 1; }, 5000));
  EXPECT_EQ(d.cb.trace(), "onLoginSuccess(" + std::to_string(w.uid_of("app1", "gus")) + ",0)");
}

TEST(SessionLogin, UnansweredLoginRetriesOnNewConnectionWithoutCallback) {
  World w;
  LogCapture log;
  w.link.set_login_mode(LoginMode::kSilent);
  auto& c = w.add_client();  // login time-out 400 ms
  c->user_login("app1", "hal", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) >= 4; }, 5000));
  EXPECT_TRUE(c.cb.events().empty()) << c.cb.trace();
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kConnected);
  EXPECT_GE(log.count("[if msg] time out to login, reconnect"), 3u);

  // Every retry comes on a connection of its own, one login time-out apart.
  auto logins = w.link.received(sdk::PUserLogin::uri);
  for (size_t i = 1; i < logins.size(); ++i) {
    EXPECT_NE(logins[i].conn, logins[i - 1].conn);
    EXPECT_GE(logins[i].at_ms - logins[i - 1].at_ms, 390u);
    sdk::PUserLogin a, b;
    logins[i - 1].frame.decode(a);
    logins[i].frame.decode(b);
    EXPECT_EQ(b.seqid, a.seqid + 1);
  }
}

TEST(SessionLogin, FailingLookupsGiveUpAfterElevenRequests) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.account_retry_delay_ms = 60;
  auto& c = w.add_client(s);
  // Every lookup fails at once, so the time taken comes mainly from the pauses between the
  // attempts.
  w.account.set_fault(zelto_accountserver::Fault::kCloseAtOnce);
  const auto start = mynet::now_ms();
  c->user_login("app1", "ivy", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }, 5000));
  const auto took = mynet::now_ms() - start;
  // 300 ms is five retry pauses of 60 ms, enough for a twelfth request to appear if the engine had
  // not given up.
  run_for(300);
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(201)");
  // Eleven connections are the first request and ten retries.
  EXPECT_EQ(w.account.connection_count(), 11u);
  EXPECT_EQ(log.count("[if con] getUID app1 ivy sid=1"), 11u);
  EXPECT_EQ(log.count("[if con] getUID result 0 0 app1 ivy"), 11u);
  // Ten pauses of 60 ms make at least 600 ms.
  EXPECT_GE(took, 10u * 60u) << "a pause before each retry";
}

TEST(SessionLogin, SlowLookupHitsTheAccountCheck) {
  World w;
  zelto::Settings s = w.settings();
  // The account check is much shorter than the lookup time-out, so it is the check that ends the
  // attempt while the first lookup is still open.
  s.account_check_ms = 500;
  s.account_lookup_timeout_ms = 5000;
  auto& c = w.add_client(s);
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  const auto start = mynet::now_ms();
  c->user_login("app1", "jay", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }, 3000));
  EXPECT_GE(mynet::now_ms() - start, 490u);
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(201)");
  // A single connection shows that no lookup was retried before the check fired.
  EXPECT_EQ(w.account.connection_count(), 1u);
}

TEST(SessionLogin, LogoutInCheckingAndAfterLogin) {
  World w;
  auto& c = w.add_client();
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  c->user_login("app1", "kim", "t", 0, "d");
  c->user_logout();
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(203)");
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kClosed);

  w.account.set_fault(zelto_accountserver::Fault::kNone);
  c.cb.clear();
  ASSERT_TRUE(w.login(c, "app1", "kim"));
  const size_t open = w.link.open_connections();
  ASSERT_GE(open, 1u);
  c->user_logout();
  EXPECT_EQ(c.cb.last("onLogout")->n[0], 101u);
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogout::uri) == 1; }));
  sdk::PUserLogout p;
  w.link.received(sdk::PUserLogout::uri).back().frame.decode(p);
  EXPECT_EQ(p.uid, w.uid_of("app1", "kim"));
  // A second logout does nothing.
  c->user_logout();
  run_for(100);
  EXPECT_EQ(c.cb.terminal(), 1u);
}

// A login during a session ends that session as a logout would, with its
// callbacks, and the new login then ends in exactly one outcome.
struct SecondLoginCase {
  const char* name;
  uint32_t old_state;      // where the first login stands when the second comes
  const char* old_ending;  // the callbacks that end the old session
};

void PrintTo(const SecondLoginCase& k, std::ostream* os) { *os << k.name; }

class SessionSecondLogin : public ::testing::TestWithParam<SecondLoginCase> {};

TEST_P(SessionSecondLogin, EndsTheOldSessionThenLogsIn) {
  const SecondLoginCase& k = GetParam();
  World w;
  LogCapture log;
  auto& c = w.add_client();
  if (k.old_state == InterfaceLinkD::kLogined) {
    ASSERT_TRUE(w.login(c, "app1", "lou"));
  } else if (k.old_state == InterfaceLinkD::kConnected) {
    w.link.set_login_mode(LoginMode::kSilent);
    c->user_login("app1", "lou", "t", 0, "d");
    ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) >= 1; }));
    w.link.set_login_mode(LoginMode::kAccept);
  } else {
    w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
    c->user_login("app1", "lou", "t", 0, "d");
    w.account.set_fault(zelto_accountserver::Fault::kNone);
  }
  ASSERT_EQ(c->stateForTest(), k.old_state);
  c.cb.clear();

  c->user_login("app1", "lou", "t", 0, "d");
  EXPECT_TRUE(log.contains("[if usr] close old connection state=" + std::to_string(k.old_state)));
  EXPECT_EQ(c.cb.trace(), k.old_ending);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }, 5000)) << c.cb.trace();
  run_for(300);  // no second outcome trails the first
  EXPECT_EQ(c.cb.trace(), std::string(k.old_ending) + " onLoginSuccess(" +
                              std::to_string(w.uid_of("app1", "lou")) + ",0)");
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  // The old server session heard the logout; the new one is logged in.
  if (k.old_state != InterfaceLinkD::kChecking) {
    EXPECT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogout::uri) == 1; }));
  }
  c->user_logout();
  EXPECT_EQ(c.cb.last("onLogout")->n[0], 101u);
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionSecondLogin,
    ::testing::Values(
        SecondLoginCase{"LoggedIn", InterfaceLinkD::kLogined, "onLogout(101)"},
        SecondLoginCase{"WaitingForTheLoginAnswer", InterfaceLinkD::kConnected,
                        "onLoginFailed(203)"},
        SecondLoginCase{"ResolvingTheAccount", InterfaceLinkD::kChecking, "onLoginFailed(203)"}),
    [](const ::testing::TestParamInfo<SecondLoginCase>& i) { return i.param.name; });

TEST(SessionLogin, ALoginAfterASecondLoginFailsEndsInOneOutcome) {
  // The second login is refused by the server: one onLoginFailed for it.
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "lou"));
  c.cb.clear();
  w.link.set_login_mode(LoginMode::kRefuse, 250);
  c->user_login("app1", "lou", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 2; }, 5000)) << c.cb.trace();
  run_for(300);
  EXPECT_EQ(c.cb.trace(), "onLogout(101) onLoginFailed(205)");
}

// One answer per PUserLogin.
TEST(SessionLogin, RepeatedLoginAnswersAreIgnored) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "max"));
  const uint32_t login_seq = last_login(w).seqid;
  sdk::PUserLoginRes again;
  again.seq = login_seq;
  for (int i = 0; i < 50; ++i) w.link.send_packet(w.conn_of("max"), sdk::PUserLoginRes::uri, again);
  sdk::PUserLoginRes refusal;
  refusal.seq = login_seq;
  w.link.send_packet(w.conn_of("max"), sdk::PUserLoginRes::uri, refusal, 250);
  ASSERT_TRUE(run_until([&] { return log.count("the login is answered already, ignored") == 51; }))
      << log.count("the login is answered already, ignored");
  run_for(100);
  EXPECT_EQ(c.cb.trace(), "onLoginSuccess(" + std::to_string(w.uid_of("app1", "max")) + ",0)");
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  EXPECT_TRUE(log.contains("[if msg] loginRes seq=" + std::to_string(login_seq) +
                           ": the login is answered already, ignored"));
}

TEST(SessionLogin, ALoginAnswerWithAnotherSeqIsIgnored) {
  World w;
  LogCapture log;
  w.link.set_login_mode(LoginMode::kSilent);
  zelto::Settings s = w.settings();
  s.login_timeout_ms = 3000;  // one PUserLogin in this test
  auto& c = w.add_client(s);
  c->user_login("app1", "ned", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) == 1; }));
  ASSERT_TRUE(run_until([&] { return w.conn_of("ned") != 0; }));
  const uint32_t login_seq = last_login(w).seqid;
  sdk::PUserLoginRes wrong;
  wrong.seq = login_seq + 1;
  w.link.send_packet(w.conn_of("ned"), sdk::PUserLoginRes::uri, wrong);
  ASSERT_TRUE(run_until([&] { return log.contains("is not the login's seq"); }));
  EXPECT_TRUE(log.contains("[if msg] loginRes seq=" + std::to_string(login_seq + 1) +
                           " is not the login's seq=" + std::to_string(login_seq) + ", ignored"));
  EXPECT_TRUE(c.cb.events().empty()) << c.cb.trace();
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kConnected);
  EXPECT_FALSE(c->login_answeredForTest());

  sdk::PUserLoginRes right;
  right.seq = login_seq;
  w.link.send_packet(w.conn_of("ned"), sdk::PUserLoginRes::uri, right);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }));
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
}

TEST(SessionLogin, SequenceNumbersAreNeverReset) {
  World w;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "max"));
  c->user_logout();
  ASSERT_TRUE(w.login(c, "app1", "max"));
  auto logins = w.link.received(sdk::PUserLogin::uri);
  ASSERT_EQ(logins.size(), 2u);
  sdk::PUserLogin a, b;
  logins[0].frame.decode(a);
  logins[1].frame.decode(b);
  // One counter serves logins and logouts: the first login takes 0, the logout 1 and the second
  // login 2.
  EXPECT_EQ(a.seqid, 0u);
  EXPECT_EQ(b.seqid, 2u) << "the logout took 1";
}

TEST(SessionLogin, ThroughTheApiObject) {
  World w;
  zelto_test::Recorder rec;
  // Like the process-wide object, the API object is not destroyed; its engine is.
  static zelto_sdk::ZeltoAPI* api = nullptr;
  // The static pointer keeps the object reachable after the test returns, although it is never
  // deleted.
  api = new zelto_sdk::ZeltoAPI(w.settings());
  api->callbackSet(&rec);
  // The uid argument 99 has no effect, and the callback reports the uid from the account service.
  api->login("app1", "api-user", "", 99, "d");
  ASSERT_TRUE(run_until([&] { return rec.count("onLoginSuccess") == 1; }));
  EXPECT_EQ(rec.last("onLoginSuccess")->n[0], w.uid_of("app1", "api-user"));
  api->setBackground(1);
  api->ping();
  api->logout();
  ASSERT_TRUE(run_until([&] { return rec.terminal() == 1; }));
  EXPECT_EQ(rec.trace(), "onLoginSuccess(" + std::to_string(w.uid_of("app1", "api-user")) +
                             ",0) onLogout(101)");
  // The log callback is removed and the engine deleted while the recorder and the World still
  // exist, since both are locals that go away when the test returns.
  zelto_sdk::set_log_callback(nullptr);
  delete api->engine();
}

// The link's connect race runs while the account is looked up: PUserLogin
// goes out on that same link once the uid is known, and nothing before it.
TEST(SessionLogin, TheLinkIsConnectedDuringTheAccountLookup) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.account_lookup_timeout_ms = 300;  // the first lookup goes unanswered, a retry is answered
  s.account_retry_delay_ms = 10;
  auto& c = w.add_client(s);
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  c->user_login("app1", "ola", "t", 0, "d");
  ASSERT_TRUE(run_until([&] { return w.link.open_connections() == 1; }));
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kChecking);
  const auto conn = w.link.connection_ids().front();
  // Asked while the lookup runs: dropped as before, not sent ahead of PUserLogin.
  c->user_ping();
  run_for(100);
  EXPECT_TRUE(w.link.received().empty());
  EXPECT_TRUE(log.contains("[if sta] link up, the account lookup goes on"));
  w.account.set_fault(zelto_accountserver::Fault::kNone);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onLoginSuccess") == 1; }, 3000)) << c.cb.trace();
  auto frames = w.link.received();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().frame.uri, sdk::PUserLogin::uri);
  for (const auto& f : frames) EXPECT_EQ(f.conn, conn) << "one connection for the whole login";
  EXPECT_EQ(c.cb.terminal(), 0u);
}

// Each way a login can fail while its link is raced during the lookup ends in
// exactly one outcome, and the raced link does not outlive the attempt.
TEST(SessionLogin, FailuresDuringTheOverlappedLookupEndInOneOutcome) {
  struct Case {
    const char* name;
    std::function<void(World&, Client&)> act;  // with the lookup unanswered
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"logout", [](World&, Client& c) { c->user_logout(); }, "onLoginFailed(203)"},
      {"account check", [](World&, Client&) {}, "onLoginFailed(201)"},
      {"no link server", [](World& w, Client&) { w.stop_link(); }, "onLoginFailed(201)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    zelto::Settings s = w.settings();
    s.account_check_ms = 600;
    s.account_lookup_timeout_ms = 5000;
    if (std::string(k.name) == "no link server") w.stop_link();
    auto& c = w.add_client(s);
    w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
    c->user_login("app1", "pia", "t", 0, "d");
    if (std::string(k.name) != "no link server") {
      ASSERT_TRUE(run_until([&] { return w.link.open_connections() == 1; }));
    }
    k.act(w, c);
    ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }, 3000)) << c.cb.trace();
    run_for(800);  // past the account check: no second outcome
    EXPECT_EQ(c.cb.trace(), k.outcome);
    EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kClosed);
    EXPECT_EQ(w.link.open_connections(), 0u);
    EXPECT_TRUE(w.link.received().empty());
  }
}

// The engine's lines of a first login of account in app1 (device "dev-1")
// through the login acknowledgement; u is the uid the account service gives.
// The link's connect race runs during the account lookup; link_first: its
// link came up before the lookup ended (else the lookup ended first).
static std::vector<std::string> first_login_lines(const std::string& account, const std::string& shown,
                                                  const std::string& u, bool link_first) {
  std::vector<std::string> lines = {
      "[if usr] user_login: [0.9.5.282 1000905282] vid=\"app1\" account=\"" + account +
          "\" token=\"" + shown + "\" uid=0 deviceID=\"dev-1\" ",
      "[if sta] go checking",
      "[if con] getUID app1 " + account + " sid=1",
      "[if sta] connect while the account is looked up",
  };
  const std::vector<std::string> link_up = {
      "[if evt] on_ConnLinkD_connected m_state=2 connID=2",
      "[if sta] link up, the account lookup goes on",
      "[if con] getUID result 1 " + u + " app1 " + account,
      "[if sta] go connecting",
  };
  const std::vector<std::string> lookup_done = {
      "[if con] getUID result 1 " + u + " app1 " + account,
      "[if sta] go connecting",
      "[if evt] on_ConnLinkD_connected m_state=3 connID=2",
  };
  const auto& middle = link_first ? link_up : lookup_done;
  lines.insert(lines.end(), middle.begin(), middle.end());
  const std::vector<std::string> rest = {
      "[if sta] go connected",
      "[if msg] send PUserLogin : account=\"" + account + "\" appid=0 authType=0 " +
          "deviceId=\"dev-1\" token=\"*\" uid=" + u + " seqid=0",
      "[if msg] recv loginAck : res=200 uid=" + u + " seq=0",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// The engine's own lines of whole login attempts, in order.
TEST(SessionLogin, LogLinesOfALoginAndALogout) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "gia", ""));
  c->user_logout();
  run_for(100);
  const std::string u = std::to_string(w.uid_of("app1", "gia"));
  std::vector<std::string> expected =
      first_login_lines("gia", "[empty]", u, log.contains("link up, the account lookup goes on"));
  const std::vector<std::string> rest = {
      "[if msg] recv loginRes : res=200 m_state=4",
      "[if sta] go logined",
      "[if msg] send PPlus : [0.9.5.282] uid=" + u + " stamps=0",
      "[if evt] CB : onLoginSuccess " + u + " 0",
      "[if usr] user_logout",
      "[if msg] send PUserLogout : uid=" + u + " seqid=1",
      "[if sta] go closing ecode_logout=101 ecode_login=203",
      // The link's own close comes back at once with the number just made stale.
      "[if evt] on_ConnLinkD_disconnected m_state=1 connID=2 m_connID=3 ecode=101 "
      "reconnecting_n=0",
      "[if evt] ignored",
      "[if sta] go closed",
      "[if evt] CB : onLogout e=101",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(zelto_test::engine_lines(log, {"recv ping"}), expected);
}

TEST(SessionLogin, LogLinesOfARefusedLogin) {
  World w;
  LogCapture log;
  w.link.set_login_mode(LoginMode::kRefuse, 202);
  auto& c = w.add_client();
  EXPECT_FALSE(w.login(c, "app1", "hugo"));
  run_for(100);
  const std::string u = std::to_string(w.uid_of("app1", "hugo"));
  std::vector<std::string> expected =
      first_login_lines("hugo", "*", u, log.contains("link up, the account lookup goes on"));
  const std::vector<std::string> rest = {
      "[if msg] recv loginRes : res=202 m_state=4",
      "[if sta] go closing ecode_logout=0 ecode_login=204",
      "[if evt] on_ConnLinkD_disconnected m_state=1 connID=2 m_connID=3 ecode=204 "
      "reconnecting_n=0",
      "[if evt] ignored",
      "[if sta] go closed",
      "[if evt] CB : onLoginFailed e=204",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(zelto_test::engine_lines(log), expected);
}

// An account some received packet named with uid 0: no lookup is started and
// the account check ends the attempt.
TEST(SessionLogin, UidBeingResolvedWaitsForTheAccountCheck) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.account_check_ms = 300;
  auto& c = w.add_client(s);
  c->mutable_uid_cacheForTest().put("app1ida", 0);
  const auto start = mynet::now_ms();
  c->user_login("app1", "ida", "t", 0, "d");
  EXPECT_TRUE(log.contains("[if con] uid is resolving app1 ida"));
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kChecking);
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() == 1; }, 3000));
  EXPECT_GE(mynet::now_ms() - start, 290u);
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(201)");
  EXPECT_EQ(w.account.connection_count(), 0u);
  EXPECT_FALSE(log.contains("[if con] getUID "));
}

// The send path drops a packet while the connection number is 0 (it wraps
// after 2^32 attempts); the ping still counts as sent.
TEST(SessionLogin, SendPathDropsPacketsOfConnectionNumberZero) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app1", "jo"));
  ASSERT_TRUE(run_until([&] { return c->last_ping_ackedForTest(); }));
  const size_t pings = w.link.count(sdk::PPlus::uri);
  const uint32_t id = c->connIDForTest();
  c->set_connIDForTest(0);
  c->user_ping();
  EXPECT_TRUE(log.contains("[if msg] sendMsg drop connID=0"));
  EXPECT_FALSE(c->last_ping_ackedForTest());
  c->set_connIDForTest(id);
  run_for(100);
  EXPECT_EQ(w.link.count(sdk::PPlus::uri), pings);
}

// Failed lookups of an attempt that has ended (logout while checking) are not
// retried: no more requests, no second callback.
TEST(SessionLogin, LogoutWhileLookupsFailStopsTheRetries) {
  World w;
  auto& c = w.add_client();  // 30 ms between lookups
  w.account.set_fault(zelto_accountserver::Fault::kCloseAtOnce);
  c->user_login("app1", "kai", "t", 0, "d");
  // Waiting for a second connection proves that the retries are running before the logout stops
  // them.
  ASSERT_TRUE(run_until([&] { return w.account.connection_count() >= 2; }));
  c->user_logout();
  // The count is taken after the logout, so connections from earlier retries are not held against
  // it.
  const size_t at_logout = w.account.connection_count();
  // 600 ms is twenty of the 30 ms pauses, so retries that went on would go far past the one extra
  // connection allowed.
  run_for(600);
  EXPECT_LE(w.account.connection_count(), at_logout + 1) << "one may have been on its way";
  EXPECT_EQ(c.cb.trace(), "onLoginFailed(203)");
}
