// The engine's answer to each link event in each state, for the current
// connection number and for a stale one. The engine is put into the state
// directly; its connector is real and aimed at the world's link server.
#include <gtest/gtest.h>

#include <string>

#include "mynetlib/event_loop.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


using zelto_test::LogCapture;
using zelto_test::World;
namespace {

enum class Ev { kConnected, kConnectFailed, kDisconnected };

const char* ev_name(Ev e) {
  switch (e) {
    case Ev::kConnected: return "connected";
    case Ev::kConnectFailed: return "connectFailed";
    case Ev::kDisconnected: return "disconnected";
  }
  return "?";
}

void fire(InterfaceLinkD& e, Ev ev, uint32_t connID) {
  switch (ev) {
    case Ev::kConnected: e.on_ConnLinkD_connected(connID); break;
    case Ev::kConnectFailed: e.on_ConnLinkD_connectFailed(connID); break;
    case Ev::kDisconnected: e.on_ConnLinkD_disconnected(connID); break;
  }
}

struct LinkEventCase {
  uint32_t state;
  Ev ev;
  uint32_t state_after;
  const char* trace;       // callbacks raised
  uint32_t connid_step;    // how much m_connID grows
  bool closes_old;         // disconnect() of the number the event carried
  const char* line;        // an engine line that must follow, or ""
};

void PrintTo(const LinkEventCase& k, std::ostream* os) {
  *os << "state " << k.state << " " << ev_name(k.ev);
}

using S = InterfaceLinkD::State;

const LinkEventCase kCases[] = {
    {S::kClosed, Ev::kConnected, S::kClosed, "", 1, true, ""},
    {S::kClosed, Ev::kConnectFailed, S::kClosed, "", 0, false, ""},
    {S::kClosed, Ev::kDisconnected, S::kClosed, "", 0, false, ""},
    {S::kChecking, Ev::kConnected, S::kClosed, "onLoginFailed(201)", 1, true,
     "[if sta] go closing ecode_logout=0 ecode_login=0"},
    // Straight to closed: no "go closing", the number stays.
    {S::kChecking, Ev::kConnectFailed, S::kClosed, "onLoginFailed(201)", 0, false,
     "[if sta] go closed"},
    {S::kChecking, Ev::kDisconnected, S::kClosed, "onLoginFailed(201)", 0, false,
     "[if sta] go closed"},
    {S::kConnecting, Ev::kConnected, S::kConnected, "", 0, false, "[if sta] go connected"},
    {S::kConnecting, Ev::kConnectFailed, S::kClosed, "onLoginFailed(201)", 1, true,
     "[if sta] go closing ecode_logout=0 ecode_login=0"},
    {S::kConnecting, Ev::kDisconnected, S::kConnecting, "", 0, false, ""},
    {S::kConnected, Ev::kConnected, S::kConnected, "", 0, false, "[if msg] send PUserLogin : "},
    {S::kConnected, Ev::kConnectFailed, S::kConnected, "", 1, false, ""},
    {S::kConnected, Ev::kDisconnected, S::kConnected, "", 1, false, ""},
    {S::kLogined, Ev::kConnected, S::kLogined, "", 0, false, "[if sta] go reconnected"},
    {S::kLogined, Ev::kDisconnected, S::kLogined, "onReconnecting(1)", 1, false,
     "[if evt] reconnecting m_reconnecting_n = 1"},
    // A failed attempt with no loss on record (the one a ping time-out opens)
    // measures the window from time 0: it has run out.
    {S::kLogined, Ev::kConnectFailed, S::kClosed, "onLogout(102)", 1, true,
     "[if sta] go closing ecode_logout=0 ecode_login=0"},
};

// An engine put into the case's state, and the log from then on.
class SessionLinkEvents : public ::testing::TestWithParam<LinkEventCase> {
 protected:
  void SetUp() override {
    c = &w.add_client();
    if (GetParam().state == S::kLogined)
      (*c)->force_loginedForTest("app1", "lee", 77);
    else
      (*c)->force_stateForTest(GetParam().state);
    id = (*c)->connIDForTest();
    log.clear();
  }
  World w;
  LogCapture log;
  zelto_test::Client* c = nullptr;
  uint32_t id = 0;  // the current number before the event
};

}  // namespace

TEST_P(SessionLinkEvents, CurrentNumber) {
  const LinkEventCase& k = GetParam();
  auto& c = *this->c;
  ASSERT_GT(mynet::now_ms(), uint64_t{w.settings().reconnect_window_ms});

  fire(*c, k.ev, id);

  EXPECT_EQ(c->stateForTest(), k.state_after);
  EXPECT_EQ(c.cb.trace(), k.trace);
  EXPECT_EQ(c->connIDForTest(), id + k.connid_step);
  EXPECT_EQ(log.contains("[ conn ] " + std::to_string(id) + " DO disconnect."), k.closes_old);
  if (*k.line) {
    EXPECT_TRUE(log.contains(k.line)) << k.line;
  }
  EXPECT_FALSE(log.contains("[if evt] ignored"));
  if (k.state == S::kLogined && k.ev == Ev::kDisconnected) {
    EXPECT_NE(c->disconnected_msForTest(), 0u) << "the loss starts the episode";
  }
}

TEST_P(SessionLinkEvents, StaleNumberChangesNothing) {
  const LinkEventCase& k = GetParam();
  auto& c = *this->c;
  const uint32_t stale = id + 5;

  fire(*c, k.ev, stale);

  EXPECT_EQ(c->stateForTest(), k.state);
  EXPECT_EQ(c.cb.trace(), "");
  EXPECT_EQ(c->connIDForTest(), id);
  EXPECT_TRUE(log.contains("[if evt] ignored"));
  // A stale connection that came up is closed.
  EXPECT_EQ(log.contains("[ conn ] " + std::to_string(stale) + " DO disconnect."),
            k.ev == Ev::kConnected);
}

namespace {
std::string case_name(const ::testing::TestParamInfo<LinkEventCase>& i) {
  static const char* const names[] = {"Closed",     "Closing",   "Checking",
                                      "Connecting", "Connected", "Logined"};
  return std::string(names[i.param.state]) + "_" + ev_name(i.param.ev);
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Table, SessionLinkEvents, ::testing::ValuesIn(kCases), case_name);
