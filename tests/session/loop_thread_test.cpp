// Debug builds stop a call into the engine or its link connector from a
// thread other than the loop's, at the entry point. Each case dies in a child
// process of its own; release builds have no such check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "config/zelto_settings.h"
#include "link/conn_linkd.h"
#include "session/interface_linkd.h"
#include "testsupport/loop_harness.h"


namespace {

#ifndef NDEBUG

zelto::Settings loopback_settings() {
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.account_host = "127.0.0.1";
  s.report_host = "127.0.0.1";
  return s;
}

struct EntryCase {
  const char* name;
  std::function<void(InterfaceLinkD&, conn_linkd::Conn_LinkD&)> call;
};

void PrintTo(const EntryCase& k, std::ostream* os) { *os << k.name; }

class LoopThreadOnly : public ::testing::TestWithParam<EntryCase> {};

// Built on this thread, which then drives the loop; the call comes from another.
TEST_P(LoopThreadOnly, ACallFromAnotherThreadStopsAtTheEntryPoint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InterfaceLinkD engine(nullptr, loopback_settings());
        conn_linkd::Conn_LinkD conn(nullptr, nullptr, loopback_settings());
        zelto_test::run_for(5);
        std::thread([&] { GetParam().call(engine, conn); }).join();
      },
      "loop thread only");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LoopThreadOnly,
    ::testing::Values(
        EntryCase{"user_login",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) {
                    e.user_login("app", "me", "", 0, "d");
                  }},
        EntryCase{"user_ping", [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) { e.user_ping(); }},
        EntryCase{"user_channel_join",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) {
                    e.channels().user_channel_join("c");
                  }},
        EntryCase{"user_invite_user",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) {
                    e.invitations().user_invite_user("c", "bob", 5);
                  }},
        EntryCase{"user_send_app_msg",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) {
                    e.messaging().user_send_app_msg("m", "id");
                  }},
        EntryCase{"on_recv_data",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) { e.on_recv_data(""); }},
        EntryCase{"on_ConnLinkD_disconnected",
                  [](InterfaceLinkD& e, conn_linkd::Conn_LinkD&) {
                    e.on_ConnLinkD_disconnected(1);
                  }},
        EntryCase{"connect", [](InterfaceLinkD&, conn_linkd::Conn_LinkD& c) { c.connect(2); }},
        EntryCase{"send", [](InterfaceLinkD&, conn_linkd::Conn_LinkD& c) { c.send("frame"); }},
        EntryCase{"getUID",
                  [](InterfaceLinkD&, conn_linkd::Conn_LinkD& c) {
                    c.getUID("app", "me", 100, [](bool, uint32_t, std::string) {});
                  }}),
    [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

#endif  // NDEBUG

// Before the loop first runs, the thread that built the engine may drive it
// (tests and applications that log in before start do so).
TEST(LoopThreadOnlyBeforeStart, TheBuildingThreadMayCallBeforeTheLoopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zelto::Settings s = zelto::Settings::defaults();
        s.linkd_host = s.account_host = s.report_host = "127.0.0.1";
        InterfaceLinkD engine(nullptr, s);
        engine.user_ping();
        engine.channels().user_channel_join("c");
        engine.on_recv_data("");
        std::exit(engine.stateForTest() == InterfaceLinkD::kClosed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
