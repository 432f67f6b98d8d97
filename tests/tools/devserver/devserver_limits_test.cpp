// zelto-devserver in process against hostile and careless clients, on
// ephemeral loopback ports: relay needs a login and carries its identity,
// uids stay unique across a restart, names cannot forge lines, and the caps
// and time-outs refuse what they bound with a line saying so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "testsupport/loop_harness.h"

namespace ds = zelto_devserver;
namespace sess = zeltosessionsdk::protocol::zelto_session;
namespace wire = zeltosessionsdk;
using zelto_test::run_for;
using zelto_test::run_until;

namespace {

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw link client on the test's thread: the server runs on the same loop,
// so every wait turns the loop while it reads what arrived.
class Raw {
 public:
  explicit Raw(uint16_t port) : fd_(connect_to(port)) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& b) {
    size_t off = 0;
    for (int spins = 0; off < b.size() && spins < 100000; ++spins) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) return;
      else run_for(1);
    }
  }
  // Reads what is there; true once the peer has closed.
  bool pump() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      break;
    }
    while (in_.size() >= wire::kFrameHeaderSize) {
      wire::FrameHeader h;
      wire::readFrameHeader(in_, h);
      if (h.len < wire::kFrameHeaderSize || in_.size() < h.len) break;
      frames_.push_back(in_.substr(0, h.len));
      in_.erase(0, h.len);
    }
    return closed_;
  }
  // The frames of uri received so far (waits up to ms for at least one).
  std::vector<std::string> frames(uint32_t uri, uint32_t ms = 0) {
    std::vector<std::string> out;
    run_until(
        [&] {
          pump();
          out.clear();
          for (const auto& f : frames_) {
            wire::FrameHeader h;
            wire::readFrameHeader(f, h);
            if (h.uri == uri) out.push_back(f);
          }
          return !out.empty();
        },
        ms);
    return out;
  }
  bool wait_closed(uint32_t ms) { return run_until([&] { return pump(); }, ms); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string in_;
  std::vector<std::string> frames_;
  bool closed_ = false;
};

std::string login(const std::string& account, uint32_t uid) {
  wire::PUserLogin p;
  p.account = account;
  p.token = "tk";
  p.uid = uid;
  return wire::buildFrame(p.uri, p);
}

uint16_t res_of(const std::string& frame) {
  wire::FrameHeader h;
  wire::readFrameHeader(frame, h);
  return h.res;
}

std::string envelope(uint32_t from_uid, const std::string& from, uint32_t to_uid,
                     const std::string& text) {
  sess::PIMMessage im;
  im.data = text;
  sess::PP2PMessage2 env;
  env.from_uid = from_uid;
  env.from_account = from;
  env.to_uid = to_uid;
  env.payload = wire::buildFrame(sess::PIMMessage::uri, im);
  env.payloadLen = static_cast<uint16_t>(env.payload.size());
  return wire::buildFrame(env.uri, env);
}

// One HTTP exchange with the account service from another thread, the loop
// turning meanwhile; returns the whole answer ("" on failure).
std::string http_exchange(uint16_t port, const std::string& request) {
  auto f = std::async(std::launch::async, [port, request] {
    const int fd = connect_to(port);
    if (fd < 0) return std::string();
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      const size_t cl = in.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos &&
          in.size() >= end + 4 + std::stoul(in.substr(cl + 16)))
        break;
    }
    ::close(fd);
    return in;
  });
  run_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            5000);
  return f.get();
}

std::string lookup_request(const std::string& account) {
  const std::string body = "{\"vkey\":\"demo\",\"account\":\"" + account + "\"}";
  return "POST /mock/authenticate HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DevserverLimits : public ::testing::Test {
 protected:
  void start(ds::Options o = ds::Options()) {
    o.link = {"127.0.0.1", 0};
    o.account = {"127.0.0.1", 0};
    o.report = {"127.0.0.1", 0};
    server = std::make_unique<ds::DevServer>([this](const std::string& l) { lines.push_back(l); });
    std::string error;
    ASSERT_TRUE(server->start(o, &error)) << error;
    link = server->link_endpoint().port;
  }
  void TearDown() override {
    if (server) server->stop();
    run_for(20);
  }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string find(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return l;
    return "";
  }
  bool logged_in(Raw& c) {
    auto res = c.frames(wire::PUserLoginRes::uri, 3000);
    return !res.empty() && res_of(res.back()) == 200;
  }

  std::unique_ptr<ds::DevServer> server;
  std::vector<std::string> lines;
  uint16_t link = 0;
};

}  // namespace

// A connection that never logged in cannot relay, however it names itself;
// once logged in, what it relays carries its login's uid and account.
TEST_F(DevserverLimits, RelayNeedsALoginAndCarriesTheLoginsIdentity) {
  start();
  Raw bob(link);
  bob.send(login("bob", 10002));
  ASSERT_TRUE(logged_in(bob));
  Raw mallory(link);
  mallory.send(envelope(1, "admin", 10002, "I am admin"));
  sess::PChanMessage chan;
  chan.from = 1;
  chan.from_account = "admin";
  chan.sid = 7;
  mallory.send(wire::buildFrame(chan.uri, chan));
  ASSERT_TRUE(run_until([&] { return count("refused  (conn") >= 2; }, 3000))
      << ::testing::PrintToString(lines);
  EXPECT_NE(find("refused  (conn").find("before logging in: dropped"), std::string::npos);
  EXPECT_TRUE(bob.frames(sess::PP2PMessage2::uri, 100).empty()) << "a forged envelope went through";
  EXPECT_EQ(server->features().refused_before_login(), 2u);

  mallory.send(login("mallory", 10003));
  ASSERT_TRUE(logged_in(mallory));
  mallory.send(envelope(1, "admin", 10002, "still admin?"));
  const auto got = bob.frames(sess::PP2PMessage2::uri, 3000);
  ASSERT_EQ(got.size(), 1u);
  sess::PP2PMessage2 env;
  zelto_linkserver::Frame::of(got[0]).decode(env);
  EXPECT_EQ(env.from_uid, 10003u);
  EXPECT_EQ(env.from_account, "mallory");
  sess::PIMMessage im;
  auto body = wire::frameBody(env.payload);
  im.unmarshal(body);
  EXPECT_EQ(im.data, "still admin?");  // the rest of the envelope as it came
}

// After a restart of the server, a client that logs in again presents the uid
// it kept: the registry takes it, so a newcomer's lookup never hands it out
// again, and a login presenting a uid that another account holds is refused.
TEST_F(DevserverLimits, UidsStayUniqueAcrossARestart) {
  start();
  const uint16_t account = server->account_endpoint().port;
  Raw carol(link);
  carol.send(login("carol", 10001));  // kept from before the restart; no lookup
  ASSERT_TRUE(logged_in(carol));

  const std::string dave = http_exchange(account, lookup_request("dave"));
  ASSERT_NE(dave.find("200 OK"), std::string::npos) << dave;
  EXPECT_EQ(dave.find("\"uid\":10001"), std::string::npos) << dave;
  EXPECT_NE(dave.find("\"uid\":10002"), std::string::npos) << dave;
  // carol's own lookup later gives her the uid she holds.
  const std::string again = http_exchange(account, lookup_request("carol"));
  EXPECT_NE(again.find("\"uid\":10001"), std::string::npos) << again;

  // eve presents carol's uid (and then dave's): refused, with a line.
  for (uint32_t taken : {10001u, 10002u}) {
    Raw eve(link);
    eve.send(login("eve", taken));
    const auto res = eve.frames(wire::PUserLoginRes::uri, 3000);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res_of(res[0]), zelto_linkserver::LinkServer::kLoginConflict);
  }
  EXPECT_EQ(count("refused  login"), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(find("refused  login").find("uid 10001"), std::string::npos);
  // The uid still reaches carol alone.
  Raw sender(link);
  sender.send(login("sam", 10009));
  ASSERT_TRUE(logged_in(sender));
  sender.send(envelope(10009, "sam", 10001, "for carol"));
  EXPECT_EQ(carol.frames(sess::PP2PMessage2::uri, 3000).size(), 1u);
}

// An account name cannot forge a line or reach the terminal with escapes.
TEST_F(DevserverLimits, NamesInLoginAndCloseLinesAreQuoted) {
  start();
  {
    Raw c(link);
    c.send(login("x\n10:00:00.000  login    admin uid 1\x1b[2J", 0));
    ASSERT_TRUE(logged_in(c));
  }
  ASSERT_TRUE(run_until([&] { return count("closed   ") == 1; }, 3000));
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
  EXPECT_NE(find("login    \"x\\x0a10:00:00.000").find("\\x1b[2J\" uid 0"), std::string::npos)
      << ::testing::PrintToString(lines);
  EXPECT_NE(find("closed   \"x\\x0a"), "");
}

// Connections over the cap are refused with a line; connections that never
// log in are closed after the time-out, logged-in ones are not.
TEST_F(DevserverLimits, ConnectionCapAndLoginTimeOut) {
  ds::Options o;
  o.link_limits.max_connections = 3;
  o.link_limits.login_timeout_ms = 1000;
  start(o);
  Raw a(link), b(link), c(link);
  a.send(login("ann", 0));
  ASSERT_TRUE(logged_in(a));
  ASSERT_TRUE(run_until([&] { return server->link().open_connections() == 3; }, 3000));
  Raw d(link);
  EXPECT_TRUE(d.wait_closed(3000));
  EXPECT_EQ(server->link().refused_connections(), 1u);
  EXPECT_NE(find("refused  link connection from 127.0.0.1:"), "") << ::testing::PrintToString(lines);
  EXPECT_EQ(count("closed   conn 0"), 0u) << "a refused connection was never open";

  EXPECT_TRUE(b.wait_closed(3000));
  EXPECT_TRUE(c.wait_closed(3000));
  EXPECT_NE(find("did not log in within 1000 ms"), "") << ::testing::PrintToString(lines);
  run_for(1100);
  EXPECT_FALSE(a.pump()) << "a logged-in client stays";
  EXPECT_EQ(server->link().open_connections(), 1u);
}

// Frames that are never finished cannot take more than the bound in all:
// the connection whose frame would pass it is closed, the others stay.
TEST_F(DevserverLimits, PartlyReceivedFramesAreBoundedInAll) {
  ds::Options o;
  o.link_limits.max_partial_total = 1u << 20;
  start(o);
  std::vector<std::unique_ptr<Raw>> conns;
  std::string head(10, '\0');
  const uint32_t len = 1u << 20;  // announced, never completed
  std::memcpy(&head[0], &len, 4);
  const std::string part = head + std::string(400u << 10, 'p');
  const char* const passed = "partly received frames of all connections passed 1048576 bytes";
  for (size_t i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Raw>(link));
    conns.back()->send(part);
    // Each part is in whole before the next one starts (a slow build reads
    // a part in several turns, and the order of the closes would vary).
    if (i < 2)
      run_until([&] { return server->link().partial_bytes() >= (i + 1) * (400u << 10); }, 3000);
    else
      run_until([&] { return count(passed) >= i - 1; }, 3000);
  }
  run_until([&] { return server->link().open_connections() <= 2; }, 3000);
  EXPECT_EQ(server->link().open_connections(), 2u);
  EXPECT_LE(server->link().partial_bytes(), 1u << 20);
  EXPECT_EQ(count(passed), 2u) << ::testing::PrintToString(lines);
}

// A lookup client that pipelines without reading is closed once its answers
// pass the bound; names over 16 KiB and lookups past a full table are refused.
TEST_F(DevserverLimits, AccountServiceBoundsAnswersNamesAndTheTable) {
  ds::Options o;
  o.account_limits.max_queued = 64u << 10;
  o.max_uids = 3;
  start(o);
  const uint16_t account = server->account_endpoint().port;
  const int fd = connect_to(account);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::string many;
  for (int i = 0; i < 200; ++i) many += lookup_request("pipe");
  // The socket buffers on both sides take megabytes before the server queues.
  run_until(
      [&] {
        (void)::send(fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        run_for(2);
        return count("closed   account connection") != 0;
      },
      20000);
  ::close(fd);
  EXPECT_NE(find("closed   account connection: more than 65536 bytes of answers"), "")
      << ::testing::PrintToString(lines);

  const std::string huge = http_exchange(account, lookup_request(std::string(17u << 10, 'h')));
  EXPECT_NE(huge.find("HTTP/1.1 413"), std::string::npos) << huge.substr(0, 80);
  EXPECT_EQ(huge.find("\"uid\""), std::string::npos);
  for (const char* name : {"u1", "u2"})
    EXPECT_NE(http_exchange(account, lookup_request(name)).find("200 OK"), std::string::npos);
  const std::string full = http_exchange(account, lookup_request("u3"));
  EXPECT_NE(full.find("HTTP/1.1 503"), std::string::npos) << full.substr(0, 80);
  EXPECT_NE(http_exchange(account, lookup_request("u1")).find("200 OK"), std::string::npos)
      << "known names are still answered";
}

// One connection flooding logins is cut off after a few; others are served.
TEST_F(DevserverLimits, ALoginFloodOnOneConnectionIsCutOff) {
  start();
  Raw flood(link);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += login("f" + std::to_string(i), 0);
  flood.send(many);
  EXPECT_TRUE(flood.wait_closed(5000));
  EXPECT_LE(flood.frames(wire::PUserLoginRes::uri).size(), 16u);
  EXPECT_NE(find("more than 16 logins on one connection"), "") << ::testing::PrintToString(lines);
  Raw ok(link);
  ok.send(login("fine", 0));
  EXPECT_TRUE(logged_in(ok));
}

// --quiet-messages: one summary line per sender and second instead of one
// line per message; other lines stay.
TEST_F(DevserverLimits, QuietMessagesSummariseEachSender) {
  ds::Options o = ds::parse_options({"--quiet-messages"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  start(o);
  Raw a(link), b(link);
  a.send(login("ann", 11));
  b.send(login("bea", 12));
  ASSERT_TRUE(logged_in(a));
  ASSERT_TRUE(logged_in(b));
  for (int i = 0; i < 50; ++i) a.send(envelope(11, "ann", 12, "hi " + std::to_string(i)));
  ASSERT_EQ(b.frames(sess::PP2PMessage2::uri, 3000).size() > 0, true);
  ASSERT_TRUE(run_until([&] { return b.frames(sess::PP2PMessage2::uri).size() == 50; }, 3000));
  ASSERT_TRUE(run_until([&] { return count("messages ann") == 1; }, 3000));
  EXPECT_EQ(count("instant  "), 0u);
  EXPECT_NE(find("messages ann in the last second: 50 instant"), "")
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count("login    "), 2u);
}

// The sockets of the development servers have Nagle's algorithm off.
TEST_F(DevserverLimits, AcceptedSocketsSendWithoutDelay) {
  start();
  // Read the option back on the server's side of a link connection.
  Raw c(link);
  ASSERT_TRUE(run_until([&] { return server->link().open_connections() == 1; }, 3000));
  c.send(login("nagle", 0));
  ASSERT_TRUE(logged_in(c));
  int found = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != link)
      continue;
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);  // the accepted one (the client's side has the other port)
}

// Every limit has a flag; a bad value is an error that names the range, and
// without flags the defaults hold.
TEST(DevserverLimitFlags, SetTheLimitsAndRefuseBadValues) {
  const ds::Options o = ds::parse_options(
      {"--max-connections", "10", "--max-account-connections", "11", "--login-timeout-ms", "0",
       "--slow-consumer-bytes", "65536", "--slow-consumer-ms", "300", "--slow-consumer-hold-ms",
       "20", "--max-queued-bytes", "1048576", "--max-partial-bytes", "2048", "--max-uids", "5",
       "--http-per-address", "3", "--quiet-messages"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.link_limits.max_connections, 10u);
  EXPECT_EQ(o.account_limits.max_connections, 11u);
  EXPECT_EQ(o.link_limits.login_timeout_ms, 0u);
  EXPECT_EQ(o.link_limits.queue_high, 65536u);
  EXPECT_EQ(o.link_limits.queue_low, 16384u);
  EXPECT_EQ(o.link_limits.stall_ms, 300u);
  EXPECT_EQ(o.link_limits.max_hold_ms, 20u);
  EXPECT_EQ(o.link_limits.max_queued, 1048576u);
  EXPECT_EQ(o.link_limits.max_partial_total, 2048u);
  EXPECT_EQ(o.max_uids, 5u);
  EXPECT_EQ(o.http_per_address, 3u);
  EXPECT_TRUE(o.quiet_messages);
  const ds::Options d = ds::parse_options({});
  EXPECT_FALSE(d.quiet_messages);
  EXPECT_EQ(d.link_limits.max_connections, 4096u);
  EXPECT_EQ(d.link_limits.queue_high, 4u << 20);
  EXPECT_EQ(d.link_limits.login_timeout_ms, 30000u);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--max-connections"}, {"--max-connections", "0"},
        {"--max-connections", "x"}, {"--slow-consumer-bytes", "10"}, {"--max-uids", "-1"}}) {
    const std::string error = ds::parse_options(bad).error;
    EXPECT_NE(error.find(bad[0]), std::string::npos) << error;
  }
  for (const char* flag : {"--max-connections", "--login-timeout-ms", "--slow-consumer-bytes",
                           "--max-partial-bytes", "--max-uids", "--quiet-messages",
                           "--http-per-address", "--slow-consumer-hold-ms"})
    EXPECT_NE(ds::help_text().find(flag), std::string::npos) << flag;
}
