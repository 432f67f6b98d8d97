// The development link server on its own, driven by a raw TCP client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <memory>
#include <string>

#include "common/tcp_server.h"
#include "linkserver/channel_features.h"
#include "linkserver/frame_cutter.h"
#include "linkserver/link_server.h"
#include "mynetlib/byte_buffer.h"
#include "mynetlib/tcp.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;
using zelto_linkserver::Connection;
using zelto_linkserver::Frame;
using zelto_linkserver::FrameCutter;
using zelto_linkserver::LinkServer;
using zelto_linkserver::LoginMode;
using zelto_test::run_for;
using zelto_test::run_until;

namespace {

// Connects, sends raw bytes, collects what comes back and notices the close.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    auto st = state_;
    client_ = mynet::NetworkTcpClient::create("127.0.0.1", port, 2000);
    client_->on_connected = [st](mynet::NetworkTcpClient*, mynet::NetworkTcpStream* s) {
      st->stream = s->shared_from_this();
      s->on_data = [st](mynet::NetworkTcpStream*, const mynet::ByteBufferPtr& b) {
        st->in += b->get_rest();
      };
      s->on_close = [st](mynet::NetworkTcpStream*) { st->closed = true; };
    };
    client_->on_connect_failed = [st](mynet::NetworkTcpClient*, int32_t, std::string) {
      st->closed = true;
    };
    client_->connect();
    EXPECT_TRUE(run_until([&] { return st->stream || st->closed; }));
  }
  ~RawClient() {
    if (state_->stream && !state_->stream->closed()) state_->stream->close();
    run_for(10);
    // The stream's callbacks hold the state, which holds the stream.
    if (state_->stream) {
      state_->stream->on_data = [](mynet::NetworkTcpStream*, const mynet::ByteBufferPtr&) {};
      state_->stream->on_close = [](mynet::NetworkTcpStream*) {};
      state_->stream.reset();
    }
  }
  void send(const std::string& bytes) {
    ASSERT_TRUE(state_->stream);
    state_->stream->send(std::make_shared<mynet::_ByteBuffer>(bytes));
  }
  const std::string& in() const { return state_->in; }
  bool closed() const { return state_->closed; }
  // Frames received so far (complete ones).
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    size_t off = 0;
    const std::string& b = state_->in;
    while (b.size() - off >= 10) {
      sdk::FrameHeader h;
      sdk::readFrameHeader(b.data() + off, b.size() - off, h);
      if (h.len < 10 || b.size() - off < h.len) break;
      out.push_back(b.substr(off, h.len));
      off += h.len;
    }
    return out;
  }

 private:
  struct State {
    std::shared_ptr<mynet::NetworkTcpStream> stream;
    std::string in;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<mynet::NetworkTcpClient> client_;
};

std::string login_frame(const std::string& account, uint32_t uid, uint32_t seq) {
  sdk::PUserLogin p;
  p.seqid = seq;
  p.account = account;
  p.token = "tk";
  p.uid = uid;
  return sdk::buildFrame(p.uri, p);
}

uint32_t uri_of(const std::string& frame) {
  sdk::FrameHeader h;
  sdk::readFrameHeader(frame, h);
  return h.uri;
}

uint16_t res_of(const std::string& frame) {
  sdk::FrameHeader h;
  sdk::readFrameHeader(frame, h);
  return h.res;
}

class LinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server.start("127.0.0.1", 0), 0); }
  void TearDown() override {
    server.stop();
    run_for(10);
  }
  LinkServer server;
};

}  // namespace

TEST_F(LinkServerTest, AnswersLoginAndEchoesPings) {
  RawClient c(server.port());
  c.send(login_frame("amy", 77, 5));
  sdk::PPlus ping;
  ping.uid = 77;
  ping.stamps = 0xFFFFFFFF;
  c.send(sdk::buildFrame(ping.uri, ping));
  ASSERT_TRUE(run_until([&] { return c.frames().size() == 3; }));
  auto f = c.frames();
  EXPECT_EQ(uri_of(f[0]), sdk::PUserLoginAck::uri);
  EXPECT_EQ(uri_of(f[1]), sdk::PUserLoginRes::uri);
  EXPECT_EQ(res_of(f[1]), 200);
  sdk::PUserLoginRes res;
  auto body = sdk::frameBody(f[1]);
  res.unmarshal(body);
  EXPECT_EQ(res.seq, 5u);
  EXPECT_EQ(f[2], sdk::buildFrame(ping.uri, ping));

  Connection* conn = server.find_by_account("amy");
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->logged_in);
  EXPECT_EQ(conn->uid, 77u);
  EXPECT_EQ(conn->token, "tk");
  EXPECT_EQ(server.find_by_uid(77), conn);
  EXPECT_EQ(server.count(sdk::PUserLogin::uri), 1u);
  EXPECT_EQ(server.count(sdk::PPlus::uri), 1u);
}

TEST_F(LinkServerTest, SwitchesRefuseSilenceAndPings) {
  server.set_login_mode(LoginMode::kRefuse, 203);
  server.set_answer_pings(false);
  RawClient c(server.port());
  c.send(login_frame("bo", 1, 0));
  sdk::PPlus ping;
  c.send(sdk::buildFrame(ping.uri, ping));
  ASSERT_TRUE(run_until([&] { return c.frames().size() == 2; }));
  run_for(50);
  auto f = c.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(uri_of(f[1]), sdk::PUserLoginRes::uri);
  EXPECT_EQ(res_of(f[1]), 203);
  EXPECT_EQ(server.find_by_account("bo"), nullptr) << "not logged in";

  server.set_login_mode(LoginMode::kSilent);
  RawClient d(server.port());
  d.send(login_frame("cy", 2, 0));
  ASSERT_TRUE(run_until([&] { return server.count(sdk::PUserLogin::uri) == 2; }));
  run_for(50);
  EXPECT_TRUE(d.in().empty());
}

TEST_F(LinkServerTest, ReloginKicksTheOlderConnection) {
  RawClient a(server.port());
  a.send(login_frame("dee", 9, 0));
  ASSERT_TRUE(run_until([&] { return a.frames().size() == 2; }));
  RawClient b(server.port());
  b.send(login_frame("dee", 9, 0));
  ASSERT_TRUE(run_until([&] { return a.frames().size() == 3 && b.frames().size() == 2; }));
  EXPECT_EQ(uri_of(a.frames()[2]), sdk::PKickUser::uri);
  sdk::PKickUser k;
  const std::string kick = a.frames()[2];
  auto body = sdk::frameBody(kick);
  k.unmarshal(body);
  EXPECT_EQ(k.uid, 9u);
  ASSERT_NE(server.find_by_account("dee"), nullptr);
  EXPECT_EQ(server.find_by_account("dee")->id, server.latest_connection()) << server.accepted_connections();
}

TEST_F(LinkServerTest, LogoutClosesAndCloseObserversRun) {
  std::vector<std::string> closed;
  server.add_close_observer([&](LinkServer&, Connection& c) { closed.push_back(c.account); });
  RawClient c(server.port());
  c.send(login_frame("eve", 3, 0));
  sdk::PUserLogout out;
  c.send(sdk::buildFrame(out.uri, out));
  ASSERT_TRUE(run_until([&] { return c.closed(); }));
  EXPECT_EQ(closed, std::vector<std::string>{"eve"});
  EXPECT_EQ(server.open_connections(), 0u);
}

TEST_F(LinkServerTest, ReassemblesFramesSentByteByByte) {
  RawClient c(server.port());
  const std::string f = login_frame("fay", 4, 0) + zelto_test::raw_frame(0x00990004, 200, "xyz");
  for (char ch : f) {
    c.send(std::string(1, ch));
    run_for(1);
  }
  ASSERT_TRUE(run_until([&] { return server.count(0x00990004) == 1; }));
  EXPECT_EQ(server.count(sdk::PUserLogin::uri), 1u);
  auto rec = server.received(0x00990004);
  EXPECT_EQ(rec[0].frame.body(), "xyz");
  EXPECT_EQ(rec[0].frame.bytes.size(), 13u);
}

TEST_F(LinkServerTest, HandlerTableAndInjection) {
  server.set_handler(0x00990004, [](LinkServer& s, Connection& c, const Frame& f) {
    s.send_raw(c.id, zelto_test::raw_frame(0x009A0004, 201, std::string(f.body()) + "!"));
  });
  EXPECT_TRUE(server.has_handler(0x00990004));
  RawClient c(server.port());
  c.send(zelto_test::raw_frame(0x00990004, 200, "hi"));
  ASSERT_TRUE(run_until([&] { return c.frames().size() == 1; }));
  EXPECT_EQ(c.frames()[0], zelto_test::raw_frame(0x009A0004, 201, "hi!"));
  ASSERT_TRUE(server.inject(server.latest_connection(), "raw"));
  ASSERT_TRUE(run_until([&] { return c.in().size() == 16; }));
  EXPECT_EQ(c.in().substr(13), "raw");
  server.set_handler(0x00990004, nullptr);
  EXPECT_FALSE(server.has_handler(0x00990004));
}

TEST_F(LinkServerTest, BrokenLengthClosesTheConnection) {
  RawClient c(server.port());
  c.send(zelto_test::raw_frame_len(3, 0x000C0004, 200, ""));
  ASSERT_TRUE(run_until([&] { return c.closed(); }));
  EXPECT_EQ(server.count(0x000C0004), 0u);
}

TEST_F(LinkServerTest, CloseOnLoginAndClosingServer) {
  server.set_close_on_login(1);
  RawClient a(server.port());
  a.send(login_frame("gus", 5, 0));
  ASSERT_TRUE(run_until([&] { return a.closed(); }));
  RawClient b(server.port());
  b.send(login_frame("gus", 5, 1));
  ASSERT_TRUE(run_until([&] { return b.frames().size() == 2; }));
  server.close_connection(server.latest_connection());
  ASSERT_TRUE(run_until([&] { return b.closed(); }));
}

// Frames answered or relayed while one read is handled leave in one write per
// connection; the peer must see exactly the stream of one write per frame.
TEST_F(LinkServerTest, RelaysAndEchoesKeepTheirBytesWhenWritesAreCoalesced) {
  auto features = zelto_linkserver::register_channel_features(server);
  RawClient a(server.port());
  RawClient b(server.port());
  a.send(login_frame("ann", 11, 0));
  b.send(login_frame("ben", 12, 0));
  ASSERT_TRUE(run_until([&] { return a.frames().size() == 2 && b.frames().size() == 2; }));
  const std::string a_login = a.in();
  const std::string b_login = b.in();

  std::string sent, to_b, to_a;
  uint32_t seq = 1;
  for (size_t size : {0, 1, 100, 1024, 16384, 60000, 7}) {
    sess::PP2PMessage2 env;
    env.from_uid = 11;
    env.from_account = "ann";
    env.to_uid = 12;
    env.seq = seq++;
    env.messageID = "m" + std::to_string(size);
    env.payload = std::string(size, static_cast<char>('a' + size % 26));
    env.payloadLen = static_cast<uint16_t>(size);
    const std::string frame = sdk::buildFrame(env.uri, env);
    sent += frame;
    to_b += frame;  // relayed unchanged

    sdk::PUserAppRouteMsg app;
    app.seqId = seq++;
    app.from = 11;
    app.load = std::string(size / 2, 'x');
    sent += sdk::buildFrame(app.uri, app);
    sdk::PUserAppRouteMsgRes echo;
    echo.seqId = app.seqId;
    echo.to = 11;
    echo.nodeid = 1;
    echo.load = app.load;
    to_a += sdk::buildFrame(echo.uri, echo);

    sdk::PPlus ping;
    ping.uid = 11;
    ping.stamps = seq++;
    sent += sdk::buildFrame(ping.uri, ping);
    to_a += sdk::buildFrame(ping.uri, ping);
  }
  // All at once (many frames per read), then cut at odd places (frames split
  // across reads).
  a.send(sent);
  for (size_t off = 0; off < sent.size(); off += 4099) a.send(sent.substr(off, 4099));
  const std::string want_b = b_login + to_b + to_b;
  const std::string want_a = a_login + to_a + to_a;
  ASSERT_TRUE(run_until([&] { return b.in().size() >= want_b.size() && a.in().size() >= want_a.size(); }));
  run_for(20);
  EXPECT_TRUE(b.in() == want_b) << b.in().size() << " vs " << want_b.size();
  EXPECT_TRUE(a.in() == want_a) << a.in().size() << " vs " << want_a.size();
  EXPECT_EQ(features->p2p_relayed(), 14u);
}

// A logout in the middle of a batch closes only after the answers batched with
// it left (frames of the same read are still handled, as before batching).
TEST_F(LinkServerTest, LogoutInABatchStillSendsWhatCameBefore) {
  RawClient c(server.port());
  sdk::PPlus ping;
  ping.uid = 7;
  sdk::PUserLogout out;
  c.send(login_frame("ida", 7, 0) + sdk::buildFrame(ping.uri, ping) + sdk::buildFrame(out.uri, out) +
         sdk::buildFrame(ping.uri, ping));
  ASSERT_TRUE(run_until([&] { return c.closed(); }));
  ASSERT_EQ(c.frames().size(), 4u);
  EXPECT_EQ(c.frames()[2], sdk::buildFrame(ping.uri, ping));
  EXPECT_EQ(c.frames()[3], sdk::buildFrame(ping.uri, ping));
}

namespace {

// Feeds the cutter one read per piece; the frames it handed on, or "broken".
std::vector<std::string> cut(FrameCutter& cutter, const std::vector<std::string>& reads) {
  std::vector<std::string> out;
  for (const std::string& r : reads) {
    if (!cutter.feed(r.data(), r.size(), [&](std::string&& f) {
          out.push_back(std::move(f));
          return true;
        })) {
      out.push_back("broken");
      break;
    }
  }
  return out;
}

}  // namespace

// Whatever the cut between two reads, the frames come out whole and in order.
TEST(FrameCutterTest, FramesSplitAtEveryOffsetComeOutWhole) {
  const std::vector<std::string> frames = {zelto_test::raw_frame(0x00990004, 200, ""),
                                           zelto_test::raw_frame(0x00990004, 200, "a"),
                                           zelto_test::raw_frame(0x00990004, 201, std::string(300, 'b')),
                                           zelto_test::raw_frame(0x00990004, 202, "cd")};
  std::string stream;
  for (const auto& f : frames) stream += f;
  for (size_t k = 0; k <= stream.size(); ++k) {
    FrameCutter cutter(10, 1u << 20);
    EXPECT_EQ(cut(cutter, {stream.substr(0, k), stream.substr(k)}), frames) << "cut at " << k;
    EXPECT_EQ(cutter.pending(), 0u);
  }
  FrameCutter bytewise(10, 1u << 20);
  std::vector<std::string> reads;
  for (char c : stream) reads.emplace_back(1, c);
  EXPECT_EQ(cut(bytewise, reads), frames);

  // Big frames split in three reads, one cut inside the second length field.
  const std::string big = zelto_test::raw_frame(0x00990004, 200, std::string(16384, 'x'));
  const std::string two = big + big;
  FrameCutter c3(10, 1u << 20);
  EXPECT_EQ(cut(c3, {two.substr(0, 5000), two.substr(5000, big.size() - 5000 + 2),
                     two.substr(big.size() + 2)}),
            (std::vector<std::string>{big, big}));
}

TEST(FrameCutterTest, HoldsBackOnlyTheIncompleteTail) {
  const std::string a = zelto_test::raw_frame(0x00990004, 200, std::string(20000, 'a'));
  FrameCutter cutter(10, 1u << 20);
  EXPECT_EQ(cut(cutter, {a + a + a.substr(0, 2)}), (std::vector<std::string>{a, a}));
  EXPECT_EQ(cutter.pending(), 2u) << "a split length field waits";
  EXPECT_EQ(cut(cutter, {a.substr(2, 100)}), std::vector<std::string>{});
  EXPECT_EQ(cutter.pending(), 102u);
  EXPECT_EQ(cut(cutter, {a.substr(102) + a}), (std::vector<std::string>{a, a}));
  EXPECT_EQ(cutter.pending(), 0u);
}

TEST(FrameCutterTest, LengthOutOfBoundsBreaksTheStream) {
  const std::string good = zelto_test::raw_frame(0x00990004, 200, "ok");
  const std::string short_len = zelto_test::raw_frame_len(9, 0x00990004, 200, "");
  const std::string zero_len = std::string(10, '\0');
  const std::string long_len = zelto_test::raw_frame_len(1001, 0x00990004, 200, "");
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"too short", {short_len}, {"broken"}},
      {"zero", {zero_len}, {"broken"}},
      {"too long", {long_len}, {"broken"}},
      {"after a good frame in the same read", {good + long_len + good}, {good, "broken"}},
      {"length split across reads", {good + long_len.substr(0, 3), long_len.substr(3)},
       {good, "broken"}},
      {"longest allowed", {zelto_test::raw_frame(0x00990004, 200, std::string(990, 'm'))},
       {zelto_test::raw_frame(0x00990004, 200, std::string(990, 'm'))}},
  };
  for (const auto& c : cases) {
    FrameCutter cutter(10, 1000);
    EXPECT_EQ(cut(cutter, c.reads), c.want) << c.name;
  }
}

TEST(FrameCutterTest, StopsWhenTheReceiverSaysSo) {
  const std::string f = zelto_test::raw_frame(0x00990004, 200, "s");
  FrameCutter cutter(10, 1u << 20);
  int calls = 0;
  const std::string three = f + f + f;
  EXPECT_TRUE(cutter.feed(three.data(), three.size(), [&](std::string&&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A handler that closes its connection ends the handling of that read.
TEST_F(LinkServerTest, HandlerClosingMidReadStopsTheRest) {
  server.set_handler(0x00990004, [](LinkServer& s, Connection& c, const Frame&) {
    s.close_connection(c.id);
  });
  RawClient c(server.port());
  sdk::PPlus ping;
  c.send(zelto_test::raw_frame(0x00990004, 200, "bye") + sdk::buildFrame(ping.uri, ping) +
         zelto_test::raw_frame(0x00990004, 200, "again"));
  ASSERT_TRUE(run_until([&] { return c.closed(); }));
  EXPECT_EQ(server.count(0x00990004), 1u);
  EXPECT_EQ(server.count(sdk::PPlus::uri), 0u);
  EXPECT_TRUE(c.in().empty());
}

namespace {

// A loopback client socket that reads only when asked to.
int lazy_reader(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A receiver that lags behind: what the socket does not take at once waits
// in order behind it, and a close asked for meanwhile waits for all of it.
TEST_F(LinkServerTest, WritesKeepTheirOrderWhileTheReceiverLags) {
  const int fd = lazy_reader(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(run_until([&] { return server.open_connections() == 1; }));
  const auto id = server.latest_connection();

  std::string want;
  // More than the socket buffers of both ends hold.
  for (int i = 0; i < 160; ++i) {
    const std::string f = zelto_test::raw_frame(
        0x00990004, 200, std::string(60000 + i, static_cast<char>('a' + i % 26)));
    want += f;
    if (i % 2)
      ASSERT_TRUE(server.send_raw(id, f));
    else
      ASSERT_TRUE(server.inject(id, std::string(f)));
  }
  server.close_connection(id);

  std::string got;
  char buf[65536];
  bool eof = false;
  for (int turn = 0; turn < 5000 && !eof; ++turn) {
    run_for(1);
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
      break;
    }
  }
  close(fd);
  EXPECT_TRUE(eof);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A client that does not read while much is sent to it is closed once more
// than the bound waits for it, and the close says why.
TEST_F(LinkServerTest, AReceiverTooFarBehindIsClosed) {
  server.set_max_queued_bytes(1u << 20);
  std::vector<std::string> reasons;
  server.add_close_observer([&](LinkServer&, Connection& c) { reasons.push_back(c.close_reason); });
  const int fd = lazy_reader(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(run_until([&] { return server.open_connections() == 1; }));
  const auto id = server.latest_connection();
  const std::string f = zelto_test::raw_frame(0x00990004, 200, std::string(60000, 'w'));
  size_t sent = 0;
  while (sent < 200 && server.send_raw(id, f)) ++sent;
  EXPECT_LT(sent, 200u);
  EXPECT_EQ(server.open_connections(), 0u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "slow consumer: more than 1048576 bytes were waiting for it");
  EXPECT_EQ(server.slow_consumers(), 1u);
  EXPECT_FALSE(server.send_raw(id, f));
  run_for(10);
  close(fd);

  // Under the bound nothing is closed, and a close asked for carries no reason.
  server.set_max_queued_bytes(64u << 20);
  const int fd2 = lazy_reader(server.port());
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(run_until([&] { return server.open_connections() == 1; }));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(server.send_raw(server.latest_connection(), f));
  server.close_connection(server.latest_connection());
  close(fd2);
  ASSERT_TRUE(run_until([&] { return reasons.size() == 2; }));
  EXPECT_EQ(reasons[1], "");
}

// A sender much faster than a receiver that reads: the server stops reading
// the sender while the receiver's queue is past its mark, instead of holding
// everything (or closing the receiver for it), and delivers it all.
TEST_F(LinkServerTest, ASenderWaitsForAReceiverThatReadsInsteadOfFillingTheServer) {
  auto features = zelto_linkserver::register_channel_features(server);
  zelto_linkserver::LinkLimits limits;
  limits.max_queued = 8u << 20;  // back-pressure must keep well below this
  limits.queue_high = 1u << 20;
  limits.queue_low = 256u << 10;
  limits.max_hold_ms = 2000;  // the small receive buffer below makes ben slow-ish
  server.set_limits(limits);
  std::vector<std::string> reasons;
  server.add_close_observer([&](LinkServer&, Connection& c) { reasons.push_back(c.close_reason); });
  const int fd = lazy_reader(server.port());
  ASSERT_GE(fd, 0);
  const std::string ben_login = login_frame("ben", 12, 0);
  ASSERT_EQ(::send(fd, ben_login.data(), ben_login.size(), 0),
            static_cast<ssize_t>(ben_login.size()));
  ASSERT_TRUE(run_until([&] { return server.find_by_uid(12) != nullptr; }));
  RawClient ann(server.port());
  ann.send(login_frame("ann", 11, 0));
  ASSERT_TRUE(run_until([&] { return server.find_by_uid(11) != nullptr; }));

  constexpr int kMessages = 300;  // about 18 MB: past the socket buffers and the mark
  std::string want;
  for (int i = 0; i < kMessages; ++i) {
    sess::PP2PMessage2 env;
    env.from_uid = 11;
    env.from_account = "ann";  // as logged in: relayed unchanged
    env.to_uid = 12;
    env.seq = static_cast<uint32_t>(i);
    env.payload = std::string(60000, static_cast<char>('a' + i % 26));
    env.payloadLen = static_cast<uint16_t>(env.payload.size());
    const std::string frame = sdk::buildFrame(env.uri, env);
    want += frame;
    ann.send(frame);
  }

  std::string got;
  char buf[65536];
  size_t held_seen = 0;  // turns in which ann was behind while ben read
  auto all_there = [&] {
    return got.size() >= want.size() &&
           got.compare(got.size() - want.size(), want.size(), want) == 0;
  };
  for (int turn = 0; turn < 40000 && !all_there(); ++turn) {
    run_for(1);
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    Connection* a = server.find_by_uid(11);
    if (a && a->frames_in < static_cast<size_t>(kMessages) && got.size() > (2u << 20)) ++held_seen;
  }
  close(fd);
  EXPECT_TRUE(reasons.empty()) << reasons[0];
  EXPECT_EQ(server.slow_consumers(), 0u);
  EXPECT_GT(held_seen, 0u) << "ann is held back while ben catches up";
  EXPECT_EQ(features->p2p_relayed(), static_cast<size_t>(kMessages));
  // ben's own login answers come first; then every envelope, whole and in order.
  EXPECT_TRUE(all_there()) << got.size() << " bytes for " << want.size();
}

// A receiver that has stopped reading is closed as a slow consumer once its
// queue passes the mark; its sender is never held back for it: the sender's
// pings are answered throughout and a healthy receiver gets everything.
TEST_F(LinkServerTest, AStoppedReceiverIsClosedAsASlowConsumerAndNobodyWaitsForIt) {
  auto features = zelto_linkserver::register_channel_features(server);
  zelto_linkserver::LinkLimits limits;
  limits.queue_high = 512u << 10;
  limits.queue_low = 128u << 10;
  server.set_limits(limits);
  std::vector<std::string> reasons;
  server.add_close_observer([&](LinkServer&, Connection& c) {
    if (!c.close_reason.empty()) reasons.push_back(c.account + ": " + c.close_reason);
  });
  const int fd = lazy_reader(server.port());  // ben, who never reads
  ASSERT_GE(fd, 0);
  const std::string ben_login = login_frame("ben", 12, 0);
  ASSERT_EQ(::send(fd, ben_login.data(), ben_login.size(), 0),
            static_cast<ssize_t>(ben_login.size()));
  ASSERT_TRUE(run_until([&] { return server.find_by_uid(12) != nullptr; }));
  RawClient ann(server.port());
  ann.send(login_frame("ann", 11, 0));
  RawClient cat(server.port());
  cat.send(login_frame("cat", 13, 0));
  ASSERT_TRUE(run_until([&] { return server.find_by_uid(11) && server.find_by_uid(13); }));

  auto envelope = [](uint32_t to, size_t size, uint32_t seq) {
    sess::PP2PMessage2 env;
    env.from_uid = 11;
    env.from_account = "ann";
    env.to_uid = to;
    env.seq = seq;
    env.payload = std::string(size, 'e');
    env.payloadLen = static_cast<uint16_t>(env.payload.size());
    return sdk::buildFrame(env.uri, env);
  };
  auto count_uri = [](const std::vector<std::string>& frames, uint32_t uri) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [uri](const std::string& f) { return uri_of(f) == uri; }));
  };
  size_t to_cat = 0, pings = 0;
  for (uint32_t i = 0; i < 600; ++i) {  // about 18 MB for ben, far past his socket buffers
    ann.send(envelope(12, 30000, i));
    ann.send(envelope(13, 100, i));
    ++to_cat;
    if (i % 20 == 0) {
      sdk::PPlus ping;
      ping.stamps = i;
      ann.send(sdk::buildFrame(ping.uri, ping));
      ++pings;
    }
    run_for(1);
  }
  EXPECT_TRUE(run_until([&] {
    return count_uri(cat.frames(), sess::PP2PMessage2::uri) == to_cat &&
           count_uri(ann.frames(), sdk::PPlus::uri) == pings;
  }, 10000)) << count_uri(cat.frames(), sess::PP2PMessage2::uri) << " of " << to_cat
             << " for cat, " << count_uri(ann.frames(), sdk::PPlus::uri) << " of " << pings
             << " pings answered";
  close(fd);
  EXPECT_FALSE(ann.closed());
  EXPECT_EQ(server.slow_consumers(), 1u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("ben: slow consumer: ", 0), 0u) << reasons[0];
  EXPECT_GT(features->p2p_dropped(), 0u) << "what was sent to ben after he went";
}

namespace {

// An accepted connection with a tiny read area that counts its reads.
struct CountingConnection final : zelto_tools::TcpConnection {
  CountingConnection() : TcpConnection(16) {}
  void on_read(const char*, size_t n) override {
    ++reads;
    bytes += n;
  }
  size_t reads = 0;
  size_t bytes = 0;
};

}  // namespace

// A read that fills the area is the connection's last of the loop turn (libuv
// alone would go on reading up to 32 times), so one flooding client cannot
// keep the others unread; everything still arrives over the next turns.
TEST(TcpConnectionTurns, AFullReadIsTheLastOfItsTurn) {
  zelto_tools::TcpListener listener;
  CountingConnection* conn = nullptr;
  ASSERT_EQ(listener.start("127.0.0.1", 0,
                           [&](uv_stream_t* server) {
                             auto* c = new CountingConnection();
                             if (c->accept(server)) {
                               c->start_reading();
                               conn = c;
                             }
                           }),
            0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(run_until([&] { return conn != nullptr; }));
  const std::string data(4096, 'x');  // 256 full areas, all in the socket at once
  ASSERT_EQ(::send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  usleep(20000);  // the loop does not run meanwhile: everything waits in the socket

  size_t turns = 0;
  size_t most_in_a_turn = 0;
  while (conn->bytes < data.size() && turns < 2000) {
    const size_t before = conn->reads;
    uv_run(mynet::default_loop(), UV_RUN_NOWAIT);
    most_in_a_turn = std::max(most_in_a_turn, conn->reads - before);
    ++turns;
  }
  EXPECT_EQ(conn->bytes, data.size());
  EXPECT_EQ(most_in_a_turn, 1u);
  conn->close();
  close(fd);
  listener.stop();
  run_for(10);
}

namespace {

// What one end of a loopback pair saw; outlives the connection, which frees
// itself once closed.
struct Ends {
  std::string got;
  int connected = 1;  // 1: no outcome yet
  bool closed = false;
};

struct Recorder final : zelto_tools::TcpConnection {
  Recorder() : TcpConnection(64 * 1024) {}
  void on_read(const char* data, size_t n) override { seen->got.append(data, n); }
  void on_connected(int status) override { seen->connected = status; }
  void on_closing() override { seen->closed = true; }
  std::shared_ptr<Ends> seen = std::make_shared<Ends>();
};

}  // namespace

// connect() makes the client side; shutdown() ends our stream only after
// everything queued is out, and reads on until the peer closes.
TEST(TcpConnectionEnds, ShutdownAfterQueuedWritesThenThePeersCloseEndsIt) {
  zelto_tools::TcpListener listener;
  std::shared_ptr<Ends> server;
  ASSERT_EQ(listener.start("127.0.0.1", 0,
                           [&](uv_stream_t* s) {
                             auto* c = new Recorder();
                             if (c->accept(s)) {
                               c->start_reading();
                               server = c->seen;
                             }
                           }),
            0);
  sockaddr_in addr{};
  uv_ip4_addr("127.0.0.1", listener.port(), &addr);
  auto* client = new Recorder();
  const std::shared_ptr<Ends> ours = client->seen;
  ASSERT_TRUE(client->connect(mynet::default_loop(), reinterpret_cast<const sockaddr*>(&addr)));
  ASSERT_TRUE(run_until([&] { return ours->connected != 1 && server; }));
  ASSERT_EQ(ours->connected, 0);
  client->start_reading();
  const std::string data(8 << 20, 'z');  // more than the socket takes at once
  ASSERT_TRUE(client->write(data));
  EXPECT_GT(client->queued(), 0u);
  client->shutdown();
  // The peer's end of stream closes the server side, after all the bytes.
  ASSERT_TRUE(run_until([&] { return server->closed; }, 10000));
  EXPECT_EQ(server->got.size(), data.size());
  // Our side read on and closes at the server's close, not before.
  EXPECT_TRUE(run_until([&] { return ours->closed; }, 5000));
  listener.stop();
  run_for(10);
}

// A refused connect reports its error, then closes.
TEST(TcpConnectionEnds, ARefusedConnectReportsThenCloses) {
  uint16_t port = 0;
  {
    zelto_tools::TcpListener gone;
    ASSERT_EQ(gone.start("127.0.0.1", 0, [](uv_stream_t*) {}), 0);
    port = gone.port();
  }
  run_for(10);  // the listener's socket is closed
  sockaddr_in addr{};
  uv_ip4_addr("127.0.0.1", port, &addr);
  auto* client = new Recorder();
  const std::shared_ptr<Ends> ours = client->seen;
  ASSERT_TRUE(client->connect(mynet::default_loop(), reinterpret_cast<const sockaddr*>(&addr)));
  ASSERT_TRUE(run_until([&] { return ours->closed; }));
  EXPECT_EQ(ours->connected, UV_ECONNREFUSED);
}
