// zelto-devserver on IPv6: listen arguments with IPv6 literals, and the
// three services on [::1] serving a real session engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/zelto_settings.h"
#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"

namespace ds = zelto_devserver;

namespace {

// Checks how IPv6 listen addresses are parsed and printed, then takes one client session through
// login, message, report and logout over ::1. Server and client engine run in this process and
// share the loop that the waits turn, so nothing moves between waits. Log lines and callbacks are
// collected as strings, and the waits look for them there. The server has to start first, because
// the client's settings need the ports it was given.
struct Row {
  const char* text;
  bool ok;
  const char* result;  // the endpoint afterwards, starting from 10.0.0.1:7
};

// A port after an IPv6 address needs the brackets: "::1:80" is an address.
TEST(DevserverIpv6Endpoint, ParsesLiteralsWithAndWithoutBrackets) {
  const Row rows[] = {
      {"[::1]:9000", true, "[::1]:9000"}, {"[::1]", true, "[::1]:7"},
      {"::1", true, "[::1]:7"},           {"::1:80", true, "[::1:80]:7"},
      {"[2001:db8::2]:0", true, "[2001:db8::2]:0"},
      {"[::1]:", false, "10.0.0.1:7"},    {"[::1", false, "10.0.0.1:7"},
      {"[::1]x", false, "10.0.0.1:7"},    {"[::1]:65536", false, "10.0.0.1:7"},
      {"[127.0.0.1]:80", false, "10.0.0.1:7"}, {"::g", false, "10.0.0.1:7"},
      {"[]:80", false, "10.0.0.1:7"},
  };
  for (const Row& r : rows) {
    // A fresh endpoint for each row: a failed parse must leave both address and port as they were,
    // not half changed.
    ds::Endpoint ep{"10.0.0.1", 7};
    EXPECT_EQ(ds::parse_endpoint(r.text, &ep), r.ok) << r.text;
    EXPECT_EQ(ep.text(), r.result) << r.text;
  }
  ds::Options o = ds::parse_options({"--link", "[::1]:9181", "--account", "[::1]", "--report", "::1"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.link.text(), "[::1]:9181");
  // No port was given, so the service's own default stays: 80 here and 8000 for the report
  // service.
  EXPECT_EQ(o.account.text(), "[::1]:80");
  EXPECT_EQ(o.report.text(), "[::1]:8000");
}

// Turns callbacks into strings in order of arrival, so a test can wait for one by its text and
// print what came instead.
class Client final : public zelto_sdk::ICallBack {
 public:
  std::vector<std::string> events;
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    events.push_back("login " + std::to_string(uid));
  }
  void onMessageAppReceived(std::string m) override { events.push_back("app " + m); }
  void onLogout(uint32_t e) override { events.push_back("logout " + std::to_string(e)); }
  bool has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
};

TEST(DevserverIpv6Start, ServesASessionOnIpv6Loopback) {
  ZELTO_SKIP_WITHOUT_IPV6();
  // Process-lived: the engine keeps using the servers' loop after the test.
  static std::vector<std::string> lines;
  // Never deleted, and the callback captures nothing because lines is static, so a late call after
  // the test has returned still finds both alive.
  static auto* server = new ds::DevServer([](const std::string& l) { lines.push_back(l); });
  ds::Options o;
  o.link = {"::1", 0};
  o.account = {"::1", 0};
  o.report = {"::1", 0};
  std::string error;
  ASSERT_TRUE(server->start(o, &error)) << error;
  EXPECT_EQ(server->link_endpoint().ip, "::1");
  EXPECT_NE(server->link_endpoint().port, 0);

  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "::1";
  // Each address and port the engine may choose for the link leads to the one server, so no
  // attempt goes elsewhere.
  s.linkd_builtin_ips = {"::1", "::1", "::1", "::1"};
  s.linkd_port = server->link_endpoint().port;
  s.linkd_alt_ports = {server->link_endpoint().port, server->link_endpoint().port};
  s.account_host = "::1";
  s.account_port = server->account_endpoint().port;
  s.report_host = "::1";
  s.report_port = server->report_endpoint().port;
  // A short delay lets the report batch show up well within the 10000 ms wait below.
  s.report_flush_delay_ms = 50;
  static auto* api = new zelto_sdk::ZeltoAPI(s);
  static Client client;
  // Set before the login so that its first callback is recorded.
  api->callbackSet(&client);
  auto saw = [&](const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  api->login("demo", "ivy", "", 0, "dev");
  // Waits for whatever event comes first and then checks its kind, so a different outcome fails at
  // once with its text instead of running out the time.
  ASSERT_TRUE(zelto_test::run_until([&] { return client.events.size() > 0; }, 10000));
  ASSERT_TRUE(client.events[0].rfind("login ", 0) == 0) << client.events[0];
  api->messageAppSend("over six", "a1");
  // The message comes back to its own sender, which shows both directions of the link working.
  ASSERT_TRUE(zelto_test::run_until([&] { return client.has("app over six"); }, 10000));
  ASSERT_TRUE(zelto_test::run_until([&] { return saw("report   batch"); }, 10000))
      << ::testing::PrintToString(lines);
  api->logout();
  ASSERT_TRUE(zelto_test::run_until([&] { return client.has("logout 101"); }, 10000));
  EXPECT_TRUE(saw("login    \"ivy\"")) << ::testing::PrintToString(lines);
  server->stop();
  // Turns the loop once more for what stopping left to do. The lines are cleared after that, since
  // the callback may still add to them meanwhile.
  zelto_test::run_for(20);
  lines.clear();
}

}  // namespace
