// zelto-cli over TLS against a zelto-devserver child with TLS fronts, every
// service on an ephemeral loopback port: one row per way a TLS login goes,
// its callbacks on standard output and its hint on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/test_certs.h"

namespace {

// Runs the real client binary against a real development server, both as child processes, and
// judges each login by exit status, standard output and standard error. Each row starts its own
// server with a good or an expired certificate, reads the ports from what the server prints,
// writes a small script and runs the client to its end. The server has to be up and its lines
// parsed before the client's arguments can be built. The certificates come from one shared maker,
// while the script and error files are overwritten from row to row.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "zelto_cli_tls_" + std::to_string(::getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Built on first use and shared by all rows: the leaves and the CA file given to the client have
// to come from the same object for the Trusted row to verify.
zelto_test::TestCerts& certs() {
  static zelto_test::TestCerts c;  // its folder goes at exit
  return c;
}

// A development server presenting leaf on its TLS fronts, and where each
// service listens.
struct Server {
  std::unique_ptr<cli_test::ChildProcess> p;
  std::string link, account, report, link_tls, account_tls;
};

// Asks for port 0 everywhere, so the system picks free ports and runs side by side do not collide.
// On failure it records the output and returns null, which the caller has to check.
std::unique_ptr<Server> start_server(const zelto_test::TestCerts::Leaf& leaf) {
  auto s = std::make_unique<Server>();
  const std::string err = temp_path("devserver.err");
  s->p = std::make_unique<cli_test::ChildProcess>(
      std::vector<std::string>{ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                               "127.0.0.1:0", "--report", "127.0.0.1:0", "--tls-cert", leaf.cert,
                               "--tls-key", leaf.key, "--link-tls", "127.0.0.1:0",
                               "--account-tls", "127.0.0.1:0"},
      err);
  // This text ends the TLS line. The searches below rely on the plain line having been printed by
  // then too.
  if (!s->p->wait_for_line("(HTTPS)", 10000)) {
    ADD_FAILURE() << "development server did not start:\n" << s->p->output() << read_file(err);
    return nullptr;
  }
  std::smatch m;
  // The match keeps iterators into this string, so the text needs a name that outlives m;
  // regex_search does not accept a temporary. The captures are copied into the Server before the
  // second search overwrites m.
  const std::string& out = s->p->output();
  if (!std::regex_search(out, m,
                         std::regex("link server (\\S+) \\(TCP\\), account service (\\S+) "
                                    "\\(HTTP\\), report server (\\S+) \\(UDP\\)"))) {
    ADD_FAILURE() << out;
    return nullptr;
  }
  s->link = m[1], s->account = m[2], s->report = m[3];
  if (!std::regex_search(out, m,
                         std::regex("TLS: link server (\\S+), account service (\\S+) \\(HTTPS\\)"))) {
    ADD_FAILURE() << out;
    return nullptr;
  }
  s->link_tls = m[1], s->account_tls = m[2];
  return s;
}

enum class Cert { kTrusted, kExpired };
enum class Ports { kTls, kPlain };

struct Row {
  const char* name;
  Cert cert;
  Ports ports;
  std::vector<std::string> args;  // "CA" stands for the test CA's file
  int status;
  std::string out;  // in standard output
  std::string err;  // in standard error ("" : nothing there)
};

class CliTls : public ::testing::TestWithParam<Row> {};

TEST_P(CliTls, LogsInOrFailsWithItsCodeAndHint) {
  const Row& row = GetParam();
  static const auto trusted = certs().make("trusted", {"DNS:localhost", "IP:127.0.0.1"});
  // The same names as the trusted leaf, so the name check cannot be what fails in the Expired row.
  static const auto expired = certs().make("expired", {"DNS:localhost", "IP:127.0.0.1"}, -10, -1);
  const auto server = start_server(row.cert == Cert::kTrusted ? trusted : expired);
  ASSERT_TRUE(server);
  const bool tls_ports = row.ports == Ports::kTls;

  const std::string script = temp_path("script.txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the client opens it.
  std::ofstream(script) << "login demo alice \"\" 0 dev\n"
                           "wait onLoginSuccess\n"
                           "messageAppSend \"sealed note\" a1\n"
                           "wait onMessageAppReceived\n";
  std::vector<std::string> argv{ZELTO_CLI_PATH,
                                "--script",
                                script,
                                "--link",
                                tls_ports ? server->link_tls : server->link,
                                "--account",
                                tls_ports ? server->account_tls : server->account,
                                "--report",
                                server->report};
  // Rows name the CA file by a placeholder, so building them makes no certificates; the real path
  // goes in here.
  for (const std::string& a : row.args) argv.push_back(a == "CA" ? certs().ca_file() : a);
  const std::string err_path = temp_path("cli.err");
  cli_test::ChildProcess cli(argv, err_path);
  // The script's two waits default to 10000 ms each, so 30000 ms outlasts both.
  const int status = cli.wait_exit(30000);
  const std::string err = read_file(err_path);
  EXPECT_EQ(status, row.status) << cli.output() << err;
  EXPECT_NE(cli.output().find(row.out), std::string::npos) << cli.output();
  // Searching for an empty string would succeed on whatever was printed, so a row without a hint
  // compares for equality instead.
  if (row.err.empty())
    EXPECT_EQ(err, "");
  else
    EXPECT_NE(err.find(row.err), std::string::npos) << err;
  // The server heard the login only from the clients that logged in (its
  // lines are out well before the client has exited).
  EXPECT_EQ(server->p->wait_for_line("login    \"alice\"", row.status == 0 ? 5000 : 200),
            row.status == 0)
      << server->p->output();
  server->p->terminate();
}

const std::vector<std::string> kTlsCa{"--tls", "--ca", "CA"};

// Each failing row changes one thing from Trusted: no CA file gives 211, another expected name
// 212, the expired leaf 213 and the plain ports 210. All four exit with status 4.
INSTANTIATE_TEST_SUITE_P(
    Logins, CliTls,
    ::testing::Values(
        Row{"Trusted", Cert::kTrusted, Ports::kTls, kTlsCa, 0,
            "{\"cb\":\"onMessageAppReceived\",\"msg\":\"sealed note\"}", ""},
        Row{"PlainWithoutTls", Cert::kTrusted, Ports::kPlain, {}, 0,
            "{\"cb\":\"onMessageAppReceived\",\"msg\":\"sealed note\"}", ""},
        Row{"Untrusted", Cert::kTrusted, Ports::kTls, {"--tls"}, 4,
            "{\"cb\":\"onLoginFailed\",\"ecode\":211}", "with --ca FILE"},
        Row{"WrongName", Cert::kTrusted, Ports::kTls,
            {"--tls", "--ca", "CA", "--tls-name", "other.example"}, 4,
            "{\"cb\":\"onLoginFailed\",\"ecode\":212}", "--tls-name NAME"},
        Row{"Expired", Cert::kExpired, Ports::kTls, kTlsCa, 4,
            "{\"cb\":\"onLoginFailed\",\"ecode\":213}", "renew the server's certificate"},
        Row{"PlainPorts", Cert::kTrusted, Ports::kPlain, kTlsCa, 4,
            "{\"cb\":\"onLoginFailed\",\"ecode\":210}", "is a TLS server on that port?"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
