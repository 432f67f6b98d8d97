// TCP client and stream over loopback: literal and resolved connects, time-outs, closes
// in every phase, read chunking, write reports, high-water notices, resets and frees.
#include <gtest/gtest.h>
#include <uv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mynetlib/event_loop.h"
#include "testsupport/net_test_util.h"
#include "mynetlib/tcp.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"

namespace {

using mynet::ByteBufferPtr;
using mynet::NetworkTcpClient;
using mynet::NetworkTcpStream;
using zelto_test::run_for;
using zelto_test::run_until;

// What a stream reported; held by the stream's callbacks, never holds the stream.
struct StreamEvents {
  // Chunks are joined in arrival order, so comparing this with the payload checks order and
  // completeness together.
  std::string data;
  size_t chunks = 0;
  size_t largest_chunk = 0;
  int closed = 0;
  // Holds the reported pointers themselves, so a test can check that the very buffer it sent came
  // back. It also keeps those buffers alive for as long as the events exist.
  std::vector<ByteBufferPtr> sent;
  // The pending byte count handed to each on_full call, in order; drain does the same for
  // on_drain.
  std::vector<uint32_t> full;
  std::vector<uint32_t> drain;
};

// What became of one dial. The code, text and failed_at fields mean something only once failed is
// non-zero, and stream stays null unless the connect succeeded.
struct Attempt {
  int connected = 0;
  int failed = 0;
  int32_t code = 0;
  std::string text;
  unsigned long long started_at = 0;
  unsigned long long failed_at = 0;
  // A strong reference, so a test can still question the stream after it has closed. Tests about
  // freeing must reset it first.
  std::shared_ptr<NetworkTcpStream> stream;
  // Shared with the stream's callbacks, so the record outlives the stream and can be read after
  // stream has been reset.
  std::shared_ptr<StreamEvents> events = std::make_shared<StreamEvents>();
  // Waiting for this to exceed zero ends on success and on failure alike. Finding it still 1 after
  // more loop time shows that no second callback followed the first.
  int outcomes() const { return connected + failed; }
};

// Each lambda copies the shared pointer, so the record lives as long as any callback does. A test
// that later assigns one of these callbacks replaces the recorder, and the matching field then
// stops changing.
void watch(NetworkTcpStream* s, const std::shared_ptr<StreamEvents>& ev) {
  s->on_data = [ev](NetworkTcpStream*, const ByteBufferPtr& b) {
    ev->data += b->get_rest();
    ++ev->chunks;
    ev->largest_chunk = std::max<size_t>(ev->largest_chunk, b->limit());
  };
  s->on_close = [ev](NetworkTcpStream*) { ++ev->closed; };
  s->on_sent = [ev](NetworkTcpStream*, const ByteBufferPtr& b) { ev->sent.push_back(b); };
  s->on_full = [ev](NetworkTcpStream*, uint32_t pending) { ev->full.push_back(pending); };
  s->on_drain = [ev](NetworkTcpStream*, uint32_t pending) { ev->drain.push_back(pending); };
}

using net_test::buffer_of;
using net_test::pattern;

// Formats an address with the same %p the test expects in the stream's log line, so the line can
// be matched for one particular stream.
std::string pointer_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Every dial is entered in attempts_, and nothing happens on the network until run_until or
// run_for turns the loop. A test therefore sends, closes or swaps callbacks between turns without
// racing them.
class TcpTest : public ::testing::Test {
 protected:
  // Creates, wires and starts a client; the test keeps no reference to it
  // unless it asks for one.
  std::shared_ptr<Attempt> dial(const std::string& host, uint16_t port, uint32_t timeout_ms = 3000,
                                std::shared_ptr<NetworkTcpClient>* keep = nullptr) {
    auto a = std::make_shared<Attempt>();
    // Registered before the connect starts, so TearDown can still close the stream when a failed
    // ASSERT leaves the test early.
    attempts_.push_back(a);
    auto client = NetworkTcpClient::create(host, port, timeout_ms);
    // The client's callbacks hold the attempt, but the attempt holds no client. Without that
    // one-way link the two would keep each other alive and the weak_ptr checks on the client would
    // fail.
    client->on_connected = [a](NetworkTcpClient*, NetworkTcpStream* s) {
      ++a->connected;
      a->stream = s->shared_from_this();
      // Installed inside on_connected, before control goes back to the loop, so the recorders are
      // in place before the first read is delivered.
      watch(s, a->events);
    };
    client->on_connect_failed = [a](NetworkTcpClient*, int32_t code, std::string text) {
      ++a->failed;
      a->code = code;
      a->text = text;
      a->failed_at = mynet::now_ms();
    };
    // Taken before connect(), so the measured span covers the whole time-out and cannot come out
    // short because of a late start stamp.
    a->started_at = mynet::now_ms();
    client->connect();
    // Without keep the local reference ends with this function, and the client lives on only
    // through its own running attempt.
    if (keep) *keep = client;
    return a;
  }

  // The wait ends on either outcome, so a failed dial is reported quickly instead of running out
  // the clock. The checks are EXPECTs because a function returning a value cannot use ASSERT;
  // after a failure the caller gets an attempt whose stream is null.
  std::shared_ptr<Attempt> dial_connected(const std::string& host, uint16_t port) {
    auto a = dial(host, port);
    EXPECT_TRUE(run_until([&] { return a->outcomes() > 0; }));
    EXPECT_EQ(a->connected, 1);
    return a;
  }

  // Closing is asynchronous: close() only starts it, and the loop must turn until on_close has
  // come. Attempts that failed, or whose stream was reset, are passed over. The result of the wait
  // is not checked, so a missing on_close costs time here but does not fail the test.
  void TearDown() override {
    for (auto& a : attempts_)
      if (a->stream && !a->stream->closed()) a->stream->close();
    run_until([&] {
      for (auto& a : attempts_)
        if (a->stream && a->events->closed == 0) return false;
      return true;
    });
  }

  // Belongs to the fixture, which gtest builds anew for each test, so exact line counts refer to
  // one test's activity.
  zelto_test::LogCapture log_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

// ---- connecting -------------------------------------------------------------

TEST_F(TcpTest, LiteralHostConnectsWithoutResolution) {
  net_test::ScriptedResolver resolver;
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  // The counter covers names of any kind, so zero shows that the literal bypassed the resolver
  // altogether.
  EXPECT_EQ(resolver.total_calls(), 0);
  ASSERT_TRUE(a->stream);
  EXPECT_EQ(a->stream->peer_address(), mynet::InetSocketAddress("127.0.0.1", peer.port()));
  // Neither dial nor watch calls start_read(), so the stream must already be reading when it is
  // handed over.
  EXPECT_TRUE(a->stream->reading());
  EXPECT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  // Gives a wrongly repeated callback time to arrive before the outcomes are counted again.
  run_for(30);
  EXPECT_EQ(a->outcomes(), 1);
}

// With or without brackets, an IPv6 literal is dialled as it is, and the
// stream names its peer without brackets.
TEST_F(TcpTest, Ipv6LiteralsConnectWithoutResolutionAndCarryBytes) {
  ZELTO_SKIP_WITHOUT_IPV6();
  net_test::ScriptedResolver resolver;
  net_test::TcpPeer peer("::1");
  for (const char* host : {"::1", "[::1]"}) {
    auto a = dial_connected(host, peer.port());
    ASSERT_TRUE(a->stream) << host;
    EXPECT_EQ(a->stream->peer_address(), mynet::InetSocketAddress("::1", peer.port())) << host;
    // The text names the spelling that was dialled, so the peer's bytes show that both streams
    // really carried data.
    a->stream->send(buffer_of(std::string("hello from ") + host + ";"));
  }
  EXPECT_EQ(resolver.total_calls(), 0);
  // "hello from ::1;" is 15 bytes and "hello from [::1];" is 17, which makes 32.
  ASSERT_TRUE(run_until([&] { return peer.received().size() >= 32; })) << peer.received();
  EXPECT_EQ(peer.received(), "hello from ::1;hello from [::1];");
}

// Two "::" groups make the text invalid as IPv6. It must still be treated as a literal and fail,
// not be passed to the resolver as a name. The code is non-zero here, unlike the failures that
// come from resolution.
TEST_F(TcpTest, AMalformedIpv6LiteralFailsWithoutResolution) {
  net_test::ScriptedResolver resolver;
  auto a = dial("::1::2", 9);
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  EXPECT_EQ(a->failed, 1);
  EXPECT_NE(a->code, 0);
  EXPECT_EQ(resolver.total_calls(), 0);
  EXPECT_TRUE(log_.contains("[ net  ] not an ipv6 address: \"::1::2\""));
}

// One destination and no race here: a name with only IPv6 answers is dialled
// over IPv6; one with both goes to its IPv4 answer, where it always went.
TEST_F(TcpTest, ANameDialsItsIpv4AnswerElseItsIpv6One) {
  ZELTO_SKIP_WITHOUT_IPV6();
  net_test::ScriptedResolver resolver;
  net_test::TcpPeer v6("::1");
  // The answer holds no IPv4 address at all, so connecting proves the fallback to IPv6.
  net_test::Answer only6;
  only6.addresses = {"::1"};
  resolver.script("v6only.test", only6);
  auto a = dial_connected("v6only.test", v6.port());
  ASSERT_TRUE(a->stream);
  EXPECT_EQ(a->stream->peer_address().ip, "::1");

  net_test::TcpPeer v4("127.0.0.1");
  net_test::Answer both;
  both.addresses = {"::1", "127.0.0.1"};
  resolver.script("both.test", both);
  auto b = dial_connected("both.test", v4.port());
  ASSERT_TRUE(b->stream);
  EXPECT_EQ(b->stream->peer_address().ip, "127.0.0.1");
}

TEST_F(TcpTest, LocalhostResolvesThenConnects) {
  net_test::ScriptedResolver resolver;  // unscripted names go to the real resolver
  net_test::TcpPeer peer;
  auto a = dial_connected("localhost", peer.port());
  // A name is not a literal even when it means loopback, so exactly one lookup is expected.
  EXPECT_EQ(resolver.calls("localhost"), 1);
  ASSERT_TRUE(a->stream);
  EXPECT_EQ(a->stream->peer_address().ip, "127.0.0.1");
  EXPECT_EQ(a->stream->peer_address().port, peer.port());
}

TEST_F(TcpTest, OnlyTheFirstAnswerIsTried) {
  net_test::ScriptedResolver resolver;
  net_test::TcpPeer peer("127.0.0.2");
  net_test::Answer good_first;
  good_first.addresses = {"127.0.0.2", "127.0.0.1"};
  resolver.script("first.test", good_first);
  net_test::Answer bad_first;
  bad_first.addresses = {"127.0.0.3", "127.0.0.2"};
  resolver.script("second.test", bad_first);

  auto a = dial_connected("first.test", peer.port());
  ASSERT_TRUE(a->stream);
  EXPECT_EQ(a->stream->peer_address().ip, "127.0.0.2");

  auto b = dial("second.test", peer.port());
  ASSERT_TRUE(run_until([&] { return b->outcomes() > 0; }));
  EXPECT_EQ(b->failed, 1);
  EXPECT_EQ(b->code, UV_ECONNREFUSED);
  run_for(30);
  // The one accepted connection is from first.test; a retry by the second client would make it
  // two.
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(TcpTest, RefusedPortFailsWithLibuvCodeAndText) {
  const uint16_t port = net_test::unused_tcp_port();
  auto a = dial("127.0.0.1", port);
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  EXPECT_EQ(a->failed, 1);
  EXPECT_EQ(a->code, UV_ECONNREFUSED);
  // The text is libuv's message for the code, whereas a malformed IPv4 literal hands up the bare
  // error name.
  EXPECT_EQ(a->text, uv_strerror(UV_ECONNREFUSED));
  EXPECT_TRUE(log_.contains("[ net  ] on tcp connect failed : 127.0.0.1:" + std::to_string(port) +
                            " " + std::to_string(UV_ECONNREFUSED) + " " +
                            uv_strerror(UV_ECONNREFUSED)));
  run_for(50);
  EXPECT_EQ(a->outcomes(), 1);
  // A failing attempt closes its client once; this line in the log would mean the failure path ran
  // into close() a second time.
  EXPECT_FALSE(log_.contains("close when closed"));
}

// A listener whose queue is already full leaves a new connect pending, neither accepted nor
// refused, so the client's own time-out has to end the attempt.
TEST_F(TcpTest, ConnectThatNeverCompletesFailsAtTheTimeout) {
  net_test::FullListener listener;
  ASSERT_TRUE(listener.filled());
  run_for(5);  // filling blocked the loop: let libuv refresh its clock before timing
  const uint32_t timeout_ms = 200;
  auto a = dial("127.0.0.1", listener.port(), timeout_ms);
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }, 5000));
  EXPECT_EQ(a->failed, 1);
  // Allows 5 ms for the rounding of millisecond clocks: with a time-out of 200, anything from 195
  // up passes.
  EXPECT_GE(a->failed_at - a->started_at, timeout_ms - 5);
  // The time-out cancels the pending connect, whose error is handed up.
  EXPECT_EQ(a->code, UV_ECANCELED);
  EXPECT_EQ(a->text, uv_strerror(UV_ECANCELED));
  const std::string timeout_line =
      "[ net  ] tcp connect timeout to 127.0.0.1:" + std::to_string(listener.port());
  std::vector<std::string> lines = log_.lines();
  // lines.size() stands for "not found", since no real index reaches it. The positions show that
  // the time-out was logged before the failure it caused was handed up.
  size_t at_timeout = lines.size(), at_failed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(timeout_line) != std::string::npos) at_timeout = i;
    if (lines[i].find("on tcp connect failed") != std::string::npos) at_failed = i;
  }
  ASSERT_LT(at_timeout, lines.size());
  EXPECT_LT(at_timeout, at_failed);
  run_for(50);
  EXPECT_EQ(a->outcomes(), 1);
}

// The time-out of 60 ms falls well inside the 300 ms the answer takes. No TCP connect is under way
// yet, so there is no libuv error to hand up and the code stays 0 with empty text. When the answer
// does come it must neither open a connection nor report a second outcome.
TEST_F(TcpTest, TimeoutDuringSlowResolutionFailsWithCodeZero) {
  net_test::ScriptedResolver resolver;
  net_test::TcpPeer peer;
  net_test::Answer slow;
  slow.delay_ms = 300;
  slow.addresses = {"127.0.0.1"};
  resolver.script("slow.test", slow);
  // Watches the client without owning it; the inner block ends the test's own reference before the
  // final check.
  std::weak_ptr<NetworkTcpClient> weak;
  {
    std::shared_ptr<NetworkTcpClient> keep;
    auto a = dial("slow.test", peer.port(), 60, &keep);
    weak = keep;
    ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
    EXPECT_EQ(a->failed, 1);
    EXPECT_EQ(a->code, 0);
    EXPECT_EQ(a->text, "");
    EXPECT_TRUE(log_.contains("[ net  ] tcp connect timeout to slow.test:"));
    // The answer has not come yet at this point, which proves that the failure was reported
    // without waiting for it.
    EXPECT_FALSE(log_.contains("Client Closed before getaddrinfo"));
    ASSERT_TRUE(run_until([&] { return log_.contains("Client Closed before getaddrinfo"); }));
    run_for(30);
    EXPECT_EQ(a->outcomes(), 1);
  }
  // The late answer held a good address with a listening peer, so zero accepts means that it was
  // not dialled.
  EXPECT_EQ(peer.accepted(), 0u);
  EXPECT_TRUE(weak.expired());  // the late answer released the last reference
}

// One way for resolution to fail: name becomes the test's suffix and so must keep to letters,
// digits and underscores, answer scripts the resolver, and line is the log text expected.
struct ResolutionFailure {
  const char* name;
  net_test::Answer answer;
  const char* line;
};

class TcpResolutionFailure : public TcpTest,
                             public ::testing::WithParamInterface<ResolutionFailure> {};

// All these failures look alike to the caller, with code 0 and empty text; the cause can be told
// apart only in the log.
TEST_P(TcpResolutionFailure, EndsTheAttemptWithCodeZeroAndEmptyText) {
  net_test::ScriptedResolver resolver;
  resolver.script("broken.test", GetParam().answer);
  auto a = dial("broken.test", 9);
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  EXPECT_EQ(a->failed, 1);
  EXPECT_EQ(a->code, 0);
  EXPECT_EQ(a->text, "");
  EXPECT_TRUE(log_.contains(GetParam().line)) << GetParam().line;
  run_for(30);
  EXPECT_EQ(a->outcomes(), 1);
}

// The lookup is accepted and its answer then arrives with an error status.
net_test::Answer failing_with(int status) {
  net_test::Answer a;
  a.status = status;
  return a;
}

// The lookup request itself is turned down with this code, so no answer follows it.
net_test::Answer refusing_with(int code) {
  net_test::Answer a;
  a.refuse = true;
  a.refuse_code = code;
  return a;
}

// An answer without any address counts as a failure just like one with an error status, and logs
// the same line. The refused case takes another path with its own line, in which -22 is the value
// of UV_EINVAL on Linux.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpResolutionFailure,
    ::testing::Values(
        ResolutionFailure{"answer_fails", failing_with(UV_EAI_NONAME), "[ net  ] on get addr error :"},
        ResolutionFailure{"answer_is_empty", net_test::Answer{}, "[ net  ] on get addr error :"},
        ResolutionFailure{"refused_at_once", refusing_with(UV_EINVAL),
                          "[ net  ] getaddrinfo error: broken.test -22 EINVAL "}),
    [](const auto& info) { return std::string(info.param.name); });

// A host made of digits and dots is taken for an IPv4 literal even when it is not a valid one, so
// it ends with UV_EINVAL instead of being looked up as a name. The samples cover an octet out of
// range (256 is the first), too few parts, an empty part and one part too many.
TEST_F(TcpTest, DottedHostThatIsNoIpv4AddressFailsAtOnceWithoutResolving) {
  net_test::ScriptedResolver resolver;
  for (const char* host : {"999.1.1.1", "123", "1..2", "1.2.3.4.5", "127.0.0.256"}) {
    auto a = dial(host, 80);
    ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }, 1000)) << host;
    EXPECT_EQ(a->failed, 1) << host;
    EXPECT_EQ(a->code, UV_EINVAL) << host;
    EXPECT_EQ(a->text, "EINVAL") << host;
    EXPECT_TRUE(log_.contains(std::string("not an ipv4 address: \"") + host + "\"")) << host;
  }
  EXPECT_EQ(resolver.total_calls(), 0);
}

// The function judges the characters, not the validity: "1..2" and "123" count as literals, which
// is why the test above sees them fail without a lookup. At least one digit is needed, so "" and
// "..." are not literals, and any other character, even a leading space or a port suffix, rules
// the host out.
TEST(Ipv4Literal, DigitsAndDotsOnly) {
  struct Case {
    const char* host;
    bool literal;
  } cases[] = {{"10.0.0.1", true},   {"127.0.0.1", true}, {"123", true},       {"1..2", true},
               {"...1", true},       {"", false},         {"...", false},      {"localhost", false},
               {"1.2.3.a", false},   {"-1.2.3.4", false}, {" 1.2.3.4", false}, {"1.2.3.4:80", false},
               {"::1", false}};
  for (const Case& c : cases) EXPECT_EQ(mynet::is_ipv4_literal(c.host), c.literal) << c.host;
}

// ---- client lifetime --------------------------------------------------------

TEST_F(TcpTest, ClientDroppedRightAfterConnectIsFreedOnceTheAttemptEnds) {
  net_test::TcpPeer peer;
  const uint16_t refused = net_test::unused_tcp_port();
  // One round ends in a connection and the other in a refusal, because both endings have to let go
  // of the client.
  for (uint16_t port : {peer.port(), refused}) {
    std::weak_ptr<NetworkTcpClient> weak;
    std::shared_ptr<Attempt> a;
    {
      std::shared_ptr<NetworkTcpClient> keep;
      // The pending time-out task also holds the client after the outcome is known. The short 80
      // ms lets it run out within the 2000 ms wait below; dial's default of 3000 would not.
      a = dial("127.0.0.1", port, 80, &keep);
      weak = keep;
    }
    EXPECT_FALSE(weak.expired());  // the attempt keeps it alive
    ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
    ASSERT_TRUE(run_until([&] { return weak.expired(); }, 2000)) << port;  // after the time-out task
  }
}

// Without connect() there is no attempt to keep the client alive, so dropping the last reference
// frees it at once, with no loop turn in between.
TEST_F(TcpTest, ClientNeverConnectedIsFreedWithItsRecord) {
  std::weak_ptr<NetworkTcpClient> weak;
  {
    auto c = NetworkTcpClient::create("127.0.0.1", 1, 100);
    weak = c;
    c->close();  // nothing was opened: no callback, nothing to close
    EXPECT_TRUE(c->closed());
  }
  EXPECT_TRUE(weak.expired());
}

// The first close ends the attempt while the lookup is still out, and the second only logs. The
// answer arriving after 100 ms then finds the client closed and is dropped, so the outcome count
// stays at 1.
TEST_F(TcpTest, ClientCloseWhileResolvingFailsOnceAndSecondCloseLogs) {
  net_test::ScriptedResolver resolver;
  net_test::Answer slow;
  slow.delay_ms = 100;
  slow.addresses = {"127.0.0.1"};
  resolver.script("closing.test", slow);
  std::shared_ptr<NetworkTcpClient> c;
  auto a = dial("closing.test", 9, 3000, &c);
  c->close();
  c->close();
  // Counted before the loop has turned, so the line must come straight from the second close()
  // call.
  EXPECT_EQ(log_.count("[ net  ] close when closed"), 1u);
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  EXPECT_EQ(a->failed, 1);
  EXPECT_EQ(a->code, 0);
  ASSERT_TRUE(run_until([&] { return log_.contains("Client Closed before getaddrinfo"); }));
  EXPECT_EQ(a->outcomes(), 1);
}

TEST_F(TcpTest, ClientCloseDuringTcpConnectHandsUpTheCancelledConnect) {
  net_test::FullListener listener;
  ASSERT_TRUE(listener.filled());
  std::shared_ptr<NetworkTcpClient> c;
  auto a = dial("127.0.0.1", listener.port(), 5000, &c);
  // Lets the connect get under way, so that close() has a pending connect to cancel. The 5000 ms
  // time-out is far off and cannot be what ends the attempt.
  run_for(20);
  c->close();
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  EXPECT_EQ(a->failed, 1);
  EXPECT_EQ(a->code, UV_ECANCELED);
  EXPECT_FALSE(log_.contains("tcp connect timeout"));
}

// Once connected, the stream stands on its own. Closing the client then only logs: it does not
// even mark the client closed, and the stream can still send.
TEST_F(TcpTest, ClientCloseAfterConnectedLeavesTheStreamAlone) {
  net_test::TcpPeer peer;
  std::shared_ptr<NetworkTcpClient> c;
  auto a = dial("127.0.0.1", peer.port(), 3000, &c);
  ASSERT_TRUE(run_until([&] { return a->connected == 1; }));
  c->close();
  EXPECT_TRUE(log_.contains("[ net  ] close when connected"));
  EXPECT_FALSE(c->closed());
  a->stream->send(buffer_of("still here"));
  ASSERT_TRUE(run_until([&] { return peer.received() == "still here"; }));
  EXPECT_FALSE(a->stream->closed());
  EXPECT_EQ(a->failed, 0);
}

TEST_F(TcpTest, SecondConnectIsIgnored) {
  net_test::TcpPeer peer;
  std::shared_ptr<NetworkTcpClient> c;
  auto a = dial("127.0.0.1", peer.port(), 3000, &c);
  c->connect();
  EXPECT_TRUE(log_.contains("[ net  ] connect called twice"));
  ASSERT_TRUE(run_until([&] { return a->outcomes() > 0; }));
  run_for(50);
  EXPECT_EQ(a->connected, 1);
  EXPECT_EQ(a->outcomes(), 1);
  // A second connect that had opened a socket would show up here even if its callback were
  // swallowed.
  EXPECT_EQ(peer.accepted(), 1u);
}

// Drives the code through the points where a callback would be made while all of them are empty.
// The clients are built by hand because dial would install its recorders.
TEST_F(TcpTest, CallbacksLeftEmptyAreSkipped) {
  net_test::TcpPeer peer;
  std::weak_ptr<NetworkTcpStream> weak_stream;
  auto ok = NetworkTcpClient::create("127.0.0.1", peer.port(), 100);
  ok->on_connected = [&weak_stream](NetworkTcpClient*, NetworkTcpStream* s) {
    weak_stream = s->shared_from_this();
    s->on_data = nullptr;
    s->on_sent = nullptr;
    s->on_full = nullptr;
    s->on_drain = nullptr;
    s->on_close = nullptr;
    // With both marks at 1, the two bytes sent below put pending at 2, above the high mark, and
    // their completion brings it to 0, below the low one. Both the on_full and the on_drain points
    // are thus reached.
    s->set_water_marks(1, 1);
    s->send(std::make_shared<mynet::_ByteBuffer>(std::string("xy")));
  };
  ok->connect();
  auto refused = NetworkTcpClient::create("127.0.0.1", net_test::unused_tcp_port(), 100);
  refused->on_connect_failed = nullptr;
  refused->connect();
  // With no failure callback to wait for, closed() is the sign that the refused attempt has ended.
  ASSERT_TRUE(run_until([&] { return refused->closed() && peer.received() == "xy"; }));
  peer.send_all("data nobody reads");
  peer.close_connections();
  // The test holds only a weak reference, so expiry shows that the peer's close was handled to the
  // end without an on_close to call.
  ASSERT_TRUE(run_until([&] { return weak_stream.expired(); }));
}

// ---- stream -----------------------------------------------------------------

TEST_F(TcpTest, ReadsArriveInChunksOfAtMost2048Bytes) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  // The client may learn of the connection before the peer has accepted it, and until then the
  // peer has no socket to send on.
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  const std::string payload = pattern(10000);
  peer.send_all(payload);
  ASSERT_TRUE(run_until([&] { return a->events->data.size() >= payload.size(); }));
  EXPECT_EQ(a->events->data, payload);
  // 10000 bytes in pieces of at most 2048 need at least five: four full ones make 8192 and leave
  // 1808.
  EXPECT_GE(a->events->chunks, 5u);
  EXPECT_LE(a->events->largest_chunk, 2048u);
}

// A reader that closes the stream on its first chunk (as the uid fetch
// does) never sees the bytes that came with it.
TEST_F(TcpTest, CloseInsideOnDataDropsTheRestOfThatRead) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  size_t chunks = 0;
  // Replaces the recorder from watch for data only; on_close is still recorded and ends the wait
  // below.
  a->stream->on_data = [&chunks](NetworkTcpStream* s, const ByteBufferPtr& b) {
    ++chunks;
    EXPECT_LE(b->limit(), 2048u);
    s->close();
  };
  peer.send_all(pattern(10000));
  ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
  run_for(20);
  EXPECT_EQ(chunks, 1u);
}

// A bytes reader gets the same chunks without buffers, and on_data nothing;
// closing inside it drops the rest of that read as well.
TEST_F(TcpTest, BytesReaderGetsTheSameChunksInsteadOfOnData) {
  for (bool close_at_first : {false, true}) {
    net_test::TcpPeer peer;
    auto a = dial_connected("127.0.0.1", peer.port());
    ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
    std::string got;
    size_t chunks = 0, largest = 0;
    a->stream->on_bytes = [&](NetworkTcpStream* s, const uint8_t* bytes, size_t size) {
      got.append(reinterpret_cast<const char*>(bytes), size);
      ++chunks;
      largest = std::max(largest, size);
      if (close_at_first) s->close();
    };
    const std::string payload = pattern(10000);
    peer.send_all(payload);
    if (close_at_first) {
      ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
      run_for(20);
      EXPECT_EQ(chunks, 1u);
      // How much the first chunk holds depends on the read, so the bytes are compared with a
      // payload prefix of the same length.
      EXPECT_EQ(got, payload.substr(0, got.size()));
    } else {
      ASSERT_TRUE(run_until([&] { return got.size() >= payload.size(); }));
      EXPECT_EQ(got, payload);
      EXPECT_GE(chunks, 5u);
    }
    EXPECT_LE(largest, 2048u);
    // The on_data recorder from watch is still installed, so zero chunks means that on_bytes took
    // its place.
    EXPECT_EQ(a->events->chunks, 0u) << close_at_first;
  }
}

// The window between position and limit decides what goes out: 6 bytes of "hello ", 5 after
// skipping "xx", and 1 because the limit cuts off "yy".
TEST_F(TcpTest, SendWritesFromPositionToLimitAndReportsEachBuffer) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  auto first = buffer_of("hello ");
  auto second = buffer_of("xxworld");
  second->set_position(2);
  auto third = buffer_of("!yy");
  third->set_limit(1);
  for (const auto& b : {first, second, third}) a->stream->send(b);
  // The sum 6 + 5 + 1, read before the loop turns. Bytes count as pending until their write is
  // reported, even if the kernel already has them.
  EXPECT_EQ(a->stream->pending(), 12u);
  ASSERT_TRUE(run_until([&] { return a->events->sent.size() == 3; }));
  EXPECT_EQ(a->events->sent[0], first);
  EXPECT_EQ(a->events->sent[1], second);
  EXPECT_EQ(a->events->sent[2], third);
  EXPECT_EQ(a->stream->pending(), 0u);
  ASSERT_TRUE(run_until([&] { return peer.received().size() >= 12; }));
  EXPECT_EQ(peer.received(), "hello world!");
  EXPECT_TRUE(a->events->full.empty());
  EXPECT_TRUE(a->events->drain.empty());
}

// A small write leaves at once, yet on_sent still comes after send returned;
// one the silent peer holds up is reported after it. Closing in the same turn
// still reports the written one, before on_close.
TEST_F(TcpTest, WrittenAtOnceReportsOnSentLaterInOrderAndBeforeOnClose) {
  net_test::TcpPeer peer("127.0.0.1", /*reading=*/false);
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  std::vector<std::string> order;
  a->stream->on_sent = [&](NetworkTcpStream*, const ByteBufferPtr& b) {
    // remaining() still gives the full length at this point, so sending does not move the buffer's
    // position; the number also tells the buffers apart.
    order.push_back("sent " + std::to_string(b->remaining()));
  };
  a->stream->on_close = [&](NetworkTcpStream*) { order.push_back("close"); };
  const uint32_t big = 16u << 20;  // more than loopback socket buffers hold
  a->stream->send(buffer_of("abc"));
  a->stream->send(buffer_of(pattern(big)));
  // Neither send may call back from inside itself, so a caller can finish its own work before
  // on_sent runs.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(a->stream->pending(), 3u + big);
  run_for(30);
  EXPECT_EQ(order, std::vector<std::string>{"sent 3"});
  peer.set_reading(true);
  ASSERT_TRUE(run_until([&] { return order.size() == 2; }, 20000));
  EXPECT_EQ(order[1], "sent " + std::to_string(big));
  EXPECT_EQ(a->stream->pending(), 0u);

  // No loop turn separates the two calls: the four bytes are with the kernel already, so the close
  // must not take back their report.
  a->stream->send(buffer_of("last"));
  a->stream->close();
  ASSERT_TRUE(run_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order[2], "sent 4");
  EXPECT_EQ(order[3], "close");
  ASSERT_TRUE(run_until([&] { return peer.received().size() == 3u + big + 4u; }, 20000));
  EXPECT_EQ(peer.received().substr(3 + big), "last");
}

TEST_F(TcpTest, CallerMayDropTheBufferRightAfterSend) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  std::weak_ptr<mynet::_ByteBuffer> weak;
  {
    auto b = buffer_of(pattern(100000));
    weak = b;
    a->stream->send(b);
  }
  // The recorder from watch would store the buffer in events->sent and keep it alive for good. It
  // is swapped before the loop turns, so it has not seen this buffer.
  a->stream->on_sent = [](NetworkTcpStream*, const ByteBufferPtr&) {};
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(run_until([&] { return peer.received().size() == 100000; }));
  EXPECT_EQ(peer.received(), pattern(100000));
  ASSERT_TRUE(run_until([&] { return weak.expired(); }));
}

// closed() changes at once while on_close waits for the loop. Further calls, whether before or
// after that callback, log a line each and do not fire it again.
TEST_F(TcpTest, CloseTwiceLogsAndOnCloseFiresOnce) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  a->stream->close();
  EXPECT_TRUE(a->stream->closed());
  EXPECT_EQ(a->events->closed, 0);  // comes from libuv's close callback
  a->stream->close();
  EXPECT_EQ(log_.count("[ net  ] close when closed"), 1u);
  ASSERT_TRUE(run_until([&] { return a->events->closed > 0; }));
  a->stream->close();
  run_for(30);
  EXPECT_EQ(a->events->closed, 1);
  EXPECT_EQ(log_.count("[ net  ] close when closed"), 2u);
  EXPECT_TRUE(run_until([&] { return peer.open_connections() == 0; }));
}

// Covers both stretches of a closed stream's life: while the close is still in progress and after
// its callback. In each, send logs, takes nothing into pending and reports no on_sent.
TEST_F(TcpTest, SendOnClosedStreamLogsAndWritesNothing) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  const std::string line = "[ net  ] " + pointer_text(a->stream.get()) + " is closed";
  a->stream->close();
  a->stream->send(buffer_of("before the close callback"));
  EXPECT_EQ(log_.count(line), 1u);
  ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
  a->stream->send(buffer_of("after the close callback"));
  EXPECT_EQ(log_.count(line), 2u);
  ASSERT_TRUE(run_until([&] { return peer.open_connections() == 0; }));
  EXPECT_EQ(peer.received(), "");
  EXPECT_TRUE(a->events->sent.empty());
  EXPECT_EQ(a->stream->pending(), 0u);
}

TEST_F(TcpTest, FullOnceAndDrainOnceAroundOneByteAboveHighWater) {
  net_test::TcpPeer peer("127.0.0.1", /*reading=*/false);
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  NetworkTcpStream& s = *a->stream;
  ASSERT_EQ(s.high_water_mark(), 1048576u);
  ASSERT_EQ(s.low_water_mark(), 32768u);
  const uint32_t size = s.high_water_mark() + 1;
  s.send(buffer_of(pattern(size)));
  // Checked with no loop turn since the send, so on_full is called from within send() and carries
  // the new pending count of 1048577.
  ASSERT_EQ(a->events->full, std::vector<uint32_t>{size});
  EXPECT_FALSE(s.writable());
  // Queued before the first completes: no second on_full. The last one is
  // larger than the kernel buffers, so the silent peer really holds it up.
  const uint32_t tail = 16u << 20;
  s.send(buffer_of(pattern(size)));
  s.send(buffer_of(pattern(tail)));
  EXPECT_EQ(a->events->full.size(), 1u);
  // Twice 1048577 plus 16777216 makes 18874370; pending keeps growing past the high mark, since
  // on_full is a notice and not a refusal.
  EXPECT_EQ(s.pending(), 2 * size + tail);
  run_for(50);
  EXPECT_TRUE(a->events->drain.empty());
  EXPECT_FALSE(s.writable());
  peer.set_reading(true);
  ASSERT_TRUE(run_until([&] { return !a->events->drain.empty(); }, 20000));
  // A write leaves pending as a whole. When the first two are done, 16777216 bytes still count,
  // far above the low mark of 32768, so the only drain comes with the last write and reports 0.
  EXPECT_EQ(a->events->drain, std::vector<uint32_t>{0});
  EXPECT_EQ(a->events->full.size(), 1u);
  EXPECT_EQ(a->events->sent.size(), 3u);
  EXPECT_TRUE(s.writable());
  ASSERT_TRUE(run_until([&] { return peer.received().size() == 2 * size + tail; }, 20000));
  EXPECT_EQ(peer.received(), pattern(size) + pattern(size) + pattern(tail));
}

// The marks are 10 and 5. Ten bytes pending are not above 10, the eleventh byte fires on_full, and
// the first completed write takes 11 down to 1 and fires on_drain.
TEST_F(TcpTest, FullFiresAgainAfterADrain) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  NetworkTcpStream& s = *a->stream;
  s.set_water_marks(10, 5);
  s.send(buffer_of("0123456789"));  // at the mark, not above it
  EXPECT_TRUE(a->events->full.empty());
  s.send(buffer_of("a"));
  EXPECT_EQ(a->events->full, std::vector<uint32_t>{11});
  // The first write done leaves 1 byte pending: below the low mark already.
  ASSERT_TRUE(run_until([&] { return a->events->drain.size() == 1; }));
  EXPECT_EQ(a->events->drain, std::vector<uint32_t>{1});
  ASSERT_TRUE(run_until([&] { return a->events->sent.size() == 2; }));
  // Going on from 1 to 0 adds no second drain; a new on_full has to come first.
  EXPECT_EQ(a->events->drain.size(), 1u);
  // Twelve bytes on an empty stream exceed the mark again, which shows that the drain re-armed
  // on_full.
  s.send(buffer_of("0123456789ab"));
  EXPECT_EQ(a->events->full, (std::vector<uint32_t>{11, 12}));
  ASSERT_TRUE(run_until([&] { return a->events->drain.size() == 2; }));
  EXPECT_EQ(a->events->drain, (std::vector<uint32_t>{1, 0}));
}

TEST_F(TcpTest, PeerCloseGivesOneOnCloseAndPeerAddressStillAnswers) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  peer.close_connections();
  ASSERT_TRUE(run_until([&] { return a->events->closed > 0; }));
  run_for(30);
  EXPECT_EQ(a->events->closed, 1);
  // The test itself has not called close(): the stream closes when the peer does.
  EXPECT_TRUE(a->stream->closed());
  // The socket is gone by now, so the address must come from what the stream kept and not from
  // asking the kernel.
  EXPECT_EQ(a->stream->peer_address(), mynet::InetSocketAddress("127.0.0.1", peer.port()));
  EXPECT_FALSE(log_.contains("close when closed"));
}

// The kernel cannot take all 64 MiB from a peer that does not read, so the write is unfinished
// when the stream closes. It then fails with one logged error and no on_sent, and the stream's
// closing is still reported once.
TEST_F(TcpTest, WritesOutstandingAtCloseFailWithSendError) {
  net_test::TcpPeer peer("127.0.0.1", /*reading=*/false);
  auto a = dial_connected("127.0.0.1", peer.port());
  const uint32_t size = 64u << 20;  // more than loopback socket buffers hold
  a->stream->send(buffer_of(std::string(size, 'x')));
  a->stream->close();
  ASSERT_TRUE(run_until([&] { return a->events->closed > 0; }));
  EXPECT_EQ(a->events->closed, 1);
  EXPECT_TRUE(a->events->sent.empty());
  EXPECT_EQ(log_.count("[ net  ] send error. "), 1u);
  EXPECT_GE(log_.count("[ net  ] close when closed"), 1u);
  EXPECT_EQ(a->stream->pending(), size);  // a failed write is not taken off
}

TEST_F(TcpTest, StreamWithoutUserReferenceIsFreedAfterOnClose) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  std::weak_ptr<NetworkTcpStream> weak = a->stream;
  // Works through the pointer it is given and captures nothing; capturing the shared pointer would
  // make the stream own itself.
  a->stream->on_data = [](NetworkTcpStream* s, const ByteBufferPtr&) { s->close(); };
  a->stream.reset();
  EXPECT_FALSE(weak.expired());  // the socket record keeps it while open
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  peer.send_all("bye");
  ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
  // Checked without further loop time after on_close was seen, so the socket's reference must go
  // along with the close and not at some later point.
  EXPECT_TRUE(weak.expired());
}

TEST_F(TcpTest, StartReadTwiceOnlyLogs) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  a->stream->start_read();
  EXPECT_TRUE(log_.contains("[ net  ] resume when reading"));
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  peer.send_all("ping");
  // The repeated start_read() must leave reading as it was, so data still arrives, and only one
  // copy of it.
  ASSERT_TRUE(run_until([&] { return a->events->data == "ping"; }));
}

}  // namespace

// ---- socket options and stream positions ------------------------------------

namespace {

// This process's socket connected to ip:port (the client's side: the peer's
// accepted socket has the client as its peer), or -1.
int own_socket_to(const std::string& ip, uint16_t port) {
  // Descriptors 0 to 2 are the standard streams. Closed numbers, plain files and unconnected
  // sockets make getpeername fail and are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The family is tested first because sin_port and sin_addr are meaningful only for an IPv4
    // address; the port is in network byte order and has to be converted.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    if (ip == text) return fd;
  }
  return -1;
}

}  // namespace

// Small frames must not wait for the peer's delayed ACK (Nagle).
TEST_F(TcpTest, ConnectedStreamHasNoDelay) {
  net_test::TcpPeer peer;
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(a->stream);
  const int fd = own_socket_to("127.0.0.1", peer.port());
  ASSERT_GE(fd, 0);
  // Starts at 0 so that a non-zero value can come only from the kernel. The check asks for
  // non-zero and not for 1, since the exact value reported for a set option may differ.
  int on = 0;
  socklen_t len = sizeof(on);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

// What the kernel has taken stays behind what send took while a silent peer
// holds the stream up, catches up once it reads, and no longer moves after
// the close; the peer's acknowledgements never run ahead of the writes.
TEST_F(TcpTest, WrittenPositionFollowsTheKernelAndStopsAtTheClose) {
  net_test::TcpPeer peer("127.0.0.1", /*reading=*/false);
  auto a = dial_connected("127.0.0.1", peer.port());
  ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
  NetworkTcpStream& s = *a->stream;
  EXPECT_EQ(s.bytes_submitted(), 0u);
  EXPECT_EQ(s.bytes_written(), 0u);
  const uint32_t big = 16u << 20;  // more than loopback socket buffers hold
  s.send(buffer_of("abc"));
  s.send(buffer_of(pattern(big)));
  // Moves on within send() by the full 3 + 16777216 bytes, whatever the kernel accepts.
  EXPECT_EQ(s.bytes_submitted(), 3u + big);
  run_for(50);
  const uint64_t held_up = s.bytes_written();
  // The three small bytes fit into the socket buffer for certain, while the big write cannot fit
  // whole, so the position has to lie between the two.
  EXPECT_GE(held_up, 3u);
  EXPECT_LT(held_up, 3u + big);
  EXPECT_LE(s.bytes_acked(), held_up);
  peer.set_reading(true);
  ASSERT_TRUE(run_until([&] { return s.bytes_written() == 3u + big; }, 20000));
  ASSERT_TRUE(run_until([&] { return s.bytes_acked() == 3u + big; }, 20000));

  peer.set_reading(false);
  // Builds up a second backlog, so that the close happens with bytes the kernel has not taken.
  s.send(buffer_of(pattern(big)));
  run_for(50);
  const uint64_t at_close = s.bytes_written();
  EXPECT_LT(at_close, 3u + 2ull * big);
  s.close();
  // Makes room in the socket buffers again: if writing went on after the close, the position would
  // now move.
  peer.set_reading(true);
  ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
  run_for(50);
  EXPECT_EQ(s.bytes_written(), at_close);
  // The total still counts everything handed to send, 33554435 bytes, so the gap to bytes_written
  // tells how much the kernel never took.
  EXPECT_EQ(s.bytes_submitted(), 3u + 2ull * big);
}

// What the kernel had taken but not yet sent when a stream closes: a plain
// close still delivers all of it, a close with a reset drops it (a link given
// up as dead must not deliver its old frames after its successor's).
TEST_F(TcpTest, AResetDropsWhatTheKernelStillHeldAPlainCloseDeliversIt) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "close_reset" : "close");
    net_test::TcpPeer peer("127.0.0.1", /*reading=*/false);
    auto a = dial_connected("127.0.0.1", peer.port());
    ASSERT_TRUE(run_until([&] { return peer.accepted() == 1; }));
    NetworkTcpStream& s = *a->stream;
    const uint32_t big = 16u << 20;  // more than loopback socket buffers hold
    s.send(buffer_of(pattern(big)));
    run_for(50);
    // Counts what the kernel had accepted, including bytes still in its send buffer. Those are the
    // ones the two kinds of close treat differently.
    const uint64_t at_close = s.bytes_written();
    ASSERT_GT(at_close, 0u);
    if (reset)
      s.close_reset();
    else
      s.close();
    // Reading starts only after the close, so the peer's total shows what the kernel kept and went
    // on delivering.
    peer.set_reading(true);
    ASSERT_TRUE(run_until([&] { return a->events->closed == 1; }));
    // The peer sees the end of the connection only after taking in whatever was still delivered,
    // so the size is not compared before that.
    run_until([&] { return peer.open_connections() == 0; }, 5000);
    run_for(100);
    // Equality in the plain case is exact on both sides: everything the kernel had accepted
    // arrives, and the part of the 16 MiB it had not accepted is lost with the close.
    if (reset)
      EXPECT_LT(peer.received().size(), at_close);
    else
      EXPECT_EQ(peer.received().size(), at_close);
  }
}
