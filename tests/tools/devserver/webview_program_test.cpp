// zelto-devserver's --http option, and the program serving its web view.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/child_process.h"
#include "devserver/devserver_options.h"
#include "devserver/monitor/web_assets.h"
#include "testsupport/loop_harness.h"
#include "web_world.h"

namespace ds = zelto_devserver;

namespace {

// One command line and what parse_options must make of it. In an error row only the error flag is
// compared, so its on and at values carry no expectation.
struct HttpOptionRow {
  std::vector<std::string> args;
  bool on;
  const char* at;        // when on and accepted
  bool error;
};

TEST(WebViewOptions, HttpIsOffUnlessGivenAndTakesAnOptionalAddress) {
  const std::vector<HttpOptionRow> rows = {
      {{}, false, "127.0.0.1:8090", false},
      {{"--http"}, true, "127.0.0.1:8090", false},
      {{"--http", "127.0.0.3:9000"}, true, "127.0.0.3:9000", false},
      {{"--http", ":9001"}, true, "127.0.0.1:9001", false},
      {{"--http", "--link", "127.0.0.1:9"}, true, "127.0.0.1:8090", false},
      {{"--http", "nowhere"}, true, "", true},
      {{"--uplot"}, false, "", true},
      {{"--web-root"}, false, "", true},
  };
  for (const auto& row : rows) {
    const ds::Options o = ds::parse_options(row.args);
    EXPECT_EQ(!o.error.empty(), row.error) << ::testing::PrintToString(row.args) << o.error;
    if (row.error) continue;
    EXPECT_EQ(o.http, row.on) << ::testing::PrintToString(row.args);
    EXPECT_EQ(o.http_at.text(), row.at);
  }
  // The --link value must survive as well, which shows that --http consumed neither that option
  // nor its address.
  EXPECT_EQ(ds::parse_options({"--http", "--link", "127.0.0.1:9"}).link.text(), "127.0.0.1:9");
  EXPECT_NE(ds::help_text().find("--http"), std::string::npos);
}

// An installed program finds its page next to its bin/ whatever the working
// directory; --web-root and --uplot override; without either the build tree's.
TEST(WebViewOptions, FindsThePageInstalledNextToTheProgram) {
  char tmpl[] = "/tmp/zelto_webroot_XXXXXX";
  // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array and
  // prefix may be copied from it only after the call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string prefix = tmpl;
  const std::string web = prefix + "/share/zeltosdk/web";
  ASSERT_EQ(std::system(("mkdir -p " + prefix + "/bin " + web + "/vendor").c_str()), 0);
  const std::string exe = prefix + "/bin/zelto-devserver";
  // The same directory as web, but spelled through bin/.. because the results are compared as
  // text, not as resolved paths.
  const std::string installed = prefix + "/bin/../share/zeltosdk/web";

  struct Row {
    const char* name;
    bool page_installed;
    std::vector<std::string> args;
    std::string page, vendor;
  };
  const std::vector<Row> rows = {
      {"nothing installed", false, {}, ZELTO_WEB_ASSETS, std::string(ZELTO_UPLOT_DIR) + "/dist"},
      {"installed", true, {}, installed, installed + "/vendor"},
      {"--web-root", true, {"--web-root", "/x/web"}, "/x/web", "/x/web/vendor"},
      {"--uplot", true, {"--uplot", "/u/uplot"}, installed, "/u/uplot/dist"},
  };
  // Row order matters: the first row must run before index.html exists, and the file then stays
  // for the rows after it.
  for (const Row& row : rows) {
    // The temporary stream is closed at the end of this statement, so the page is on disk before
    // find_web_dirs looks for it.
    if (row.page_installed) std::ofstream(web + "/index.html") << "<html></html>";
    const zelto_monitor::WebDirs d = zelto_monitor::find_web_dirs(ds::parse_options(row.args), exe);
    EXPECT_EQ(d.page, row.page) << row.name;
    EXPECT_EQ(d.vendor, row.vendor) << row.name;
  }
  // Every file the page needs is named when missing.
  const auto missing = zelto_monitor::missing_web_files({installed, installed + "/vendor"});
  // The installed tree holds only index.html, with vendor left empty.
  EXPECT_EQ(missing.size(), 4u) << ::testing::PrintToString(missing);
  EXPECT_EQ(zelto_monitor::missing_web_files({ZELTO_WEB_ASSETS, "/nowhere"}).size(), 2u);
  std::system(("rm -rf " + prefix).c_str());
}

TEST(WebViewProgram, ServesTheViewAndStopsOnSigterm) {
  // Port 0 lets the system pick free ports, so the real HTTP port can be learned only from the
  // line the program prints.
  cli_test::ChildProcess p({ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                            "127.0.0.1:0", "--report", "127.0.0.1:0", "--http", "127.0.0.1:0"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for_line("zelto-devserver web view: http://127.0.0.1:", 10000)) << p.output();
  const std::string out = p.output();
  const size_t at = out.find("web view: http://127.0.0.1:");
  // atoi stops at the first character that is not a digit and gives 0 when there is none, which
  // the check below turns into a failure.
  const int port = std::atoi(out.c_str() + at + std::string("web view: http://127.0.0.1:").size());
  ASSERT_GT(port, 0) << out;
  // The blocking exchange is fine on this thread, since the server runs its loop in the child
  // process.
  const auto r = zelto_webtest::exchange(static_cast<uint16_t>(port),
                                         "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000);
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.body.find("\"uptime_s\""), std::string::npos) << r.body;
  p.terminate(5000);
}

TEST(WebViewProgram, BusyHttpAddressFailsWithAdvice) {
  zelto_webtest::WebWorld w;
  // w holds this port for the whole test, so the child cannot bind it.
  const std::string busy = "127.0.0.1:" + std::to_string(w.http_port());
  cli_test::ChildProcess p({ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                            "127.0.0.1:0", "--report", "127.0.0.1:0", "--http", busy},
                           ZELTO_WEBVIEW_OUT "/busy.err");
  ASSERT_TRUE(p.started());
  // The exit is awaited before the file is read, so the message is complete by then.
  EXPECT_EQ(p.wait_exit(10000), 1);
  std::ifstream err(ZELTO_WEBVIEW_OUT "/busy.err");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("web view"), std::string::npos) << text;
  EXPECT_NE(text.find(busy), std::string::npos) << text;
  EXPECT_NE(text.find("--http"), std::string::npos) << text;
}

}  // namespace
