// The zelto-faultproxy program as a child process: its arguments, and
// commands on its standard input (a FIFO the test writes).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/program_args.h"
#include "testsupport/ipv6_loopback.h"

using cli_test::ChildProcess;

namespace {

// A loopback address of either family, port included.
sockaddr_storage loopback(bool v6, uint16_t port, socklen_t* len) {
  sockaddr_storage a{};
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_addr = in6addr_loopback;
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof(sockaddr_in);
  }
  return a;
}

// A plain blocking listener for the upstream side, with a receive time-out.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool v6 = false) {
    socklen_t len = 0;
    sockaddr_storage a = loopback(v6, 0, &len);
    fd = socket(a.ss_family, SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, 8);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listener() { close(fd); }
};

void set_timeouts(int fd) {
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int connect_to(uint16_t port, bool v6 = false) {
  socklen_t len = 0;
  const sockaddr_storage a = loopback(v6, port, &len);
  int fd = socket(a.ss_family, SOCK_STREAM, 0);
  set_timeouts(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The FIFO's writing end, opened before the child so that neither open
// blocks (a reading end held meanwhile lets the writer's open succeed).
int open_writer(const std::string& fifo, int* held_reader) {
  *held_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  return open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
}

uint16_t listening_port(const ChildProcess& child, const std::string& at_ip = "127.0.0.1") {
  const std::string needle = "listening on " + at_ip + ":";
  for (const auto& l : child.lines()) {
    const size_t at = l.find(needle);
    if (at != std::string::npos)
      return static_cast<uint16_t>(std::atoi(l.c_str() + at + needle.size()));
  }
  return 0;
}

using ArgsCase = cli_test::ProgramArgsCase;

class FaultProxyProgramArgs : public ::testing::TestWithParam<ArgsCase> {};

}  // namespace

TEST_P(FaultProxyProgramArgs, ExitsWithUsageOrReason) {
  cli_test::expect_program_exit(ZELTO_FAULTPROXY_PATH, "faultproxy", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultProxyProgramArgs,
    ::testing::Values(
        ArgsCase{"Help", {"--help"}, 0, "cut server|client BYTES"},
        ArgsCase{"TooFew", {"127.0.0.1", "0", "127.0.0.1"}, 2, "usage: "},
        ArgsCase{"BadPort", {"127.0.0.1", "x", "127.0.0.1", "1"}, 2, "bad port"},
        ArgsCase{"BadInterval", {"127.0.0.1", "0", "127.0.0.1", "1", "--every", "0", "cut"}, 2,
                 "bad interval \"0\""},
        ArgsCase{"DanglingEvery", {"127.0.0.1", "0", "127.0.0.1", "1", "--every", "10"}, 2,
                 "usage: "},
        ArgsCase{"BadAddress", {"not-an-ip", "0", "127.0.0.1", "1"}, 2,
                 "bad address \"not-an-ip\""},
        ArgsCase{"BadUpstreamAddress", {"127.0.0.1", "0", "[::1", "1"}, 2, "bad address \"[::1\""},
        // The port is an argument of its own, not part of the address.
        ArgsCase{"PortInTheAddress", {"[::1]:80", "0", "::1", "1"}, 2, "bad address \"[::1]:80\""},
        ArgsCase{"PortInAnIpv4Address", {"127.0.0.1", "0", "127.0.0.1:9", "1"}, 2,
                 "bad address \"127.0.0.1:9\""}),
    [](const ::testing::TestParamInfo<ArgsCase>& i) { return std::string(i.param.name); });

TEST(FaultProxyProgram, ForwardsAndObeysCommandsOnStandardInput) {
  Listener up;
  const std::string fifo = ::testing::TempDir() + "faultproxy_stdin_" + std::to_string(getpid());
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int held = -1;
  const int in = open_writer(fifo, &held);
  ASSERT_GE(in, 0);
  ChildProcess child({ZELTO_FAULTPROXY_PATH, "127.0.0.1", "0", "127.0.0.1",
                      std::to_string(up.port)},
                     "", fifo);
  close(held);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("listening on 127.0.0.1:", 5000));
  const uint16_t port = listening_port(child);
  ASSERT_NE(port, 0);

  const int c = connect_to(port);
  ASSERT_GE(c, 0);
  set_timeouts(up.fd);
  const int s = accept(up.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  set_timeouts(s);
  ASSERT_EQ(write(c, "hello", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(recv(s, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  auto command = [&](const std::string& line, const std::string& answer) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(child.wait_for_line(answer, 5000)) << line << ": " << child.output();
  };
  command("status", "open=1 accepted=1 refused=0 cuts=0 to_server=5 to_client=0 stalled=0");
  command("frobnicate", "error: unknown or malformed command \"frobnicate\"");
  command("rate server 500000", "ok rate");
  command("status", "stalled=0 rate_server=500000 rate_client=0");
  command("rate client x", "error: unknown or malformed command \"rate client x\"");
  command("rate off", "ok rate off");
  command("status", "rate_server=0 rate_client=0");
  command("cut", "ok cut");
  EXPECT_EQ(recv(c, buf, 1, 0), 0) << "the client's connection is closed";
  EXPECT_EQ(recv(s, buf, 1, 0), 0) << "the server's connection is closed";
  close(c);
  close(s);
  command("status", "open=0 accepted=1 refused=0 cuts=1");
  command("quit", "ok quit");
  EXPECT_EQ(child.wait_exit(5000), 0);
  close(in);
  unlink(fifo.c_str());
}

TEST(FaultProxyProgram, EveryRunsACommandOnSchedule) {
  Listener up;
  ChildProcess child({ZELTO_FAULTPROXY_PATH, "127.0.0.1", "0", "127.0.0.1",
                      std::to_string(up.port), "--every", "50", "status"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("listening on 127.0.0.1:", 5000));
  EXPECT_TRUE(child.wait_for_line("open=0 accepted=0", 5000)) << child.output();
  child.terminate();
}

// IPv6 on both sides, the listening address in brackets and the upstream one
// bare: the first line names [::1]:PORT and the bytes go through.
TEST(FaultProxyProgram, ForwardsOverIpv6) {
  ZELTO_SKIP_WITHOUT_IPV6();
  Listener up(true);
  ChildProcess child({ZELTO_FAULTPROXY_PATH, "[::1]", "0", "::1", std::to_string(up.port)});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("listening on [::1]:", 5000)) << child.output();
  EXPECT_TRUE(child.wait_for_line("forwarding to [::1]:" + std::to_string(up.port), 1000))
      << child.output();
  const uint16_t port = listening_port(child, "[::1]");
  ASSERT_NE(port, 0);
  const int c = connect_to(port, true);
  ASSERT_GE(c, 0);
  set_timeouts(up.fd);
  const int s = accept(up.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  set_timeouts(s);
  ASSERT_EQ(write(c, "hello", 5), 5);
  ASSERT_EQ(write(s, "there", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(recv(s, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(recv(c, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "there");
  close(c);
  close(s);
  child.terminate();
}
