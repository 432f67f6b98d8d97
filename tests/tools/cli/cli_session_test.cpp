// zelto-cli end to end: a scripted session against zelto-devserver on the
// addresses the library was built with (the default addresses unless the
// build moved them), its standard output checked line by line, through both
// interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "zelto_build_config.h"
#include "zeltosdk/zeltosdk_version.h"

namespace {

// The IPv4 address of a host the build names ("localhost" included).
std::string ipv4_of(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return host;
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

// The development server where a client of this build looks for each service.
std::vector<std::string> devserver_argv() {
  return {ZELTO_DEVSERVER_PATH,
          "--link", ipv4_of(ZELTO_BUILD_LINKD_HOST) + ":8181",
          "--account", ipv4_of(ZELTO_BUILD_ACCOUNT_HOST) + ":80",
          "--report", ipv4_of(ZELTO_BUILD_REPORT_HOST) + ":8000"};
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "zelto_cli_" + std::to_string(::getpid()) + "_" + name;
}

std::string write_file(const std::string& name, const std::string& text) {
  std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh development server per test, so uids start at 10001.
class CliSession : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string account = ipv4_of(ZELTO_BUILD_ACCOUNT_HOST);
    if (!cli_test::can_listen_on(account.c_str(), 80))
      GTEST_SKIP() << "the account service's address " << account
                   << ":80 needs root or CAP_NET_BIND_SERVICE";
    server_err_ = temp_path("devserver.err");
    server_ = std::make_unique<cli_test::ChildProcess>(devserver_argv(), server_err_);
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(server_->wait_for_line("zelto-devserver ready", 10000))
        << "development server did not start:\n"
        << server_->output() << read_file(server_err_);
  }
  void TearDown() override {
    if (server_) server_->terminate();
  }

  // Runs zelto-cli over script; returns its exit status.
  int run_cli(const std::string& script, std::vector<std::string>* out, std::string* log) {
    const std::string script_path = write_file("script.txt", script);
    const std::string log_path = temp_path("cli.log");
    std::vector<std::string> argv{ZELTO_CLI_PATH, "--script", script_path, "--log", log_path};
    if (GetParam()) argv.push_back("--adapter");
    cli_test::ChildProcess cli(argv, temp_path("cli.err"));
    EXPECT_TRUE(cli.started());
    int status = cli.wait_exit(30000);
    *out = cli.lines();
    *log = read_file(log_path);
    return status;
  }

  std::unique_ptr<cli_test::ChildProcess> server_;
  std::string server_err_;
};

TEST_P(CliSession, LoginJoinMessagesLogoutLineByLine) {
  const std::string script = R"(# a scripted session
login demo carol "" 0 "dev\x01"
wait onLoginSuccess

channelJoin lobby
wait onChannelJoined
wait onChannelUserList
bogus command
messageChannelSend lobby "to the lobby" m1
wait onMessageSent
messageInstantSend carol 0 "self \x00\xff \"quoted\"" m2
wait onMessageSent
wait onMessageInstantReceive
messageAppSend "app	tab" m3
wait onMessageAppReceived
channelQueryUserNum lobby
wait onChannelQueryUserNumResult
logout
wait onLogout
)";
  std::vector<std::string> out;
  std::string log;
  // The bogus line is reported and the session goes on; the script ends with status 2.
  ASSERT_EQ(run_cli(script, &out, &log), 2) << ::testing::PrintToString(out);
  const std::vector<std::string> expected = {
      R"({"cb":"onLoginSuccess","uid":10001,"fd":0})",
      R"({"cb":"onChannelJoined","channelID":"lobby"})",
      R"({"cb":"onChannelUserJoined","account":"carol","uid":10001})",
      R"({"cb":"onChannelUserList","n":1,"accounts":["carol"],"uids":[10001]})",
      R"({"cli":"error","line":8,"reason":"unknown command \"bogus\""})",
      R"({"cb":"onMessageSent","msgID":"m1"})",
      R"({"cb":"onMessageSent","msgID":"m2"})",
      R"({"cb":"onMessageInstantReceive","account":"carol","uid":10001,"msg":"self \u0000\u00ff \"quoted\""})",
      R"({"cb":"onMessageSent","msgID":"m3"})",
      R"({"cb":"onMessageAppReceived","msg":"app\ttab"})",
      R"({"cb":"onChannelQueryUserNumResult","channelID":"lobby","ecode":0,"num":1})",
      R"({"cb":"onChannelLeaved","channelID":"lobby","ecode":603})",
      R"({"cb":"onLogout","ecode":101})",
  };
  ASSERT_EQ(out.size(), expected.size()) << ::testing::PrintToString(out);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "line " << i + 1;

  // Standard error names the bogus line.
  EXPECT_NE(read_file(temp_path("cli.err")).find("zelto-cli: line 8: unknown command \"bogus\""),
            std::string::npos)
      << read_file(temp_path("cli.err"));

  // The library's log went to --log, none of it to standard output.
  EXPECT_NE(log.find("getZeltoSDKInstance"), std::string::npos);
  EXPECT_NE(log.find("[if usr] user_login"), std::string::npos);
  EXPECT_NE(log.find("[if sta] go logined"), std::string::npos);

  // The development server saw the same session.
  server_->terminate();
  const std::string seen = server_->output();
  for (const char* event : {"account  \"carol\" (vkey \"demo\") is uid 10001", "login    \"carol\" uid 10001",
                            "join     carol joins channel", "channel  carol -> \"lobby\"",
                            "instant  carol -> carol", "app msg  carol", "count    carol",
                            "logout   carol"})
    EXPECT_NE(seen.find(event), std::string::npos) << event << "\n" << seen;
}

// The process's counters through the stats command: zeros before the login,
// then what the session did once its callbacks were seen, and a closed
// session after the logout.
TEST_P(CliSession, StatsCountTheSession) {
  std::vector<std::string> out;
  std::string log;
  ASSERT_EQ(run_cli("stats\n"
                    "login demo erin \"\" 0 d\n"
                    "wait onLoginSuccess\n"
                    "channelJoin lobby\n"
                    "wait onChannelJoined\n"
                    "messageAppSend \"five!\" m1\n"
                    "wait onMessageSent\n"
                    "wait onMessageAppReceived\n"
                    "messageInstantSend erin 0 abc m2\n"
                    "wait onMessageSent\n"
                    "wait onMessageInstantReceive\n"
                    "messageChannelSend lobby xy m3\n"
                    "wait onMessageSent\n"
                    "stats\n"
                    "logout\n"
                    "wait onLogout\n"
                    "stats\n",
                    &out, &log),
            0)
      << ::testing::PrintToString(out);
  std::vector<std::string> stats;
  for (const std::string& l : out)
    if (l.rfind(R"({"cli":"stats",)", 0) == 0) stats.push_back(l);
  ASSERT_EQ(stats.size(), 3u) << ::testing::PrintToString(out);

  const std::string zero_kinds = R"({"app":0,"instant":0,"channel":0,"push":0,"chat":0,"dtmf":0})";
  EXPECT_EQ(stats[0].rfind(R"({"cli":"stats","state":"closed","channels_joined":0,"msgs_out":)" +
                               zero_kinds,
                           0),
            0u)
      << stats[0];
  EXPECT_NE(stats[0].find(R"("frames_out":0,"frames_in":0,"logins":0,)"), std::string::npos)
      << stats[0];

  const std::string& open = stats[1];
  for (const std::string part :
       {R"({"cli":"stats","state":"logged_in","channels_joined":1,)",
        R"("msgs_out":{"app":1,"instant":1,"channel":1,"push":0,"chat":0,"dtmf":0})",
        R"("bytes_out":{"app":5,"instant":3,"channel":2,"push":0,)",
        // The development server does not echo a channel message to its sender.
        R"("msgs_in":{"app":1,"instant":1,"channel":0,"push":0,)",
        R"("bytes_in":{"app":5,"instant":3,"channel":0,)", R"("logins":1,"reconnections":0,)",
        R"("login_failures":0,)", R"("sends_refused_bound":0,)", R"("sends_failed_no_link":0,)"})
    EXPECT_NE(open.find(part), std::string::npos) << part << "\n" << open;
  // A login, a join and the messages at least went each way.
  const std::regex frames(R"("frames_out":(\d+),"frames_in":(\d+),)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(open, m, frames)) << open;
  EXPECT_GE(std::stoull(m[1]), 4u) << open;
  EXPECT_GE(std::stoull(m[2]), 4u) << open;

  EXPECT_EQ(stats[2].rfind(R"({"cli":"stats","state":"closed","channels_joined":0,)", 0), 0u)
      << stats[2];
  EXPECT_NE(stats[2].find(R"("logins":1,)"), std::string::npos) << stats[2];
}

TEST_P(CliSession, WaitTimeOutExitsWithThree) {
  std::vector<std::string> out;
  std::string log;
  const int status = run_cli(
      "login demo dave \"\" 0 d\n"
      "wait onLoginSuccess\n"
      "wait onInviteReceived 300\n"
      "logout\n",
      &out, &log);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, (std::vector<std::string>{R"({"cb":"onLoginSuccess","uid":10001,"fd":0})",
                                           R"({"cli":"timeout","wait":"onInviteReceived"})"}));
  // The command after the failed wait never ran.
  EXPECT_EQ(log.find("[if usr] user_logout"), std::string::npos);
}

// Commands from standard input. By default standard error carries no library
// line (only failure lines would); -v sends the library's lines there, each
// with the local time in front.
TEST_P(CliSession, QuietByDefaultLibraryLinesWithVerbose) {
  const std::string in = write_file("stdin.txt",
                                    "login demo frank \"\" 0 d\n"
                                    "wait onLoginSuccess\n"
                                    "logout\n"
                                    "wait onLogout\n");
  for (bool verbose : {false, true}) {
    const std::string err = temp_path(verbose ? "verbose.err" : "quiet.err");
    std::vector<std::string> argv{ZELTO_CLI_PATH};
    if (GetParam()) argv.push_back("--adapter");
    if (verbose) argv.push_back("-v");
    cli_test::ChildProcess cli(argv, err, in);
    ASSERT_TRUE(cli.started());
    ASSERT_EQ(cli.wait_exit(30000), 0) << cli.output();
    EXPECT_EQ(cli.lines(),
              (std::vector<std::string>{R"({"cb":"onLoginSuccess","uid":10001,"fd":0})",
                                        R"({"cb":"onLogout","ecode":101})"}));
    const std::string log = read_file(err);
    if (!verbose) {
      EXPECT_EQ(log, "");
      continue;
    }
    // The factory's own lines (written to standard output before the callback
    // is registered) and onLog's, each after the local time.
    for (const char* text : {"getZeltoSDKInstance", "new ZeltoAPI", "\\[if usr\\] user_logout"})
      EXPECT_TRUE(std::regex_search(
          log, std::regex(std::string(R"((^|\n)[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}  [0-9]+ : )") +
                          text)))
          << text << "\n" << log;
  }
}

// The end of the input finishes the job: the operations run after the login,
// the session is logged out, and only then does the client exit.
TEST_P(CliSession, EndOfInputReachesTheServer) {
  const std::string in = write_file("eof.txt",
                                    "login demo alice \"\" 0 dev\n"
                                    "channelJoin lobby\n"
                                    "messageChannelSend lobby \"hello\" m1\n");
  std::vector<std::string> argv{ZELTO_CLI_PATH};
  if (GetParam()) argv.push_back("--adapter");
  cli_test::ChildProcess cli(argv, temp_path("eof.err"), in);
  ASSERT_TRUE(cli.started());
  ASSERT_EQ(cli.wait_exit(30000), 0) << cli.output();
  const std::vector<std::string> out = cli.lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), R"({"cb":"onLoginSuccess","uid":10001,"fd":0})");
  EXPECT_EQ(out.back(), R"({"cb":"onLogout","ecode":101})");
  server_->terminate();
  const std::string seen = server_->output();
  for (const char* event : {"login    \"alice\" uid 10001", "join     alice joins channel",
                            "channel  alice -> \"lobby\"", "logout   alice"})
    EXPECT_NE(seen.find(event), std::string::npos) << event << "\n" << seen;
}

// The README's tour, as a reader pastes or pipes it: its command block on
// standard input prints exactly its output block, and its one-liner exits 0.
std::vector<std::string> readme_tour_blocks() {
  std::ifstream in(ZELTO_README_PATH);
  std::vector<std::string> blocks;
  bool in_tour = false, in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_tour = line == "## A five-minute tour";
    if (!in_tour) continue;
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      if (in_block) blocks.emplace_back();
      continue;
    }
    if (in_block) blocks.back() += line + "\n";
  }
  return blocks;
}

TEST_P(CliSession, TheReadmeTourWorksPipedAsItStands) {
  const std::vector<std::string> blocks = readme_tour_blocks();
  std::string commands, expected, one_liner;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].rfind("login ", 0) == 0 && i + 1 < blocks.size()) {
      commands = blocks[i];
      expected = blocks[i + 1];
    }
    if (blocks[i].rfind("printf ", 0) == 0) one_liner = blocks[i];
  }
  ASSERT_FALSE(commands.empty()) << "no block of commands that starts with a login in the tour";
  ASSERT_FALSE(one_liner.empty()) << "no printf one-liner in the tour";

  std::vector<std::string> argv{ZELTO_CLI_PATH};
  if (GetParam()) argv.push_back("--adapter");
  const std::string err = temp_path("tour.err");
  cli_test::ChildProcess cli(argv, err, write_file("tour.txt", commands));
  ASSERT_TRUE(cli.started());
  EXPECT_EQ(cli.wait_exit(30000), 0) << cli.output() << read_file(err);
  EXPECT_EQ(cli.output(), expected);

  // The one-liner names the program by its build-tree path; run this build's.
  const std::string build_path = "build/normal/tools/cli/zelto-cli";
  const size_t at = one_liner.find(build_path);
  ASSERT_NE(at, std::string::npos) << one_liner;
  std::string line = one_liner;
  line.replace(at, build_path.size(),
               std::string(ZELTO_CLI_PATH) + (GetParam() ? " --adapter" : ""));
  cli_test::ChildProcess sh({"/bin/sh", "-c", line}, temp_path("oneliner.err"));
  ASSERT_TRUE(sh.started());
  EXPECT_EQ(sh.wait_exit(30000), 0) << sh.output() << read_file(temp_path("oneliner.err"));
  const std::vector<std::string> out = sh.lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), R"({"cb":"onLoginSuccess","uid":10001,"fd":0})");
  EXPECT_EQ(out.back(), R"({"cb":"onLogout","ecode":101})");
}

// A script can turn a failure into its own exit status; the failure is explained.
TEST_P(CliSession, ExitOnAFailureCallback) {
  std::vector<std::string> out;
  std::string log;
  const int status = run_cli(
      "exitOn onChannelJoinFailed|onLogout 9\n"
      "login demo gina \"\" 0 d\n"
      "wait onLoginSuccess|onLoginFailed\n"
      "logout\n"
      "sleep 5000\n",
      &out, &log);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(out, (std::vector<std::string>{R"({"cb":"onLoginSuccess","uid":10001,"fd":0})",
                                           R"({"cb":"onLogout","ecode":101})"}));
}

// ---- the programs' own command lines ---------------------------------------------

TEST(CliProgram, HelpAndBadOptions) {
  cli_test::ChildProcess help({ZELTO_CLI_PATH, "--help"});
  EXPECT_EQ(help.wait_exit(10000), 0);
  EXPECT_NE(help.output().find("usage: zelto-cli"), std::string::npos);
  EXPECT_NE(help.output().find("messageChannelSendType2 CH MSG MSGID"), std::string::npos);

  for (const char* program : {ZELTO_CLI_PATH, ZELTO_DEVSERVER_PATH}) {
    cli_test::ChildProcess version({program, "--version"});
    EXPECT_EQ(version.wait_exit(10000), 0) << program;
    EXPECT_NE(version.output().find(ZELTOSDK_VERSION_STRING), std::string::npos)
        << program << ": " << version.output();
  }

  const std::string err = temp_path("bad.err");
  cli_test::ChildProcess bad({ZELTO_CLI_PATH, "--frobnicate"}, err);
  EXPECT_EQ(bad.wait_exit(10000), 2);
  EXPECT_NE(read_file(err).find("unknown option --frobnicate"), std::string::npos);

  cli_test::ChildProcess missing({ZELTO_CLI_PATH, "--script", temp_path("no-such-file")}, err);
  EXPECT_EQ(missing.wait_exit(10000), 2);
  EXPECT_NE(read_file(err).find("cannot read script"), std::string::npos);
}

TEST(DevserverProgram, BusyPortIsExplained) {
  // Hold a loopback port, then ask the server for it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const std::string err = temp_path("busy.err");
  cli_test::ChildProcess server(
      {ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:" + port, "--account", "127.0.0.1:0", "--report",
       "127.0.0.1:0"},
      err);
  EXPECT_EQ(server.wait_exit(10000), 1);
  const std::string text = read_file(err);
  EXPECT_NE(text.find("cannot listen on 127.0.0.1:" + port + " for the link server"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--link"), std::string::npos) << text;
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, CliSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Adapter" : "Core"; });

}  // namespace
