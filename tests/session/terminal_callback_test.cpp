// Every login attempt ends in exactly one terminal callback: onLoginFailed,
// or, after onLoginSuccess, exactly one onLogout. Checked across faults in
// every state, with time left afterwards for late time-outs and events.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
using zelto_accountserver::Fault;
using zelto_linkserver::LoginMode;
using zelto_test::Client;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;
namespace {

using Step = std::function<void(World&, Client&)>;

// Stands in for a step a case doesn't need, so the test can call before and after unconditionally;
// calling an empty std::function would throw.
void nothing(World&, Client&) {}

// Runs the loop until login is done. The ASSERT macros need a void function, and a failure returns
// from this helper only, not from the step that called it.
void wait_logined(World& w, Client& c) {
  (void)w;
  ASSERT_TRUE(run_until([&] { return c->stateForTest() == InterfaceLinkD::kLogined; }));
}

// Waits for the server to have the login packet, then requires the state to be still kConnected.
// That holds only while no answer arrives, so the cases using it set LoginMode::kSilent first.
void wait_connected(World& w, Client& c) {
  ASSERT_TRUE(run_until([&] { return w.link.count(sdk::PUserLogin::uri) >= 1; }));
  ASSERT_EQ(c->stateForTest(), InterfaceLinkD::kConnected);
}

struct FaultCase {
  const char* name;
  Step before;  // before login
  Step after;   // right after user_login
  // Also fixes the count of onLoginSuccess: exactly one if true, none if false.
  bool succeeds_first;
  const char* terminal;  // "onLoginFailed" or "onLogout"
  // Compared with the first number of the last callback. It is the client's code, not the
  // server's: a refusal with 202 is expected as 204.
  uint32_t code;
};

const FaultCase kCases[] = {
    {"RefusedFirstLogin", [](World& w, Client&) { w.link.set_login_mode(LoginMode::kRefuse, 202); },
     nothing, false, "onLoginFailed", 204},
    {"RefusedRelogin", nothing,
     [](World& w, Client& c) {
       wait_logined(w, c);
       // Set before the links are closed, so that the login which follows the reconnect meets the
       // refusal.
       w.link.set_login_mode(LoginMode::kRefuse, 250);
       w.link.close_all();
     },
     true, "onLogout", 106},
    {"Kick", nothing,
     [](World& w, Client& c) {
       wait_logined(w, c);
       w.link.kick(w.conn_of("zed"));
     },
     true, "onLogout", 103},
    {"KickWhileConnected", [](World& w, Client&) { w.link.set_login_mode(LoginMode::kSilent); },
     [](World& w, Client& c) {
       wait_connected(w, c);
       w.link.kick(w.conn_of("zed"));
     },
     false, "onLoginFailed", 201},
    {"ShortFrame", nothing,
     [](World& w, Client& c) {
       wait_logined(w, c);
       // The length is given because the literal holds NUL bytes; without it the string would end
       // after the first byte.
       w.link.inject(w.conn_of("zed"), std::string("\x07\0\0\0\0\0\0", 7));
     },
     true, "onLogout", 104},
    {"ShortFrameWhileConnected",
     [](World& w, Client&) { w.link.set_login_mode(LoginMode::kSilent); },
     [](World& w, Client& c) {
       wait_connected(w, c);
       w.link.inject(w.conn_of("zed"), std::string("\x07\0\0\0\0\0\0", 7));
     },
     false, "onLoginFailed", 201},
    {"ReconnectGivenUp", nothing,
     [](World& w, Client& c) {
       wait_logined(w, c);
       // With no server to return to, reconnecting lasts until the test's 800 ms window runs out.
       w.stop_link();
     },
     true, "onLogout", 102},
    {"LogoutLogined", nothing,
     [](World& w, Client& c) {
       wait_logined(w, c);
       c->user_logout();
     },
     true, "onLogout", 101},
    {"LogoutChecking", [](World& w, Client&) { w.account.set_fault(Fault::kCloseAtOnce); },
     [](World& w, Client& c) {
       // After the first failed lookup; the retries must stop with the attempt.
       ASSERT_TRUE(run_until([&] { return w.account.connection_count() >= 1; }));
       run_for(10);
       c->user_logout();
     },
     false, "onLoginFailed", 203},
    {"LogoutConnecting",
     [](World& w, Client& c) {
       // The two literals join into the key "app1zed". With the uid already cached, user_login
       // needs no lookup and is in kConnecting by the time it returns.
       c->mutable_uid_cacheForTest().put(
           "app1"
           "zed",
           w.uid_of("app1", "zed"));
     },
     [](World&, Client& c) {
       // Checked without running the loop, which could move the state on.
       ASSERT_EQ(c->stateForTest(), InterfaceLinkD::kConnecting);
       c->user_logout();
     },
     false, "onLoginFailed", 203},
    {"LogoutConnected", [](World& w, Client&) { w.link.set_login_mode(LoginMode::kSilent); },
     [](World& w, Client& c) {
       wait_connected(w, c);
       c->user_logout();
     },
     false, "onLoginFailed", 203},
    {"LookupsFail", [](World& w, Client&) { w.account.set_fault(Fault::kCloseAtOnce); }, nothing,
     false, "onLoginFailed", 201},
    {"LookupTooSlow", [](World& w, Client&) { w.account.set_fault(Fault::kNeverAnswer); }, nothing,
     false, "onLoginFailed", 201},
    {"UidBeingResolvedElsewhere",
     [](World&, Client& c) {
       // Same key as in LogoutConnecting, but with 0 in place of a real uid, so the attempt has
       // nothing to connect with and must end by itself.
       c->mutable_uid_cacheForTest().put(
           "app1"
           "zed",
           0);
     },
     nothing, false, "onLoginFailed", 201},
    {"NoLinkServer", [](World& w, Client&) { w.stop_link(); }, nothing, false, "onLoginFailed",
     201},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FaultCase.
void PrintTo(const FaultCase& k, std::ostream* os) { *os << k.name; }

class SessionTerminalCallback : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

TEST_P(SessionTerminalCallback, ExactlyOnePerLoginAttempt) {
  const FaultCase& k = GetParam();
  World w;
  zelto::Settings s = w.settings();
  // A lookup may take 300 ms of the 800 ms check, so one that times out leaves room for another
  // before the attempt ends.
  s.account_check_ms = 800;
  s.account_lookup_timeout_ms = 300;
  s.reconnect_window_ms = 800;
  auto& c = w.add_client(s);
  k.before(w, c);
  c->user_login("app1", "zed", "t", 0, "d");
  k.after(w, c);
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() >= 1; }, 8000)) << c.cb.trace();
  run_for(1200);  // longer than every time-out of the attempt

  EXPECT_EQ(c.cb.terminal(), 1u) << c.cb.trace();
  EXPECT_EQ(c.cb.count("onLoginSuccess"), k.succeeds_first ? 1u : 0u) << c.cb.trace();
  // Being the last event after the extra wait, it also shows that nothing followed the terminal
  // callback.
  const zelto_test::CbEvent& last = c.cb.events().back();
  EXPECT_EQ(last.name, k.terminal) << c.cb.trace();
  ASSERT_FALSE(last.n.empty());
  EXPECT_EQ(last.n[0], k.code) << c.cb.trace();
  if (k.succeeds_first) {
    EXPECT_EQ(c.cb.events().front().name, "onLoginSuccess");
  }
  EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kClosed);

  // The engine is ready for the next attempt (where the servers still serve).
  const std::string name = k.name;
  // Two of these have stopped the link server; the third still has the 0 in its uid cache.
  if (name == "ReconnectGivenUp" || name == "NoLinkServer" || name == "UidBeingResolvedElsewhere")
    return;
  w.link.set_login_mode(LoginMode::kAccept);
  w.account.set_fault(Fault::kNone);
  // Drops the first attempt's events, so the terminal count below covers the new login only.
  c.cb.clear();
  ASSERT_TRUE(w.login(c, "app1", "zed")) << c.cb.trace();
  EXPECT_EQ(c.cb.terminal(), 0u);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SessionTerminalCallback, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });
