// Sessions over IPv6 end to end: the three servers on ::1, and a link host
// name whose IPv6 address does not answer while its IPv4 one does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/fake_dns.h"
#include "linkserver/channel_features.h"
#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"


namespace {

namespace sdk = zeltosessionsdk;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;

TEST(SessionIpv6, LoginMessagesReportsAndReconnectOverIpv6Loopback) {
  ZELTO_SKIP_WITHOUT_IPV6();
  World w("::1");
  ASSERT_NE(w.link.port(), 0);
  auto relay = zelto_linkserver::register_channel_features(w.link);  // carries envelopes
  LogCapture log;
  auto& alice = w.add_client();
  auto& bob = w.add_client();
  ASSERT_TRUE(w.login(alice, "app1", "alice")) << alice.cb.trace();
  ASSERT_TRUE(w.login(bob, "app1", "bob")) << bob.cb.trace();
  EXPECT_TRUE(log.contains("[ conn ] connected and keep ::1 : " + std::to_string(w.link.port())));
  zelto_linkserver::Connection* conn = w.link.connection(w.conn_of("alice"));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->peer_ip, "::1");

  alice->messaging().user_send_instant_msg("bob", w.uid_of("app1", "bob"), "hello over six", "m-1");
  ASSERT_TRUE(run_until([&] { return bob.cb.count("onMessageInstantReceive") == 1; }));
  EXPECT_EQ(bob.cb.last("onMessageInstantReceive")->s,
            (std::vector<std::string>{"alice", "hello over six"}));

  // The link goes; both come back over ::1 and messages flow again.
  w.link.close_all();
  ASSERT_TRUE(run_until([&] {
    return alice.cb.count("onReconnected") == 1 && bob.cb.count("onReconnected") == 1;
  }));
  bob->messaging().user_send_instant_msg("alice", w.uid_of("app1", "alice"), "back again", "m-2");
  ASSERT_TRUE(run_until([&] { return alice.cb.count("onMessageInstantReceive") == 1; }));
  EXPECT_EQ(alice.cb.last("onMessageInstantReceive")->s[1], "back again");
  EXPECT_EQ(w.link.count(sdk::PUserLogin::uri), 4u);

  // The report sender's socket followed the server to IPv6, and batches are
  // acknowledged there.
  ASSERT_TRUE(run_until([&] { return w.report.counters().acks_sent > 0; }));
  ASSERT_FALSE(w.report.datagrams().empty());
  EXPECT_EQ(w.report.datagrams()[0].sender_ip, "::1");
  EXPECT_EQ(alice->stateForTest(), InterfaceLinkD::kLogined);
}

// A listening socket on [::1]:port whose accept queue is full and never
// taken from: connects to it neither complete nor are refused. fd -1 when
// the port or the queue could not be had.
struct UnansweringIpv6 {
  explicit UnansweringIpv6(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 0) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(c);
      pollfd p = {c, POLLOUT, 0};
      if (::poll(&p, 1, 300) != 1) return;  // pending: full
    }
    ::close(fd);
    fd = -1;
  }
  ~UnansweringIpv6() {
    for (int c : fillers) ::close(c);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::vector<int> fillers;
};

// The link host resolves to ::1 (listed first, and not answering) and to
// 127.0.0.1 (the link server): the login lands within the stagger plus one
// round trip, far below the IPv6 attempts' connect time-out.
TEST(SessionIpv6, AnUnansweringIpv6AddressDelaysTheLoginOnlyByTheStagger) {
  ZELTO_SKIP_WITHOUT_IPV6();
  World w;
  UnansweringIpv6 blackhole(w.link.port());
  if (blackhole.fd < 0) GTEST_SKIP() << "[::1]:" << w.link.port() << " could not be made silent";
  link_test::FakeDns dns;
  dns.answer("dual.test", {"::1", "127.0.0.1"});
  zelto::Settings s = w.settings();
  s.linkd_host = "dual.test";
  s.connect_family_stagger_ms = 300;
  s.connect_timeout_ms = 4000;
  s.login_timeout_ms = 4000;
  LogCapture log;
  auto& c = w.add_client(s);
  c->user_login("app1", "dana", "tok", w.uid_of("app1", "dana"), "dev-1");  // uid known: no lookup
  const unsigned long long start = mynet::now_ms();
  ASSERT_TRUE(run_until([&] { return c.cb.terminal() > 0 || c.cb.count("onLoginSuccess") > 0; },
                        6000));
  ASSERT_EQ(c.cb.count("onLoginSuccess"), 1u) << c.cb.trace();
  const unsigned long long took = c.cb.last("onLoginSuccess")->at_ms - start;
  EXPECT_GE(took, 300u);
  EXPECT_LT(took, 300u + 1500u);  // the stagger, a round trip and a loaded machine's margin
  EXPECT_TRUE(log.contains("[ conn ] connecting to re ::1 : "));
  EXPECT_TRUE(log.contains("[ conn ] connected and keep 127.0.0.1 : "));
}

// dbgip with an IPv6 literal sends the session there, in brackets or not.
TEST(SessionIpv6, DbgIpWithAnIpv6LiteralPinsTheLinkThere) {
  ZELTO_SKIP_WITHOUT_IPV6();
  World w;
  zelto_linkserver::LinkServer six;
  ASSERT_EQ(six.start("::1", w.link.port()), 0) << "[::1]:" << w.link.port() << " is taken";
  LogCapture log;
  auto& c = w.add_client();
  for (const char* ip : {"[::1]", "::1"}) {
    c->user_dbg("dbgip", ip);
    EXPECT_TRUE(log.contains(std::string("[ conn ] set dbg ip = \"") + ip + "\"")) << ip;
    ASSERT_TRUE(w.login(c, "app1", "eli")) << ip << " " << c.cb.trace();
    c->user_logout();
    ASSERT_TRUE(run_until([&] { return c.cb.count("onLogout") > 0; }));
    c.cb.clear();
  }
  EXPECT_EQ(six.count(sdk::PUserLogin::uri), 2u);
  EXPECT_EQ(w.link.accepted_connections(), 0u);
  c.engine.reset();
  six.stop();
}

}  // namespace
