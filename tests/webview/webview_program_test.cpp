// zelto-devserver's --http option, and the program serving its web view.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cli/child_process.h"
#include "devserver/devserver_options.h"
#include "support/loop_harness.h"
#include "web_world.h"

namespace ds = zelto_devserver;

namespace {

struct HttpOptionRow {
  std::vector<std::string> args;
  bool on;
  // The address in the form text() gives it, default port included.
  const char* at;        // when on and accepted
  bool error;
};

// A bare --http keeps the default address, and ":9001" replaces only the port. An argument that
// starts with "--" is not taken as the address, while "nowhere" is taken as one and refused.
TEST(WebViewOptions, HttpIsOffUnlessGivenAndTakesAnOptionalAddress) {
  const std::vector<HttpOptionRow> rows = {
      {{}, false, "127.0.0.1:8090", false},
      {{"--http"}, true, "127.0.0.1:8090", false},
      {{"--http", "127.0.0.3:9000"}, true, "127.0.0.3:9000", false},
      {{"--http", ":9001"}, true, "127.0.0.1:9001", false},
      {{"--http", "--link", "127.0.0.1:9"}, true, "127.0.0.1:8090", false},
      {{"--http", "nowhere"}, true, "", true},
      {{"--uplot"}, false, "", true},
  };
  for (const auto& row : rows) {
    const ds::Options o = ds::parse_options(row.args);
    EXPECT_EQ(!o.error.empty(), row.error) << ::testing::PrintToString(row.args) << o.error;
    // After an error the other fields are not compared, so their values in those rows do not
    // matter.
    if (row.error) continue;
    EXPECT_EQ(o.http, row.on) << ::testing::PrintToString(row.args);
    EXPECT_EQ(o.http_at.text(), row.at);
  }
  // The option that follows a bare --http must still take effect itself, not be swallowed as an
  // address.
  EXPECT_EQ(ds::parse_options({"--http", "--link", "127.0.0.1:9"}).link.text(), "127.0.0.1:9");
  EXPECT_NE(ds::help_text().find("--http"), std::string::npos);
}

TEST(WebViewProgram, ServesTheViewAndStopsOnSigterm) {
  cli_test::ChildProcess p({ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                            "127.0.0.1:0", "--report", "127.0.0.1:0", "--http", "127.0.0.1:0"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for_line("zelto-devserver web view: http://127.0.0.1:", 10000)) << p.output();
  const std::string out = p.output();
  const size_t at = out.find("web view: http://127.0.0.1:");
  const int port = std::atoi(out.c_str() + at + std::string("web view: http://127.0.0.1:").size());
  ASSERT_GT(port, 0) << out;
  const auto r = zelto_webtest::exchange(static_cast<uint16_t>(port),
                                         "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000);
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.body.find("\"uptime_s\""), std::string::npos) << r.body;
  p.terminate(5000);
}

TEST(WebViewProgram, BusyHttpAddressFailsWithAdvice) {
  // Holds its HTTP port for the whole test, so the child cannot bind the same address.
  zelto_webtest::WebWorld w;
  const std::string busy = "127.0.0.1:" + std::to_string(w.http_port());
  cli_test::ChildProcess p({ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                            "127.0.0.1:0", "--report", "127.0.0.1:0", "--http", busy},
                           ZELTO_WEBVIEW_OUT "/busy.err");
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(10000), 1);
  // Read only after the child has exited, when its error text is complete.
  std::ifstream err(ZELTO_WEBVIEW_OUT "/busy.err");
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("web view"), std::string::npos) << text;
  EXPECT_NE(text.find(busy), std::string::npos) << text;
  // The message must name the option to change as well as the busy address.
  EXPECT_NE(text.find("--http"), std::string::npos) << text;
}

}  // namespace
