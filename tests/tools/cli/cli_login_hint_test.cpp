// zelto-cli's hint for a login that went unanswered names the stage that
// failed, read from the library's log lines, and the address it tried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_text.h"
#include "login_trace.h"

namespace {

struct HintRow {
  const char* name;
  std::vector<std::string> log;       // the library's lines, as it writes them
  std::vector<std::string> want;      // in the hint
  std::vector<std::string> not_want;  // never in it
};

TEST(LoginHint, NamesTheStageThatFailedAndTheAddressTried) {
  const std::string t = "1767380000000 : ";
  const std::vector<HintRow> rows = {
      {"account lookup, service down",
       {t + "[if sta] go checking", t + "[if con] getUID app7 alice sid=1",
        t + "[if con] getUID result 0 0 app7 alice"},
       {"account lookup", "account service at 10.9.8.7:8080", "could not be reached"},
       {"connect race", "link server"}},
      {"account lookup, no answer yet", {t + "[if sta] go checking"},
       {"account lookup", "did not answer in time"}, {"connect race"}},
      {"connect race, link port wrong",
       {t + "[if sta] go checking", t + "[if con] getUID result 1 10001 app7 alice",
        t + "[if sta] go connecting", t + "[ conn ] connecting to CM 127.0.0.1 : 8181 ",
        t + "[ conn ] connecting to CU 127.0.0.1 : 9 "},
       {"connect race", "last tried 127.0.0.1:9", "account lookup worked"},
       {"account service could not", "zelto-devserver running"}},
      {"connect race failed while the lookup still ran",
       {t + "[if sta] go checking", t + "[if con] getUID app7 alice sid=1",
        t + "[if sta] connect while the account is looked up",
        t + "[ conn ] connecting to CM 127.0.0.1 : 9 ",
        t + "[if evt] on_ConnLinkD_connectFailed m_state=2 connID=2"},
       {"connect race", "last tried 127.0.0.1:9", "check the link server"},
       {"account lookup", "zelto-devserver running"}},
      {"login answer, link silent",
       {t + "[if sta] go checking", t + "[if sta] go connecting",
        t + "[ conn ] connecting to CM 127.0.0.1 : 8181 ",
        t + "[ conn ] connected and keep 127.0.0.1 : 8181 ", t + "[if sta] go connected"},
       {"login answer", "link server at 127.0.0.1:8181", "did not answer the login"},
       {"account lookup", "connect race"}},
      {"login answer timed out, connecting again",
       {t + "[if sta] go checking", t + "[if sta] go connecting",
        t + "[ conn ] connected and keep 127.0.0.1 : 8181 ", t + "[if sta] go connected",
        t + "[if msg] time out to login, reconnect", t + "[if sta] go connecting",
        t + "[ conn ] connecting to CM 127.0.0.1 : 8181 "},
       {"login answer", "127.0.0.1:8181"}, {"connect race"}},
      {"a new attempt starts over",
       {t + "[if sta] go checking", t + "[if sta] go connecting",
        t + "[ conn ] connecting to CM 127.0.0.1 : 9 ", t + "[if sta] go logined",
        t + "[if sta] go checking"},
       {"account lookup"}, {"127.0.0.1:9"}},
  };
  for (const HintRow& row : rows) {
    zelto_cli::LoginTrace trace("10.9.8.7:8080");
    for (const auto& line : row.log) trace.observe(line);
    const std::string line = zelto_cli::failure_line("onLoginFailed", 201, &trace);
    const std::string hint = trace.hint();
    EXPECT_NE(line.find(" (" + hint + ")"), std::string::npos) << row.name << ": " << line;
    for (const auto& w : row.want) EXPECT_NE(hint.find(w), std::string::npos) << row.name << ": " << hint;
    for (const auto& w : row.not_want)
      EXPECT_EQ(hint.find(w), std::string::npos) << row.name << ": " << hint;
    EXPECT_EQ(line.rfind("zelto-cli: onLoginFailed 201: ", 0), 0u) << line;
  }
  // Before any login line (the library's refusal at the call) the general
  // hint stays, and other failures keep theirs.
  zelto_cli::LoginTrace quiet("10.9.8.7:8080");
  EXPECT_NE(zelto_cli::failure_line("onLoginFailed", 201, &quiet).find("is zelto-devserver running"),
            std::string::npos);
  zelto_cli::LoginTrace racing("10.9.8.7:8080");
  racing.observe(t + "[if sta] go connecting");
  EXPECT_EQ(zelto_cli::failure_line("onLogout", 102, &racing),
            zelto_cli::failure_line("onLogout", 102));
  EXPECT_EQ(zelto_cli::LoginTrace::default_account_address(), "127.0.0.2:80");
}

}  // namespace
