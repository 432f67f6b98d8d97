// The zelto-accountserver program as a child process: its arguments, and
// one lookup answered on an ephemeral loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/program_args.h"

namespace {

using cli_test::ChildProcess;

// Sends the request and reads until one whole answer arrived, the server
// closed, or 3 s of silence.
std::string exchange(uint16_t port, const std::string& request) {
  std::string got;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (got.find("\"}") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

using ArgsCase = cli_test::ProgramArgsCase;

class AccountServerProgramArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(AccountServerProgramArgs, RefusedWithUsageOrReason) {
  cli_test::expect_program_exit(ZELTO_ACCOUNTSERVER_PATH, "accountserver", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountServerProgramArgs,
    ::testing::Values(
        ArgsCase{"Help", {"-h"}, 2, "usage: "},
        ArgsCase{"TooMany", {"127.0.0.1", "1", "2"}, 2, "usage: "},
        ArgsCase{"EmptyPort", {"127.0.0.1", ""}, 2, "bad port \"\""},
        ArgsCase{"PortTooBig", {"127.0.0.1", "65536"}, 2, "bad port \"65536\""},
        ArgsCase{"PortNotANumber", {"127.0.0.1", "80x"}, 2, "bad port \"80x\""},
        ArgsCase{"BadAddress", {"not-an-ip", "0"}, 1, "cannot listen on not-an-ip:0"}),
    [](const ::testing::TestParamInfo<ArgsCase>& i) { return std::string(i.param.name); });

TEST(AccountServerProgram, AnswersALookupAndPrintsTheRequest) {
  ChildProcess child({ZELTO_ACCOUNTSERVER_PATH, "127.0.0.1", "0"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("zelto-accountserver listening on 127.0.0.1:", 5000));
  const std::string first = child.lines().front();
  const unsigned long port = std::stoul(first.substr(first.rfind(':') + 1));
  ASSERT_GT(port, 0u);
  ASSERT_LT(port, 65536u);

  const std::string body = "{\"vkey\":\"v\",\"account\":\"ann\",\"sign\":\"\"}";
  const std::string request = "POST /mock/authenticate HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                              std::to_string(body.size()) + " \r\n\r\n" + body;
  const std::string first_answer = exchange(static_cast<uint16_t>(port), request);
  EXPECT_EQ(first_answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first_answer;
  const size_t uid_at = first_answer.find("\r\n\r\n{\"uid\":");
  ASSERT_NE(uid_at, std::string::npos) << first_answer;
  EXPECT_NE(first_answer.find(",\"token\":\"", uid_at), std::string::npos);
  EXPECT_TRUE(child.wait_for_line("request 1: POST /mock/authenticate (38 body bytes)", 3000))
      << child.output();
  // The same pair keeps its uid for the life of the process.
  EXPECT_EQ(exchange(static_cast<uint16_t>(port), request), first_answer);
  child.terminate();
}

}  // namespace
