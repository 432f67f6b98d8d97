// zelto-cli's login hint against the library's real log: an engine fails its
// login at the account lookup (service down) and at the connect race (link
// port wrong), and the trace of its onLog lines names that stage and the
// address. (A link server that never answers the login is retried without
// end, so that stage is covered by the table in cli_login_hint_test.cpp.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/zelto_settings.h"
#include "devserver/devserver.h"
#include "failure_text.h"
#include "login_trace.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/loop_harness.h"
#include "zeltosdk/zeltosdk.h"

namespace ds = zelto_devserver;

namespace {

// A loopback port nothing listens on (bound, then closed).
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Traced final : public zelto_sdk::ICallBack {
 public:
  explicit Traced(std::string account_address) : trace(std::move(account_address)) {}
  void onLog(std::string text) override {
    trace.observe(text);
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(text);
  }
  std::vector<std::string> log;
  void onLoginFailed(uint32_t e) override {
    std::lock_guard<std::mutex> lock(mu);
    failed = static_cast<int>(e);
    line = zelto_cli::failure_line("onLoginFailed", e, &trace);
  }
  int failure() {
    std::lock_guard<std::mutex> lock(mu);
    return failed;
  }
  zelto_cli::LoginTrace trace;
  std::mutex mu;
  int failed = -1;
  std::string line;
};

struct StageRow {
  const char* name;
  bool account_up, link_up;
  const char* stage;      // in the hint
  std::string address;    // in the hint, once known
};

TEST(LoginHintLive, EachFailingStageAsTheLibraryLogsIt) {
  static auto* server = new ds::DevServer([](const std::string&) {});
  ds::Options o;
  o.link = {"127.0.0.1", 0};
  o.account = {"127.0.0.1", 0};
  o.report = {"127.0.0.1", 0};
  std::string error;
  ASSERT_TRUE(server->start(o, &error)) << error;
  const uint16_t nobody = closed_port();
  const std::vector<StageRow> rows = {
      {"account service down", false, true, "failed at the account lookup",
       "account service at 127.0.0.1:" + std::to_string(nobody)},
      {"link port wrong", true, false, "failed at the connect race",
       "last tried 127.0.0.1:" + std::to_string(nobody)},
  };
  for (const StageRow& row : rows) {
    zelto::Settings s = zelto::Settings::defaults();
    s.linkd_host = "127.0.0.1";
    s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
    const uint16_t link = row.link_up ? server->link_endpoint().port : nobody;
    s.linkd_port = link;
    s.linkd_alt_ports = {link, link};
    s.account_host = "127.0.0.1";
    s.account_port = row.account_up ? server->account_endpoint().port : nobody;
    s.account_lookup_retries = 0;
    s.account_lookup_timeout_ms = 1000;
    s.account_check_ms = 1500;
    s.connect_timeout_ms = 1000;
    s.login_timeout_ms = 300;
    s.reconnect_window_ms = 1000;
    s.report_host = "127.0.0.1";
    s.report_port = server->report_endpoint().port;
    // Left to the process end, like the other in-process engines here.
    static Traced* cbs[2];
    static zelto_sdk::ZeltoAPI* apis[2];
    const size_t i = static_cast<size_t>(&row - rows.data());
    Traced* cb = cbs[i] = new Traced("127.0.0.1:" + std::to_string(s.account_port));
    zelto_sdk::ZeltoAPI* api = apis[i] = new zelto_sdk::ZeltoAPI(s);
    api->callbackSet(cb);
    api->login("demo", std::string("stage") + std::to_string(&row - rows.data()), "", 0, "dev");
    const bool failed = zelto_test::run_until([&] { return cb->failure() >= 0; }, 20000);
    std::string seen;
    {
      std::lock_guard<std::mutex> lock(cb->mu);
      for (const auto& l : cb->log) seen += l + "\n";
    }
    ASSERT_TRUE(failed) << row.name << "\n" << seen;
    std::lock_guard<std::mutex> lock(cb->mu);
    EXPECT_EQ(cb->failed, 201) << row.name;
    EXPECT_NE(cb->line.find(row.stage), std::string::npos) << row.name << ": " << cb->line;
    EXPECT_NE(cb->line.find(row.address), std::string::npos) << row.name << ": " << cb->line;
    api->logout();
  }
}

}  // namespace
