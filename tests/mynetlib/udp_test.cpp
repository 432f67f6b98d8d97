// UDP sockets over loopback: datagrams with their sender, IPv6, the 2048-byte cut,
// send and receive errors, and owners that delete the socket inside its callbacks.
#include "mynetlib/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/net_test_util.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"

namespace {

using mynet::ByteBufferPtr;
using mynet::InetSocketAddress;
using mynet::NetworkUdpSocket;
using zelto_test::run_for;
using zelto_test::run_until;

// The callbacks append to senders and datagrams together, so the same index in both describes one
// datagram; closed counts on_close calls, which lets a test tell one report from two.
struct Inbox {
  std::vector<InetSocketAddress> senders;
  std::vector<ByteBufferPtr> datagrams;
  int closed = 0;
};

// A socket whose datagrams land in an inbox; the test owns both.
struct Endpoint {
  // Binding to port 0 lets the kernel pick a free port, so tests don't collide; port() reads back
  // the one chosen.
  explicit Endpoint(const std::string& ip = "127.0.0.1")
      : socket(new NetworkUdpSocket(ip, 0)), inbox(std::make_shared<Inbox>()) {
    // The callbacks hold their own reference to the inbox instead of this, so they stay valid
    // after the Endpoint is gone or its socket has been released to another owner.
    auto box = inbox;
    socket->on_recv = [box](const InetSocketAddress& from, const ByteBufferPtr& data) {
      box->senders.push_back(from);
      box->datagrams.push_back(data);
    };
    socket->on_close = [box] { ++box->closed; };
  }
  uint16_t port() const { return static_cast<uint16_t>(socket->local_address().port); }

  std::unique_ptr<NetworkUdpSocket> socket;
  std::shared_ptr<Inbox> inbox;
};

using net_test::buffer_of;
using net_test::pattern;
using net_test::unused_udp_port;

// The descriptor of our own UDP socket bound to the port (the object hides its handle).
int udp_fd_of(uint16_t port) {
  // Descriptors 0 to 2 are the standard streams, so the scan starts at 3. getsockopt fails on a
  // closed descriptor or one that is not a socket, and the type test passes over stream sockets.
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    struct sockaddr_in a;
    // getsockopt wrote the option's size into len, so it must be set to the address size again
    // before getsockname reads it.
    len = sizeof(a);
    // Only IPv4 sockets match, and the port is stored in network byte order, hence ntohs. With no
    // match the result is -1, which callers must check before using it as a descriptor.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

class UdpTest : public ::testing::Test {
 protected:
  zelto_test::LogCapture log_;
};

TEST_F(UdpTest, TenByteDatagramArrivesWithItsSender) {
  Endpoint receiver("0.0.0.0");
  Endpoint sender;
  ASSERT_NE(receiver.port(), 0);
  ASSERT_NE(sender.port(), 0);
  EXPECT_FALSE(receiver.socket->closed());
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of("0123456789"));
  ASSERT_TRUE(run_until([&] { return !receiver.inbox->datagrams.empty(); }));
  EXPECT_EQ(receiver.inbox->senders[0], InetSocketAddress("127.0.0.1", sender.port()));
  const ByteBufferPtr& d = receiver.inbox->datagrams[0];
  EXPECT_EQ(d->position(), 0u);
  EXPECT_EQ(d->remaining(), 10u);
  EXPECT_EQ(d->get_rest(), "0123456789");
  EXPECT_TRUE(log_.lines().empty());
}

// The IPv6 socket the report sender makes for an IPv6 server: it sends to
// ::1, receives with its sender's IPv6 address, and refuses an IPv4
// destination (an IPv6-only socket) with the send-error line.
TEST_F(UdpTest, AnIpv6SocketTalksToIpv6PeersOnly) {
  ZELTO_SKIP_WITHOUT_IPV6();
  Endpoint receiver("::");
  Endpoint sender("::1");
  ASSERT_NE(receiver.port(), 0);
  ASSERT_NE(sender.port(), 0);
  EXPECT_TRUE(receiver.socket->ipv6());
  EXPECT_EQ(receiver.socket->local_address().ip, "::");
  sender.socket->send("::1", receiver.port(), buffer_of("over six"));
  // The same address in brackets must reach the same peer as the bare form.
  sender.socket->send("[::1]", receiver.port(), buffer_of("bracketed"));
  ASSERT_TRUE(run_until([&] { return receiver.inbox->datagrams.size() == 2; }));
  EXPECT_EQ(receiver.inbox->senders[0], InetSocketAddress("::1", sender.port()));
  EXPECT_EQ(receiver.inbox->datagrams[0]->get_rest(), "over six");
  EXPECT_EQ(receiver.inbox->datagrams[1]->get_rest(), "bracketed");
  EXPECT_TRUE(log_.lines().empty());

  Endpoint v4("127.0.0.1");
  receiver.socket->send("127.0.0.1", v4.port(), buffer_of("wrong family"));
  // Absence can't be waited for with a condition, so the loop runs for a fixed while to give a
  // wrongly delivered datagram time to show up.
  run_for(50);
  EXPECT_TRUE(v4.inbox->datagrams.empty());
  EXPECT_TRUE(log_.contains("[ net  ] send error. "));
}

TEST_F(UdpTest, LongDatagramArrivesCutTo2048Bytes) {
  Endpoint receiver;
  Endpoint sender;
  const std::string big = pattern(3000);
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of(big));
  // A datagram of exactly 2048 bytes must arrive whole. It also shows that the other 952 bytes of
  // the 3000 are dropped: delivered separately, they would take index 1 and fail the last check.
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of(pattern(2048)));
  ASSERT_TRUE(run_until([&] { return receiver.inbox->datagrams.size() == 2; }));
  EXPECT_EQ(receiver.inbox->datagrams[0]->remaining(), 2048u);
  EXPECT_EQ(receiver.inbox->datagrams[0]->get_rest(), big.substr(0, 2048));
  EXPECT_EQ(receiver.inbox->datagrams[1]->get_rest(), pattern(2048));
}

TEST_F(UdpTest, SendsFromPositionToLimitAndKeepsTheBufferUntilDone) {
  Endpoint receiver;
  Endpoint sender;
  std::weak_ptr<mynet::_ByteBuffer> weak;
  {
    // Of the 11 bytes, position 2 skips "--" and limit 9 stops before "++", leaving the seven
    // bytes of "payload". The block then drops the test's own reference, so from there on only the
    // send can keep the buffer alive.
    auto b = buffer_of("--payload++");
    b->set_position(2);
    b->set_limit(9);
    weak = b;
    sender.socket->send("127.0.0.1", receiver.port(), b);
  }
  ASSERT_TRUE(run_until([&] { return !receiver.inbox->datagrams.empty(); }));
  EXPECT_EQ(receiver.inbox->datagrams[0]->get_rest(), "payload");
  EXPECT_TRUE(run_until([&] { return weak.expired(); }));
}

TEST_F(UdpTest, EmptyDatagramIsIgnored) {
  Endpoint receiver;
  Endpoint sender;
  // The empty datagram goes first, so once "x" has arrived the empty one has had its turn; index 0
  // holding "x" shows it was never reported.
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of(""));
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of("x"));
  ASSERT_TRUE(run_until([&] { return !receiver.inbox->datagrams.empty(); }));
  run_for(20);
  ASSERT_EQ(receiver.inbox->datagrams.size(), 1u);
  EXPECT_EQ(receiver.inbox->datagrams[0]->get_rest(), "x");
}

TEST_F(UdpTest, SendToUnusableAddressLogsSendErrorAndNothingBreaks) {
  Endpoint receiver;
  Endpoint sender;
  // Broadcast without permission fails inside libuv; the others are no address at all.
  const char* unusable[] = {"255.255.255.255", "", "report.example", "1.2.3"};
  for (const char* ip : unusable) {
    // Without clearing, the line logged for the previous address would satisfy the wait for this
    // one.
    log_.clear();
    sender.socket->send(ip, 8000, buffer_of("lost"));
    ASSERT_TRUE(run_until([&] { return log_.contains("[ net  ] send error. "); }, 2000)) << ip;
  }
  // Unlike a receive error, a failed send leaves the socket open: the same object must still
  // deliver, with no on_close.
  sender.socket->send("127.0.0.1", receiver.port(), buffer_of("still works"));
  ASSERT_TRUE(run_until([&] { return !receiver.inbox->datagrams.empty(); }));
  EXPECT_EQ(receiver.inbox->datagrams[0]->get_rest(), "still works");
  EXPECT_EQ(sender.inbox->closed, 0);
  EXPECT_FALSE(sender.socket->closed());
}

TEST_F(UdpTest, ReceiveErrorClosesTheSocketAndReportsOnCloseOnce) {
  auto e = std::make_unique<Endpoint>();
  const int fd = udp_fd_of(e->port());
  ASSERT_GE(fd, 0);
  // Ask the kernel to report the port-unreachable answer as a receive error.
  int on = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
  // Nothing listens on that port, so the kernel answers with an ICMP port-unreachable, which
  // IP_RECVERR turns into an error on this unconnected socket.
  e->socket->send("127.0.0.1", unused_udp_port(), buffer_of("nobody there"));
  ASSERT_TRUE(run_until([&] { return e->inbox->closed > 0; }));
  EXPECT_TRUE(e->socket->closed());
  e->socket->send("127.0.0.1", 9, buffer_of("after close"));
  EXPECT_TRUE(log_.contains("[ net  ] send error. "));
  // Further loop turns give a second on_close the chance to appear before the count is checked.
  run_for(30);
  EXPECT_EQ(e->inbox->closed, 1);
  e.reset();  // the owner may free a closed socket
}

TEST_F(UdpTest, OwnerMayDeleteTheSocketInsideOnClose) {
  Endpoint e;
  const int fd = udp_fd_of(e.port());
  ASSERT_GE(fd, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
  auto box = e.inbox;
  // Ownership moves to the callback; if the unique_ptr still held the socket, it would be deleted
  // twice.
  NetworkUdpSocket* raw = e.socket.release();
  raw->on_close = [box, raw] {
    // The count comes before the delete, because destroying the socket can destroy this lambda and
    // its captured box with it.
    ++box->closed;
    delete raw;
  };
  raw->send("127.0.0.1", unused_udp_port(), buffer_of("nobody there"));
  ASSERT_TRUE(run_until([&] { return box->closed > 0; }));
  run_for(20);
  EXPECT_EQ(box->closed, 1);
}

TEST_F(UdpTest, BindFailureIsLoggedAndTheObjectStillExists) {
  Endpoint first;
  // The constructor reports a failed bind only through the log, and the object must still be
  // destructible when the test ends.
  NetworkUdpSocket second("127.0.0.1", first.port());  // the port is taken
  EXPECT_TRUE(log_.contains("fatal error: "));
  EXPECT_TRUE(log_.contains("address already in use"));
}

TEST_F(UdpTest, OwnerMayDeleteTheSocketInsideOnRecv) {
  auto receiver = std::make_unique<Endpoint>();
  Endpoint sender;
  const uint16_t port = receiver->port();
  auto box = receiver->inbox;
  NetworkUdpSocket* raw = receiver->socket.release();
  raw->on_recv = [box, raw](const InetSocketAddress&, const ByteBufferPtr& d) {
    box->datagrams.push_back(d);
    delete raw;
  };
  // All three are sent before the loop runs, so more may already be queued when the first callback
  // deletes the socket; reading must stop there instead of touching the freed object.
  for (int i = 0; i < 3; ++i) sender.socket->send("127.0.0.1", port, buffer_of("d"));
  ASSERT_TRUE(run_until([&] { return !box->datagrams.empty(); }));
  run_for(30);
  EXPECT_EQ(box->datagrams.size(), 1u);  // nothing after the owner went
  // Deletion by the owner is not reported as a close.
  EXPECT_EQ(box->closed, 0);
}

TEST_F(UdpTest, DeletingWithASendInFlightIsSafe) {
  Endpoint receiver;
  auto sender = std::make_unique<Endpoint>();
  sender->socket->send("127.0.0.1", receiver.port(), buffer_of(pattern(1000)));
  // No loop turn runs between send and reset, so the send's completion has to cope with an owner
  // that is already gone.
  sender.reset();
  run_for(30);  // the send completes or is cancelled; either way it is freed
}

}  // namespace
