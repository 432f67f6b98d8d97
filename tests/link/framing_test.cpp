// Frames in and out on a kept connection, with a server side that writes
// chosen bytes in chosen chunks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <random>

#include "frame_bytes.h"
#include "link_fixture.h"
#include "mynetlib/send_budget.h"

namespace link_test {
namespace {

using conn_linkd::Conn_LinkD;

// Starts each test with connection id 3 established and the server's end accepted as peer 0. Tests
// write raw bytes through deliver() and read the connector's callbacks from events_.
class FramingTest : public LinkTest {
 protected:
  static constexpr const char* kIp = "127.0.0.51";

  void SetUp() override {
    ASSERT_TRUE(grid_.ok());
    server_ = &grid_.listen(kIp, 0);
    conn().set_dbg_ip(kIp);
    conn().connect(3);
    // The client can report the connection before the server has accepted it. Both waits are
    // needed, since deliver() writes to an accepted peer.
    ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
    ASSERT_TRUE(zelto_test::run_until([&] { return server_->accept_pending() == 1; }, 2000));
  }

  // Writes the bytes as one chunk (up to 2048 bytes arrive in one read) and
  // runs the loop until the connector took them all or the stream closed.
  void deliver(const std::string& bytes, size_t peer = 0) {
    // The byte counter is cumulative, so the target is taken from its value before the first
    // write. This lets a test call deliver() several times.
    const unsigned long long target = conn().bytes_received() + bytes.size();
    size_t off = 0;
    ASSERT_TRUE(zelto_test::run_until(
        [&] {
          // A write may take only part of the bytes, so the rest is offered again on the next
          // poll.
          if (off < bytes.size()) off += server_->write(peer, bytes.data() + off, bytes.size() - off);
          // A closed stream ends the wait too, or a test that provokes a decode error would run
          // into the time limit. Success here therefore does not prove that the connection is
          // still up.
          return conn().bytes_received() >= target || !conn().kept_stream();
        },
        10000));
  }

  // Waits for exactly one disconnect, so it does not fit a test that has already seen an earlier
  // one.
  bool run_until_disconnected() {
    return zelto_test::run_until([&] { return events_.count(Call::kDisconnected) == 1; }, 3000);
  }

  Endpoint* server_ = nullptr;
};

TEST_F(FramingTest, ThirtyBytesInOneChunk) {
  deliver(frame(30));
  ASSERT_EQ(events_.frames(), std::vector<std::string>{frame(30)});
  EXPECT_EQ(events_.calls.back().connid, 3u);
}

TEST_F(FramingTest, TwoFramesOfOneChunkInOneDataStep) {
  std::vector<unsigned long long> seen;
  events_.on_call = [&](const Call&) { seen.push_back(conn().bytes_received()); };
  deliver(frame(16, 'a') + frame(20, 'b'));
  EXPECT_EQ(events_.frames(), (std::vector<std::string>{frame(16, 'a'), frame(20, 'b')}));
  // Both callbacks see 36, the 16 and 20 bytes together: the whole read is counted before its
  // first frame is handed up.
  EXPECT_EQ(seen, (std::vector<unsigned long long>{36, 36}));
}

TEST_F(FramingTest, FrameHeldUntilItsLastChunk) {
  const std::string f = frame(3000);
  deliver(f.substr(0, 2048));
  // 2048 of 3000 bytes are there, and nothing may be reported until the other 952 arrive.
  EXPECT_TRUE(events_.frames().empty());
  deliver(f.substr(2048));
  ASSERT_EQ(events_.frames().size(), 1u);
  EXPECT_EQ(events_.frames()[0], f);
}

TEST_F(FramingTest, OnlyTheLengthFieldWaits) {
  const std::string f = frame(10);
  deliver(f.substr(0, 4));
  // Gives the loop time to report or close something by mistake before the checks that nothing
  // happened.
  zelto_test::run_for(20);
  EXPECT_TRUE(events_.frames().empty());
  EXPECT_EQ(conn().state(), Conn_LinkD::kConnected);
  deliver(f.substr(4));
  EXPECT_EQ(events_.frames(), std::vector<std::string>{f});
}

// One rejected length and the log line it must cause; name becomes the suffix of the test's name,
// so it has to be a valid identifier part.
struct BadLength {
  const char* name;
  uint32_t len;
  const char* log;
};

class FramingDecodeError : public FramingTest, public ::testing::WithParamInterface<BadLength> {};

TEST_P(FramingDecodeError, ClosesTheConnection) {
  // A good frame goes first and more bytes follow the bad length. The frame must still be
  // delivered, and what follows the bad length must not be read as another one.
  deliver(frame(12) + le32(GetParam().len) + "following bytes");
  ASSERT_TRUE(run_until_disconnected());
  EXPECT_EQ(events_.frames(), std::vector<std::string>{frame(12)});
  EXPECT_EQ(logged(GetParam().log), 1u);
  EXPECT_EQ(logged("wrong size 5."), 0u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  EXPECT_EQ(reported("c_conn_closed").size(), 1u);
  // The close must also reach the peer, and not only change the connector's own state.
  EXPECT_TRUE(zelto_test::run_until([&] { return server_->peer_closed(0); }, 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FramingDecodeError,
    ::testing::Values(
        BadLength{"zero", 0, "[ conn ] decode packet error size=0, packet.size()=0"},
        BadLength{"sign_bit", 0x80000000u,
                  "[ conn ] decode packet error size=-2147483648, packet.size()=0"},
        BadLength{"above_buffer", 0x100001u,
                  "[ conn ] decode packet error size=1048577, packet.size()=0"}),
    [](const ::testing::TestParamInfo<BadLength>& info) { return std::string(info.param.name); });

TEST_F(FramingTest, SignBitLengthAlsoLogsTheBufferLine) {
  deliver(le32(0x80000000u) + "xy");
  ASSERT_TRUE(run_until_disconnected());
  EXPECT_EQ(logged("[ net  ] wrong size 3."), 1u);
}

// The largest frame that fits: it fills the receive buffer completely, and the 25 bytes sent
// behind it must survive until there is room for them.
TEST_F(FramingTest, FrameAsLargeAsTheBufferWithMoreBehindIt) {
  const std::string big = frame(Conn_LinkD::kRecvBufSize, 'q');
  const std::string small = frame(25, 's');
  deliver(big + small);
  ASSERT_EQ(events_.frames().size(), 2u);
  EXPECT_EQ(events_.frames()[0], big);
  EXPECT_EQ(events_.frames()[1], small);
  EXPECT_EQ(conn().state(), Conn_LinkD::kConnected);
}

TEST_F(FramingTest, RandomChunksOverTcp) {
  std::mt19937 rng(77);
  std::vector<std::string> want;
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    // About one frame in eight has 2000 to 10999 bytes and so mostly spans several reads; the
    // others have 10 to 309, and several can share one read.
    uint32_t len = rng() % 8 == 0 ? 2000 + rng() % 9000 : 10 + rng() % 300;
    want.push_back(frame(len, static_cast<char>('a' + i % 26)));
    stream += want.back();
  }
  for (size_t off = 0; off < stream.size();) {
    size_t piece = std::min<size_t>(1 + rng() % 2048, stream.size() - off);
    // Waits for each piece to be received before the next is written, which keeps separate pieces
    // from merging into one read.
    deliver(stream.substr(off, piece));
    off += piece;
  }
  EXPECT_EQ(events_.frames(), want);
}

TEST_F(FramingTest, SendWritesEachFrameOnTheKeptConnection) {
  conn().send(frame(10, 'a'));
  conn().send(frame(15, 'b'));
  std::string got;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        // TCP keeps the order but not the boundaries of writes, so the bytes are collected until
        // 10 + 15 have come.
        got += server_->read_available(0);
        return got.size() >= 25;
      },
      2000));
  EXPECT_EQ(got, frame(10, 'a') + frame(15, 'b'));
}

// Frames of one loop turn leave together, in writes of at most 256 KiB (here
// the first five, then the last two); the peer reads the same byte stream as
// when every frame is written on its own.
TEST_F(FramingTest, FramesOfOneTurnLeaveInFewWritesAsTheSameBytes) {
  const std::vector<std::string> frames = {frame(10, 'a'),     frame(2048, 'b'),
                                           frame(11, 'c'),     frame(100000, 'd'),
                                           frame(12, 'e'),     frame(200000, 'f'),
                                           frame(13, 'g')};
  std::string whole;
  for (const auto& f : frames) whole += f;
  size_t writes = 0;
  // The connector's own handler lets go of each chunk it kept for a lost link.
  const mynet::NetworkTcpStream::DataCallback connectors = conn().kept_stream()->on_sent;
  conn().kept_stream()->on_sent = [&, connectors](mynet::NetworkTcpStream* s,
                                                  const mynet::ByteBufferPtr& b) {
    ++writes;
    connectors(s, b);
  };
  auto read_all = [&](size_t n) {
    std::string got;
    EXPECT_TRUE(zelto_test::run_until(
        [&] {
          got += server_->read_available(0);
          return got.size() >= n;
        },
        5000));
    return got;
  };
  const uint64_t held_before = mynet::send_budget_held();

  for (const auto& f : frames) conn().send(f);
  // The bytes, and the unused room of the chunk already handed to the stream.
  EXPECT_GE(mynet::send_budget_held(), held_before + whole.size());
  const std::string coalesced = read_all(whole.size());
  ASSERT_TRUE(zelto_test::run_until([&] { return writes == 2; }, 2000));
  EXPECT_EQ(mynet::send_budget_held(), held_before) << "written bytes are given back";

  writes = 0;
  for (const auto& f : frames) {
    const size_t before = writes;
    conn().send(f);
    ASSERT_TRUE(zelto_test::run_until([&] { return writes == before + 1; }, 5000));
  }
  const std::string one_by_one = read_all(whole.size());
  EXPECT_EQ(writes, frames.size());
  EXPECT_EQ(coalesced, whole);
  EXPECT_EQ(one_by_one, whole);
  zelto_test::run_for(20);
  EXPECT_EQ(server_->read_available(0), "");
}

// What was sent before a disconnect in the same turn still leaves first.
TEST_F(FramingTest, FramesSentRightBeforeADisconnectStillLeave) {
  conn().send(frame(10, 'a'));
  conn().send(frame(20, 'b'));
  // Called without a loop turn after the sends, while the frames may still be waiting to be
  // written. Disconnecting has to flush them before it closes.
  conn().disconnect(3);
  std::string got;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        got += server_->read_available(0);
        // Waits for the 30 bytes and for the close, because either one alone would not show that
        // the data went out first.
        return got.size() >= 30 && server_->peer_closed(0);
      },
      2000));
  EXPECT_EQ(got, frame(10, 'a') + frame(20, 'b'));
}

TEST_F(FramingTest, SendFromInsideRecvData) {
  events_.on_call = [&](const Call& c) {
    // Sends while a received frame is still being handed up. The text has no length field in
    // front, and the peer gets exactly these 5 + 12 = 17 bytes, so send() adds nothing of its own.
    if (c.kind == Call::kRecv) conn().send("echo:" + c.frame);
  };
  deliver(frame(12));
  std::string got;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        got += server_->read_available(0);
        return got.size() >= 17;
      },
      2000));
  EXPECT_EQ(got, "echo:" + frame(12));
}

TEST_F(FramingTest, DisconnectInsideRecvDataStillDeliversBufferedFrames) {
  events_.on_call = [&](const Call& c) {
    // The call is recorded before on_call runs, so the count is 1 just for the first frame and the
    // disconnect happens once.
    if (c.kind == Call::kRecv && events_.count(Call::kRecv) == 1) conn().disconnect(3);
  };
  deliver(frame(10, 'a') + frame(11, 'b') + frame(12, 'c'));
  ASSERT_EQ(events_.calls.size(), 5u);  // connected, recv, disconnected, recv, recv
  // Index 2 shows that the disconnect is reported from inside the first frame's callback, ahead of
  // the two frames that were still buffered.
  EXPECT_EQ(events_.calls[2].kind, Call::kDisconnected);
  EXPECT_EQ(events_.frames(),
            (std::vector<std::string>{frame(10, 'a'), frame(11, 'b'), frame(12, 'c')}));
  zelto_test::run_for(30);
  EXPECT_EQ(events_.count(Call::kDisconnected), 1u);
}

// Unlike a disconnect, a connect with another id during the callback drops the frames still
// buffered: the second one of this chunk is never reported.
TEST_F(FramingTest, NewIdInsideRecvDataLeavesTheOldStreamUnread) {
  events_.on_call = [&](const Call& c) {
    if (c.kind == Call::kRecv) conn().connect(9);
  };
  deliver(frame(10, 'a') + frame(11, 'b'));
  EXPECT_EQ(events_.frames().size(), 1u);
  // Later data of the old stream is refused and the stream closed.
  server_->write(0, frame(10));
  ASSERT_TRUE(zelto_test::run_until([&] { return logged("cancel connection data") == 1; }, 2000));
  // The line names the old id 3 with its address first and the id now wanted, 9, last.
  EXPECT_EQ(logged("[ conn ] 3 cancel connection data 127.0.0.51 : " +
                   std::to_string(settings_.linkd_port) + ",  9"),
            1u);
  EXPECT_TRUE(zelto_test::run_until([&] { return server_->peer_closed(0); }, 2000));
  EXPECT_EQ(events_.frames().size(), 1u);
}

TEST_F(FramingTest, NextConnectionStartsWithAnEmptyBuffer) {
  deliver(frame(100).substr(0, 50));  // half a frame, then the peer goes
  server_->close_peer(0);
  ASSERT_TRUE(run_until_disconnected());
  // Lets the configured pacing interval pass, so the second connect is not held back by it.
  zelto_test::run_for(settings_.connect_pacing_ms);
  conn().connect(5);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 2; }, 3000));
  ASSERT_TRUE(zelto_test::run_until([&] { return server_->accept_pending() == 2; }, 2000));
  // Peer 1 is the second accepted connection. If the 50 old bytes were still buffered, these 20
  // would be taken as part of the unfinished 100-byte frame and nothing would be reported.
  deliver(frame(20), 1);
  EXPECT_EQ(events_.frames(), std::vector<std::string>{frame(20)});
  EXPECT_EQ(events_.calls.back().connid, 5u);
}

// Frames sent after the peer went away (before its close was read) fail
// the stream; they must not end the process with SIGPIPE.
TEST_F(LinkTest, SendAfterThePeerWentAway) {
  ASSERT_TRUE(grid_.ok());
  std::signal(SIGPIPE, SIG_DFL);  // not whatever the test runner passed down
  Endpoint& server = grid_.listen("127.0.0.51", 0);
  conn().set_dbg_ip("127.0.0.51");
  conn().connect(3);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
  ASSERT_TRUE(zelto_test::run_until([&] { return server.accept_pending() == 1; }, 2000));
  server.close_peer(0);
  const uint64_t held_before = mynet::send_budget_held();
  for (int i = 0; i < 3; ++i) conn().send(frame(10));
  ASSERT_TRUE(
      zelto_test::run_until([&] { return events_.count(Call::kDisconnected) == 1; }, 3000));
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  // What the kernel did not take is held for the next link, and counts as
  // held for sends until it is dropped.
  EXPECT_TRUE(zelto_test::run_until(
      [&] { return mynet::send_budget_held() == held_before + conn().held_bytes(); }));
  EXPECT_EQ(conn().held_bytes(), conn().held_frames() * frame(10).size());
  conn().drop_held();
  EXPECT_TRUE(zelto_test::run_until([&] { return mynet::send_budget_held() == held_before; }));
}

// A link disconnected while its peer reads nothing: what the kernel took
// reaches the peer; what it did not is held in whole frames, from the frame
// the cut went through (sent again whole), and goes out on the next link.
// Nothing the kernel took whole is held, nothing is lost.
TEST_F(FramingTest, LostLinkHoldsWhatTheKernelDidNotTakeInWholeFrames) {
  std::string stream;
  std::vector<size_t> starts;
  const uint64_t held_before = mynet::send_budget_held();
  for (int i = 0; i < 4000; ++i) {
    starts.push_back(stream.size());
    const std::string f = frame(700 + (i * 37) % 900, static_cast<char>('a' + i % 26));
    stream += f;
    conn().send(f);
    if (i % 500 == 0) zelto_test::run_for(5);  // several turns, several chunks
  }
  zelto_test::run_for(50);
  const uint64_t written = conn().written_position();
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, stream.size()) << "the kernel took everything: nothing to test";
  EXPECT_EQ(conn().queued_position(), stream.size());
  conn().disconnect(3);
  EXPECT_EQ(conn().written_position(), 0u);  // no kept link
  std::string got;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        got += server_->read_available(0);
        return server_->peer_closed(0);
      },
      10000));
  EXPECT_EQ(got.size(), written);
  ASSERT_EQ(got, stream.substr(0, got.size()));
  // Held: the frame the cut went through (or the first one not begun), and
  // every one after it.
  size_t k = 0;
  while (k + 1 < starts.size() && starts[k + 1] <= got.size()) ++k;
  const size_t from = starts[k];
  EXPECT_EQ(conn().held_bytes(), stream.size() - from);
  EXPECT_EQ(conn().held_frames(), starts.size() - k);
  // The closed stream's own chunks go once libuv has given them back.
  EXPECT_TRUE(zelto_test::run_until(
      [&] { return mynet::send_budget_held() == held_before + conn().held_bytes(); }, 3000))
      << "held frames count against the send bound";

  conn().connect(4);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 2; }, 3000));
  ASSERT_TRUE(zelto_test::run_until([&] { return server_->accept_pending() == 2; }, 2000));
  size_t asked = 0;
  EXPECT_EQ(conn().resend_held([&](std::string_view f) {
              ++asked;
              return f.size() > 0;
            }),
            starts.size() - k);
  EXPECT_EQ(asked, starts.size() - k);
  EXPECT_EQ(conn().held_frames(), 0u);
  std::string again;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        again += server_->read_available(1);
        return again.size() >= stream.size() - from;
      },
      10000));
  EXPECT_EQ(again, stream.substr(from));
  EXPECT_TRUE(
      zelto_test::run_until([&] { return mynet::send_budget_held() == held_before; }, 3000));
}

// Every way a queued frame can end gives its bytes back to the send budget.
// The frames go out as a queued send's do, carrying that send's charge on;
// each large frame hands the one before it to the stream at once, the last
// waits for the end of the turn. Together they are more than the kernel
// takes from a peer that reads nothing.
enum class FrameEnd { kWritten, kWriteFails, kLinkClosed, kConnectorDestroyed, kNoLink };

struct FrameEndRow {
  const char* name;
  FrameEnd end;
};

class FrameCharge : public FramingTest, public ::testing::WithParamInterface<FrameEndRow> {};

TEST_P(FrameCharge, EveryEndGivesTheBytesBack) {
  const FrameEnd how = GetParam().end;
  const uint64_t before = mynet::send_budget_held();
  const std::string f = frame(4u << 20, 'c');
  constexpr uint64_t kFrames = 4;
  constexpr uint64_t kSpare = 100;  // the send's share beyond its frames
  if (how == FrameEnd::kWriteFails) {
    // A reset the loop has not read yet: the writes fail.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(server_->peer(0), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    server_->close_peer(0);
  }
  if (how == FrameEnd::kNoLink) conn().disconnect(3);
  {
    mynet::SendCharge send = mynet::SendCharge::take(kFrames * f.size() + kSpare);
    {
      const mynet::ChargeInHand hand(send);
      for (uint64_t i = 0; i < kFrames; ++i) conn().send(f);
    }
    EXPECT_EQ(send.bytes(), how == FrameEnd::kNoLink ? kFrames * f.size() + kSpare : kSpare)
        << "the frames carry the send's charge on";
  }
  switch (how) {
    case FrameEnd::kWritten: {
      std::string got;
      ASSERT_TRUE(zelto_test::run_until(
          [&] {
            got += server_->read_available(0);
            return got.size() >= kFrames * f.size();
          },
          10000));
      EXPECT_EQ(got.size(), kFrames * f.size());
      break;
    }
    case FrameEnd::kWriteFails:
      ASSERT_TRUE(run_until_disconnected());
      break;
    case FrameEnd::kLinkClosed:
      conn().disconnect(3);  // frames in flight, one in this turn's buffer
      EXPECT_GT(conn().held_bytes(), 0u);
      break;
    case FrameEnd::kConnectorDestroyed:
      destroy_conn();
      break;
    case FrameEnd::kNoLink:
      break;
  }
  if (how != FrameEnd::kConnectorDestroyed) {
    // What the kernel did not take is held for the next link, still counted.
    EXPECT_TRUE(zelto_test::run_until(
        [&] { return mynet::send_budget_held() == before + conn().held_bytes(); }, 3000));
    conn().drop_held();
  }
  EXPECT_TRUE(zelto_test::run_until([&] { return mynet::send_budget_held() == before; }, 3000))
      << mynet::send_budget_held() - before << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FrameCharge,
    ::testing::Values(FrameEndRow{"Written", FrameEnd::kWritten},
                      FrameEndRow{"WriteFails", FrameEnd::kWriteFails},
                      FrameEndRow{"LinkClosedWithWritesQueued", FrameEnd::kLinkClosed},
                      FrameEndRow{"ConnectorDestroyedWithWritesQueued",
                                  FrameEnd::kConnectorDestroyed},
                      FrameEndRow{"NoLink", FrameEnd::kNoLink}),
    [](const ::testing::TestParamInfo<FrameEndRow>& info) { return std::string(info.param.name); });

// An application's own SIGPIPE disposition is not replaced.
TEST_F(LinkTest, KeepsTheApplicationsSigpipeHandler) {
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  struct sigaction before {};
  // The previous disposition is kept and put back at the end, so later tests in the process do not
  // inherit this handler.
  ASSERT_EQ(::sigaction(SIGPIPE, &mine, &before), 0);
  // Obtaining the connector is the whole action under test; it must leave the handler as it was.
  conn();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(LinkTest, SendWithoutKeptConnectionIsLogged) {
  conn().send(frame(10));  // idle
  // Holding the name's resolution keeps the connect from finishing, so the second send meets the
  // connecting state for certain.
  dns_.hold(kHost);
  conn().connect(2);  // connecting
  conn().send(frame(10));
  // One line for the idle send and one for the send while connecting; neither changes the state.
  EXPECT_EQ(logged("[ conn ] send when no connection."), 2u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kConnecting);
}

}  // namespace
}  // namespace link_test
