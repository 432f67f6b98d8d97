// The zelto-reportserver program, run as a child process on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "report/report_datagram.h"

namespace {

// A child with its standard output and error on pipes; every wait is bounded.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZELTO_REPORTSERVER_PROGRAM));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ZELTO_REPORTSERVER_PROGRAM, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The next whole line of stdout (or stderr), or "" after timeout_ms.
  std::string line(bool from_stderr, int timeout_ms = 3000) {
    std::string& buf = from_stderr ? err_buf_ : out_buf_;
    int fd = from_stderr ? err_ : out_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // Exit status after SIGTERM (or on its own), -1 on timeout.
  int wait_exit(bool terminate, int timeout_ms = 3000) {
    if (terminate) kill(pid_, SIGTERM);
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool exited_ = false;
};

// The port the program announces on its first stderr line.
uint16_t listening_port(Child& child) {
  std::string l = child.line(true);
  size_t colon = l.rfind(':');
  if (l.find("listening on 127.0.0.1:") == std::string::npos || colon == std::string::npos) {
    ADD_FAILURE() << "no listening line: " << l;
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(l.substr(colon + 1)));
}

class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 300000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  void send(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or "" after the receive time-out.
  std::string receive() {
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
};

std::string datagram(uint32_t batch) {
  zelto_report::EventQueue q;
  auto ev = std::make_unique<zelto_report::RPEvent>();
  ev->setText("_n", "u_ping").setNumber("nn", 3).setText("vid", "v").setText("account", "a");
  ev->setNumber("uid", 5).setNumber("lts", 100);
  q.push_back(std::move(ev));
  return zelto_report::build_datagram(batch, 0, zelto_report::encode_batch(q, 10, 1388).payload);
}

TEST(ReportServerProgram, JsonLinesAndAcknowledgements) {
  Child child({"127.0.0.1", "0", "--json"});
  uint16_t port = listening_port(child);
  ASSERT_NE(port, 0);
  Client client;
  client.send(port, datagram(6));
  std::string ack = client.receive();
  uint32_t n = 0;
  ASSERT_TRUE(zelto_report::parse_ack(ack.data(), ack.size(), &n));
  EXPECT_EQ(n, 6u);
  std::string line = child.line(false);
  EXPECT_EQ(line.rfind("{\"_batch\":6,\"_from\":\"127.0.0.1:", 0), 0u) << line;
  EXPECT_NE(line.find("\"_s\":\"sig\",\"_t\":1,\"vid\":\"v\",\"account\":\"a\",\"uid\":5,"
                      "\"_n\":\"u_ping\",\"lts\":100,\"nn\":3}"),
            std::string::npos)
      << line;
  EXPECT_EQ(child.wait_exit(true), 0);
  EXPECT_NE(child.line(true).find("1 datagrams, 1 events, 0 malformed, 1 acks sent"),
            std::string::npos);
}

TEST(ReportServerProgram, SummaryLinesWithoutJson) {
  Child child({"127.0.0.1", "0"});
  uint16_t port = listening_port(child);
  Client client;
  client.send(port, datagram(2));
  EXPECT_FALSE(client.receive().empty());
  EXPECT_NE(child.line(false).find("batch 2 from 127.0.0.1:"), std::string::npos);
  client.send(port, "junk");
  EXPECT_NE(child.line(false).find("malformed datagram from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(child.wait_exit(true), 0);
}

TEST(ReportServerProgram, SilentAndDropEvery) {
  {
    Child child({"127.0.0.1", "0", "--silent"});
    uint16_t port = listening_port(child);
    Client client;
    client.send(port, datagram(1));
    EXPECT_EQ(client.receive(), "");
  }
  {
    Child child({"--drop-every", "2", "127.0.0.1", "0"});
    uint16_t port = listening_port(child);
    Client client;
    std::vector<bool> got;
    for (uint32_t i = 1; i <= 4; ++i) {
      client.send(port, datagram(i));
      got.push_back(!client.receive().empty());
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
  }
}

TEST(ReportServerProgram, BadArgumentsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--drop-every"}, {"--drop-every", "x"}, {"--bogus"}, {"127.0.0.1", "70000"},
      {"127.0.0.1", "-1"}, {"127.0.0.1", "1", "extra"}};
  for (const auto& args : cases) {
    Child child(args);
    EXPECT_EQ(child.wait_exit(false), 2) << args[0];
  }
  Child bad_address({"nonsense", "0"});
  EXPECT_EQ(bad_address.wait_exit(false), 1);
}

TEST(ReportServerProgram, HelpNamesTheDefaults) {
  Child child({"--help"});
  std::string text = child.line(false) + child.line(false) + child.line(false);
  EXPECT_EQ(child.wait_exit(false), 0);
  EXPECT_NE(text.find("default 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("default 8000"), std::string::npos) << text;
}

}  // namespace
