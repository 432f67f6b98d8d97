// zelto-devserver as a child process on ephemeral loopback ports: its event
// lines are buffered, yet each reaches standard output within a bounded time
// and none is lost when the program is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"

using cli_test::ChildProcess;
namespace wire = zeltosessionsdk;

namespace {

// A blocking loopback client with bounded waits.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send_all(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until a frame of uri arrived or timeout_ms passed.
  bool wait_for_uri(uint32_t uri, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      while (in_.size() >= wire::kFrameHeaderSize) {
        wire::FrameHeader h;
        wire::readFrameHeader(in_, h);
        if (h.len < wire::kFrameHeaderSize || in_.size() < h.len) break;
        in_.erase(0, h.len);
        if (h.uri == uri) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// Logged in first: joins need a login.
std::string joins_then_ping(uint32_t first_gid, uint32_t n) {
  wire::PUserLogin login;
  login.account = "olga";
  std::string out = wire::buildFrame(login.uri, login);
  for (uint32_t gid = first_gid; gid < first_gid + n; ++gid) {
    wire::PUserJoinMediaGroup j;
    j.gid = gid;
    out += wire::buildFrame(j.uri, j);
  }
  wire::PPlus ping;
  return out + wire::buildFrame(ping.uri, ping);
}

size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class DevserverOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_line("zelto-devserver ready", 10000)) << child.output();
    std::smatch m;
    const std::string out = child.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("link server 127\\.0\\.0\\.1:([0-9]+)")));
    port = static_cast<uint16_t>(std::stoi(m[1]));
  }
  ChildProcess child{{ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account", "127.0.0.1:0",
                      "--report", "127.0.0.1:0"}};
  uint16_t port = 0;
};

}  // namespace

TEST_F(DevserverOutput, LinesAppearWithoutFurtherTraffic) {
  Socket s(port);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.send_all(joins_then_ping(1, 40)));
  ASSERT_TRUE(s.wait_for_uri(wire::PPlus::uri, 10000));
  // Nothing else happens: the periodic flush alone must bring the last line out.
  EXPECT_TRUE(child.wait_for_line("joins channel gid 40", 10000)) << child.output();
  EXPECT_EQ(count_containing(child.lines(), "joins channel gid"), 40u);
}

TEST_F(DevserverOutput, StoppingFlushesEveryLineInOrder) {
  Socket s(port);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.send_all(joins_then_ping(1, 300)));
  ASSERT_TRUE(s.wait_for_uri(wire::PPlus::uri, 10000));
  // Every join has been read and reported; stop before the periodic flush.
  child.terminate(10000);
  const std::vector<std::string> lines = child.lines();
  EXPECT_EQ(count_containing(lines, "joins channel gid"), 300u) << child.output();
  size_t last_join = 0, stopping = 0, closed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("joins channel gid 300") != std::string::npos) last_join = i;
    if (lines[i] == "stopping (SIGTERM)") stopping = i;
    if (lines[i].find("closed   \"olga\"") != std::string::npos) closed = i;
  }
  EXPECT_GT(stopping, last_join);
  EXPECT_GT(closed, stopping);  // the connection closed by the stop is reported too
  EXPECT_EQ(child.wait_exit(1000), 0);
}
