// The fault proxy between plain loopback sockets: forwarding both ways (over
// either address family) and each fault on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/ip_endpoint.h"
#include "faultproxy/fault_proxy.h"
#include "testsupport/loopback_sockets.h"
#include "mynetlib/event_loop.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"

using zelto_faultproxy::Direction;
using zelto_faultproxy::FaultProxy;
using zelto_test::run_for;
using zelto_test::run_until;

namespace {

// The client side: a non-blocking socket connected to the proxy.
class Client {
 public:
  // The socket must not block: the thread that reads and writes here also runs the loop that
  // drives the proxy. connect() therefore returns before the connection is made, and its result is
  // not checked; a failed connection shows up later, when read() sets closed().
  explicit Client(uint16_t port, const std::string& ip = "127.0.0.1") {
    sockaddr_storage a{};
    zelto_tools::make_sockaddr(ip, port, &a);
    fd_ = socket(a.ss_family, SOCK_STREAM, 0);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    connect(fd_, reinterpret_cast<sockaddr*>(&a),
            a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  ~Client() { close(fd_); }
  // Writes all of bytes, driving the loop while the socket is full (bounded).
  bool write(const std::string& bytes) {
    size_t off = 0;
    return run_until([&] {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. After an error or a full socket, off stays where it is and the
      // next turn tries the same bytes again, until the 5 s are over.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
      return off == bytes.size();
    }, 5000);
  }
  // Reads what is there; notes the end of the stream.
  std::string read() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Zero is the orderly end of the stream, and an error such as a reset counts as closed too.
      // EAGAIN only means that nothing more is there now. Bytes read before the end are still
      // returned.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return out;
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Sets the proxy between Client sockets and one listening upstream endpoint, all driven by the
// same loop. Upstream connections are addressed by index in the order they were accepted, so the
// first connect_client() is connection 0 and the next is 1.
class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(grid.ok());
    upstream = &grid.listen("127.0.0.1", 0);
    ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", upstream->port()), 0);
  }
  void TearDown() override {
    proxy.stop();
    // The loop turns a little longer while the proxy and the grid still exist, since the members
    // are destroyed only after TearDown.
    run_for(20);
  }
  // A client connected through the proxy, with the upstream side accepted.
  std::unique_ptr<Client> connect_client() {
    auto c = std::make_unique<Client>(proxy.port());
    const size_t before = upstream->accepted();
    // accept_pending() gives the running total of accepted connections, so it has to rise above
    // the earlier count. Waiting for it makes the upstream index valid as soon as this returns.
    EXPECT_TRUE(run_until([&] { return upstream->accept_pending() > before; }, 3000));
    return c;
  }
  // Drives the loop until `want` bytes came in on the upstream side of connection i.
  std::string upstream_reads(size_t i, size_t want) {
    std::string got;
    // The result of the wait is ignored on purpose: after a time-out the caller gets what did
    // arrive, and its comparison shows the difference. The string can also be longer than want.
    run_until([&] {
      got += upstream->read_available(i);
      return got.size() >= want;
    }, 3000);
    return got;
  }
  std::string client_reads(Client& c, size_t want) {
    std::string got;
    run_until([&] {
      got += c.read();
      // A closed connection ends the wait early, as no more bytes can come.
      return got.size() >= want || c.closed();
    }, 3000);
    return got;
  }

  link_test::LoopbackGrid grid{{"127.0.0.1"}, 1};
  link_test::Endpoint* upstream = nullptr;
  FaultProxy proxy;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Steps through the alphabet by 7, giving a, h, o, v, c and so on. As 7 and 26 share no factor,
  // all 26 letters appear before the pattern repeats, so swapped or missing bytes show up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

}  // namespace

TEST_F(FaultProxyTest, ForwardsBothWaysAndCounts) {
  auto c = connect_client();
  const std::string up = pattern(300000), down = pattern(200000);
  ASSERT_TRUE(c->write(up));
  EXPECT_EQ(upstream_reads(0, up.size()), up);
  size_t off = 0;
  std::string got;
  ASSERT_TRUE(run_until([&] {
    // write() may take only part of the data when the socket is full. Sending and reading
    // therefore alternate in one loop; off remembers how much has been taken.
    if (off < down.size()) off += upstream->write(0, down.data() + off, down.size() - off);
    got += c->read();
    return got.size() >= down.size();
  }, 5000));
  EXPECT_EQ(got, down);
  EXPECT_EQ(proxy.counters().to_server, up.size());
  EXPECT_EQ(proxy.counters().to_client, down.size());
  EXPECT_EQ(proxy.open_connections(), 1u);
}

// offset is the number of bytes that still get through in direction dir before the cut: 0 lets
// nothing pass, and 999 holds back just the last of the 1000 bytes sent.
struct CutCase {
  const char* name;
  Direction dir;
  uint64_t offset;
};

void PrintTo(const CutCase& k, std::ostream* os) { *os << k.name; }

class FaultProxyCut : public FaultProxyTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FaultProxyCut, DeliversExactlyTheOffsetThenClosesBothSides) {
  const CutCase& k = GetParam();
  auto c = connect_client();
  proxy.cut_at(k.dir, k.offset);
  const std::string bytes = pattern(1000);
  std::string got;
  if (k.dir == Direction::kToServer) {
    ASSERT_TRUE(c->write(bytes));
    ASSERT_TRUE(run_until([&] {
      // Reads before asking for the close, so bytes that arrive together with the end of the
      // stream are still collected.
      got += upstream->read_available(0);
      return upstream->peer_closed(0);
    }, 3000));
    // closed() changes only inside read(), so each turn has to read first; the comma expression
    // does both and yields the second.
    EXPECT_TRUE(run_until([&] { return (c->read(), c->closed()); }, 3000));
  } else {
    ASSERT_EQ(upstream->write(0, bytes), bytes.size());
    ASSERT_TRUE(run_until([&] {
      got += c->read();
      return c->closed();
    }, 3000));
    EXPECT_TRUE(run_until([&] { return upstream->peer_closed(0); }, 3000));
  }
  EXPECT_EQ(got, bytes.substr(0, k.offset));
  EXPECT_EQ(proxy.counters().cuts, 1u);
  EXPECT_TRUE(run_until([&] { return proxy.open_connections() == 0; }, 1000));

  // One-shot: the next connection is left alone.
  auto c2 = connect_client();
  ASSERT_TRUE(c2->write(bytes));
  // Index 1, because the connection that was cut keeps index 0.
  EXPECT_EQ(upstream_reads(1, bytes.size()), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FaultProxyCut,
    ::testing::Values(CutCase{"ToServerMidway", Direction::kToServer, 7},
                      CutCase{"ToClientMidway", Direction::kToClient, 7},
                      CutCase{"ToServerBeforeAnything", Direction::kToServer, 0},
                      CutCase{"ToClientLastByte", Direction::kToClient, 999}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST_F(FaultProxyTest, CutAtCountsAcrossChunks) {
  auto c = connect_client();
  proxy.cut_at(Direction::kToServer, 15);
  ASSERT_TRUE(c->write("0123456789"));
  // Waiting for the first ten bytes makes sure that they passed the proxy as a chunk of their own.
  // They use up 10 of the 15, which leaves 5 for the next chunk: "abcde".
  EXPECT_EQ(upstream_reads(0, 10), "0123456789");
  ASSERT_TRUE(c->write("abcdefghij"));
  std::string got;
  ASSERT_TRUE(run_until([&] {
    got += upstream->read_available(0);
    return upstream->peer_closed(0);
  }, 3000));
  EXPECT_EQ(got, "abcde");
}

TEST_F(FaultProxyTest, CutClosesEveryOpenConnection) {
  auto a = connect_client();
  auto b = connect_client();
  proxy.cut();
  EXPECT_TRUE(run_until([&] { return (a->read(), b->read(), a->closed() && b->closed()); }, 3000));
  EXPECT_TRUE(run_until([&] { return upstream->peer_closed(0) && upstream->peer_closed(1); }, 3000));
  // The counter counts connections, not calls: one cut() with two open connections adds two.
  EXPECT_EQ(proxy.counters().cuts, 2u);
}

TEST_F(FaultProxyTest, StallHoldsBothDirectionsUntilItEnds) {
  auto c = connect_client();
  // A stall of 0 has no end of its own and lasts until resume().
  proxy.stall(0);
  // The write succeeds during the stall because the kernel's socket buffers take the bytes; it
  // says nothing about their arrival.
  ASSERT_TRUE(c->write("ping"));
  ASSERT_EQ(upstream->write(0, "pong"), 4u);
  run_for(200);
  EXPECT_EQ(upstream->read_available(0), "");
  EXPECT_EQ(c->read(), "");
  EXPECT_TRUE(proxy.stalled());
  proxy.resume();
  EXPECT_EQ(upstream_reads(0, 4), "ping");
  EXPECT_EQ(client_reads(*c, 4), "pong");

  // A timed stall ends by itself, and holds new connections too.
  proxy.stall(300);
  // The upstream connection is made even while the proxy stalls, so index 1 can be read. Only the
  // bytes wait: nothing is there after 100 ms, and "late" comes once the 300 ms are over.
  auto c2 = connect_client();
  ASSERT_TRUE(c2->write("late"));
  run_for(100);
  EXPECT_EQ(upstream->read_available(1), "");
  EXPECT_EQ(upstream_reads(1, 4), "late");
  EXPECT_FALSE(proxy.stalled());
}

TEST_F(FaultProxyTest, DelayHoldsEachChunkAndKeepsOrder) {
  auto c = connect_client();
  proxy.set_delay(300);
  ASSERT_TRUE(c->write("first,"));
  // The pause makes two chunks of the writes. The check for an empty upstream comes about 130 ms
  // after the first write, well within its 300 ms delay.
  run_for(30);
  ASSERT_TRUE(c->write("second"));
  run_for(100);
  EXPECT_EQ(upstream->read_available(0), "");
  EXPECT_EQ(upstream_reads(0, 12), "first,second");
  proxy.set_delay(0);
  ASSERT_TRUE(c->write("now"));
  EXPECT_EQ(upstream_reads(0, 3), "now");
}

TEST_F(FaultProxyTest, SplitKeepsEveryByteInOrder) {
  auto c = connect_client();
  proxy.set_split(true);
  const std::string bytes = pattern(5000);
  ASSERT_TRUE(c->write(bytes));
  EXPECT_EQ(upstream_reads(0, bytes.size()), bytes);
  ASSERT_EQ(upstream->write(0, bytes), bytes.size());
  EXPECT_EQ(client_reads(*c, bytes.size()), bytes);
}

// 60 KB at 40 KB/s towards the server: half of it has not arrived after
// 0.6 s, all of it arrives intact, and the other direction is not held.
// "rate off" lets what waits go at once.
TEST_F(FaultProxyTest, RateLimitPacesOneDirectionOnly) {
  auto c = connect_client();
  proxy.set_rate(Direction::kToServer, 40000);
  EXPECT_EQ(proxy.rate(Direction::kToServer), 40000u);
  EXPECT_EQ(proxy.rate(Direction::kToClient), 0u);
  const std::string up = pattern(60000), down = pattern(50000);
  // Taken before the write, so that the elapsed times below cover the whole paced transfer.
  const unsigned long long start = mynet::now_ms();
  ASSERT_TRUE(c->write(up));
  std::string got_down;
  size_t off = 0;
  ASSERT_TRUE(run_until([&] {
    if (off < down.size()) off += upstream->write(0, down.data() + off, down.size() - off);
    got_down += c->read();
    return got_down.size() >= down.size();
  }, 5000));
  EXPECT_EQ(got_down, down);
  std::string got_up;
  run_until([&] {
    got_up += upstream->read_available(0);
    return mynet::now_ms() - start >= 600;
  }, 5000);
  // At 40,000 bytes a second, 0.6 s allow 24,000 bytes. The bound of 40,000 leaves room for a
  // first burst and for a late check, yet is still below the 60,000 sent.
  EXPECT_LT(got_up.size(), 40000u) << "the limit holds the bytes back";
  EXPECT_GT(got_up.size(), 0u) << "yet some go at once";
  ASSERT_TRUE(run_until([&] {
    got_up += upstream->read_available(0);
    return got_up.size() >= up.size();
  }, 5000));
  EXPECT_EQ(got_up, up);
  // The lower bound is 1 s, not 1.5 s, so up to 20,000 bytes may go ahead of the pacing: the other
  // 40,000 need a full second.
  EXPECT_GE(mynet::now_ms() - start, 1000u) << "60 KB at 40 KB/s take about 1.5 s";

  // Lifted, a second burst goes at once.
  proxy.set_rate(Direction::kToServer, 100);
  ASSERT_TRUE(c->write(up));
  run_for(100);
  proxy.set_rate(Direction::kToServer, 0);
  EXPECT_EQ(upstream_reads(0, up.size()), up);
}

TEST_F(FaultProxyTest, RefuseResetsNewConnectionsOnly) {
  auto kept = connect_client();
  proxy.set_refuse(true);
  // Built directly, because connect_client() waits for an upstream connection, and a refused
  // client gets none.
  Client refused(proxy.port());
  EXPECT_TRUE(run_until([&] { return (refused.read(), refused.closed()); }, 3000));
  // Gives an unwanted upstream connection time to appear before the total is checked. The one
  // counted belongs to kept.
  run_for(50);
  EXPECT_EQ(upstream->accept_pending(), 1u) << "no upstream connection for a refused client";
  EXPECT_EQ(proxy.counters().refused, 1u);
  ASSERT_TRUE(kept->write("still"));
  EXPECT_EQ(upstream_reads(0, 5), "still");
  proxy.set_refuse(false);
  auto again = connect_client();
  ASSERT_TRUE(again->write("back"));
  // The refused client used up no upstream index, so this connection is number 1.
  EXPECT_EQ(upstream_reads(1, 4), "back");
}

TEST_F(FaultProxyTest, UpstreamGoneClosesTheClient) {
  auto c = connect_client();
  upstream->close_peer(0);
  EXPECT_TRUE(run_until([&] { return (c->read(), c->closed()); }, 3000));
  EXPECT_TRUE(run_until([&] { return proxy.open_connections() == 0; }, 1000));
}

// Each side of the proxy on its own family: bytes go both ways, and a cut
// at an offset still counts exactly (the upstream address is the one given).
struct FamilyCase {
  const char* name;
  const char* listen_ip;
  const char* upstream_ip;
};

void PrintTo(const FamilyCase& k, std::ostream* os) { *os << k.name; }

// Does not build on FaultProxyTest, whose addresses are fixed to IPv4. The test makes its own grid
// and proxy from the parameter and has to stop the proxy itself.
class FaultProxyFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FaultProxyFamilies, ForwardsBothWaysAndCutsAtTheOffset) {
  // Each of the pairs has IPv6 on at least one side, so none can run on a machine without it.
  ZELTO_SKIP_WITHOUT_IPV6();
  const FamilyCase& k = GetParam();
  link_test::LoopbackGrid grid{{k.upstream_ip}, 1};
  ASSERT_TRUE(grid.ok());
  link_test::Endpoint& up = grid.listen(k.upstream_ip, 0);
  FaultProxy proxy;
  ASSERT_EQ(proxy.start(k.listen_ip, 0, k.upstream_ip, up.port()), 0);
  EXPECT_EQ(proxy.ip(), k.listen_ip);
  ASSERT_NE(proxy.port(), 0);

  Client c(proxy.port(), k.listen_ip);
  ASSERT_TRUE(run_until([&] { return up.accept_pending() == 1; }, 3000));
  const std::string bytes = pattern(70000);
  ASSERT_TRUE(c.write(bytes));
  std::string got;
  ASSERT_TRUE(run_until([&] {
    got += up.read_available(0);
    return got.size() >= bytes.size();
  }, 3000));
  EXPECT_EQ(got, bytes);
  // Only bytes towards the client count for this cut. The 70,000 already sent to the server do
  // not, so exactly 11 of the next 100 arrive.
  proxy.cut_at(Direction::kToClient, 11);
  ASSERT_EQ(up.write(0, bytes.substr(0, 100)), 100u);
  got.clear();
  ASSERT_TRUE(run_until([&] {
    got += c.read();
    return c.closed();
  }, 3000));
  EXPECT_EQ(got, bytes.substr(0, 11));
  EXPECT_TRUE(run_until([&] { return up.peer_closed(0); }, 3000));
  proxy.stop();
  run_for(20);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, FaultProxyFamilies,
    ::testing::Values(FamilyCase{"Ipv6ToIpv6", "::1", "::1"},
                      FamilyCase{"Ipv6ToIpv4", "::1", "127.0.0.1"},
                      FamilyCase{"Ipv4ToIpv6", "127.0.0.1", "::1"}),
    [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.name); });

TEST(FaultProxyStart, NoUpstreamListeningClosesTheClient) {
  // Holding the port bound also keeps other programs from listening on it, so the connection is
  // sure to be refused.
  link_test::LoopbackGrid grid{{"127.0.0.1"}, 1};  // bound, not listening: refused
  ASSERT_TRUE(grid.ok());
  FaultProxy proxy;
  // start() succeeds although nothing listens upstream; the failure shows only when a client
  // connects, as the close of that client.
  ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", grid.port(0)), 0);
  Client c(proxy.port());
  EXPECT_TRUE(run_until([&] { return (c.read(), c.closed()); }, 3000));
  proxy.stop();
  run_for(20);
}

TEST(FaultProxyStart, BadAddressIsAnError) {
  FaultProxy proxy;
  EXPECT_NE(proxy.start("not-an-ip", 0, "127.0.0.1", 1), 0);
  // A fresh proxy for each bad address, so one failed start cannot influence the next. The
  // upstream address is checked by start() itself, before any client connects.
  FaultProxy other;
  EXPECT_NE(other.start("127.0.0.1", 0, "nope", 1), 0);
  FaultProxy bracketed;  // the library takes literals; brackets are the program's
  EXPECT_NE(bracketed.start("[::1]", 0, "::1", 1), 0);
}
