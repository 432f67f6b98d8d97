// Peer-to-peer envelopes as the link server receives them: an invitation-layout
// packet sealed into a frame, carried in a PP2PMessage2.
#include <gtest/gtest.h>

#include <string>

#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace sdk = zeltosessionsdk;
namespace ss = zeltosessionsdk::protocol::zelto_session;
using zelto_reportserver::ReportEvent;
using zelto_test::LogCapture;
using zelto_test::run_until;
using zelto_test::World;
namespace {

// One parameter of the suite: the uri that the sealed inner packet must carry, and the name
// expected in the messageID, the log line and the report, which also becomes the test's suffix.
struct InnerCase {
  uint32_t uri;
  const char* name;
};

// gtest finds this by argument-dependent lookup, so a failure prints the packet name instead of
// the struct's raw bytes.
void PrintTo(const InnerCase& k, std::ostream* os) { *os << k.name; }

// Each case starts with alice logged in. The ASSERT in SetUp keeps the test body from running
// without a session.
class SessionEnvelope : public ::testing::TestWithParam<InnerCase> {
 protected:
  void SetUp() override {
    c = &w.add_client();
    ASSERT_TRUE(w.login(*c, "app7", "alice"));
    uid = w.uid_of("app7", "alice");
    // Drops the login's own lines, since the test compares the remaining log as a whole.
    log.clear();
  }
  // The last envelope the server received.
  ss::PP2PMessage2 last_envelope() {
    // Stays default-constructed when nothing has arrived, so callers first wait for the count to
    // reach 1.
    ss::PP2PMessage2 env;
    auto got = w.link.received(ss::PP2PMessage2::uri);
    if (!got.empty()) got.back().frame.decode(env);
    return env;
  }
  World w;
  LogCapture log;
  zelto_test::Client* c = nullptr;
  uint32_t uid = 0;
};

bool is_decimal_u32(const std::string& s) {
  // The order matters: std::stoull throws on an empty or non-numeric string, and ten digits at
  // most cannot overflow it. 4294967295 passes; 4294967296 also has ten digits and fails only the
  // last test.
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(s) <= 0xFFFFFFFFull;
}

}  // namespace

TEST_P(SessionEnvelope, SealsTheInnerPacketAndDrawsTwoSequenceNumbers) {
  const InnerCase& k = GetParam();
  // Read before sending, because one call draws two numbers. Starting from 7, the inner packet
  // gets 7, which is also returned, the envelope gets 8, and the next free number is 9.
  const uint32_t seq0 = (*c)->seqForTest();
  const uint32_t used = (*c)->send_invite_packet(4242, "bob", "room-1", k.uri, k.name, "the data");
  EXPECT_EQ(used, seq0);
  EXPECT_EQ((*c)->seqForTest(), seq0 + 2);
  ASSERT_TRUE(run_until([&] { return w.link.count(ss::PP2PMessage2::uri) == 1; }));

  const ss::PP2PMessage2 env = last_envelope();
  EXPECT_EQ(env.vid, "app7");
  EXPECT_EQ(env.from_uid, uid);
  EXPECT_EQ(env.from_account, "alice");
  EXPECT_EQ(env.to_uid, 4242u);
  EXPECT_EQ(env.to_account, "bob");
  EXPECT_EQ(env.seq, seq0 + 1);
  const std::string prefix = std::string("app7:alice:bob:") + k.name + ":";
  // Must be an ASSERT: substr below throws if the messageID is shorter than the prefix.
  ASSERT_EQ(env.messageID.compare(0, prefix.size(), prefix), 0) << env.messageID;
  EXPECT_TRUE(is_decimal_u32(env.messageID.substr(prefix.size()))) << env.messageID;
  EXPECT_EQ(env.payloadLen, env.payload.size());

  // The payload is a whole frame of its own: header (len, uri, 200), then the body.
  sdk::FrameHeader h;
  ASSERT_TRUE(sdk::readFrameHeader(env.payload, h));
  EXPECT_EQ(h.len, env.payload.size());
  EXPECT_EQ(h.uri, k.uri);
  EXPECT_EQ(h.res, 200u);
  ss::InvitePacket inner;
  auto body = sdk::frameBody(env.payload);
  inner.unmarshal(body);
  EXPECT_EQ(inner.source_uid, uid);
  EXPECT_EQ(inner.source_cell, "alice");
  EXPECT_EQ(inner.dest_uid, 4242u);
  EXPECT_EQ(inner.dest_cell, "bob");
  EXPECT_EQ(inner.channelName, "room-1");
  EXPECT_EQ(inner.seq, seq0);
  EXPECT_EQ(inner.data, "the data");

  const std::string u = std::to_string(uid);
  const std::vector<std::string> expected = {
      std::string("[if msg] send ") + k.name + " over p2p message : channelName = \"room-1\" " +
          "source_uid=" + u + " source_cell=\"alice\" dest_uid=4242 dest_cell=\"bob\" ",
      "[if msg] send PP2PMessage2 : uid=" + u + " account=\"alice\" to_uid=4242 " +
          "to_account=\"bob\" messageID=\"" + env.messageID + "\" ",
  };
  // Comparing whole vectors also pins the order, inner packet before envelope, and fails on an
  // extra line.
  EXPECT_EQ(zelto_test::engine_lines(log, {"recv ping", "send PPlus"}), expected);

  // Its report, with the keys of an invitation packet sent.
  const std::string name = std::string("m_send_") + k.name;
  const ReportEvent* ev = nullptr;
  // Declared outside the lambda because ev points into it. Each poll replaces the contents, but ev
  // is set only in the poll that ends the wait, so it stays valid for the checks below.
  std::vector<ReportEvent> events;
  ASSERT_TRUE(run_until(
      [&] {
        events = w.report.events();
        for (const auto& e : events)
          if (e.text("_n") == name) ev = &e;
        return ev != nullptr;
      },
      5000));
  EXPECT_EQ(ev->text("peer"), "bob");
  EXPECT_EQ(ev->number("peeruid"), 4242u);
  EXPECT_EQ(ev->text("cName"), "room-1");
  // The report carries the inner packet's number, not the envelope's seq0 + 1.
  EXPECT_EQ(ev->number("seq"), seq0);
  EXPECT_EQ(ev->text("ip"), "127.0.0.1");
  EXPECT_EQ(ev->number("port"), w.link.port());
}

INSTANTIATE_TEST_SUITE_P(Packets, SessionEnvelope,
                         ::testing::Values(InnerCase{ss::PInviteUser2::uri, "PInviteUser2"},
                                           InnerCase{ss::PInviteUserAck::uri, "PInviteUserAck"},
                                           InnerCase{ss::PAcceptInvite::uri, "PAcceptInvite"},
                                           InnerCase{ss::PRejectInvite::uri, "PRejectInvite"},
                                           InnerCase{ss::PByeInvite::uri, "PByeInvite"}),
                         [](const ::testing::TestParamInfo<InnerCase>& i) {
                           // gtest requires unique test names of letters, digits and underscores,
                           // which these packet names satisfy.
                           return std::string(i.param.name);
                         });

// A payload too long for a wire string goes out empty, with its length modulo
// 65536, and the sender says so.
TEST(SessionEnvelopeLimits, PayloadLongerThanAWireStringIsSentEmptyAndLogged) {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  ASSERT_TRUE(w.login(c, "app7", "carl"));
  c->send_p2p_message(9, "dora", std::string(70000, 'x'), "PIMMessage");
  EXPECT_TRUE(
      log.contains("[if err] PP2PMessage2 payload of 70000 bytes exceeds 65535, sent empty"));
  ASSERT_TRUE(run_until([&] { return w.link.count(ss::PP2PMessage2::uri) == 1; }));
  ss::PP2PMessage2 env;
  w.link.received(ss::PP2PMessage2::uri).back().frame.decode(env);
  // 70000 - 65536 = 4464, so here payloadLen differs from the size of the payload received, which
  // is 0.
  EXPECT_EQ(env.payloadLen, 70000u % 65536u);
  EXPECT_EQ(env.payload, "");
  EXPECT_EQ(env.to_account, "dora");

  // One that fits is not flagged.
  log.clear();
  // 65535 is the largest length a 16-bit prefix can hold, so this is the last size that fits. The
  // log was cleared first, or the earlier error line would still match.
  c->send_p2p_message(9, "dora", std::string(65535, 'x'), "PIMMessage");
  EXPECT_FALSE(log.contains("[if err] PP2PMessage2 payload"));
}
