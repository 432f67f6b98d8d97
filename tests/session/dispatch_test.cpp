// Inbound dispatch: frames from the link server (raw bytes injected on the
// engine's connection) and frames handed to on_recv_data directly.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"


namespace sdk = zeltosessionsdk;
namespace ss = zeltosessionsdk::protocol::zelto_session;
using zelto_test::envelope_frame;
using zelto_test::LogCapture;
using zelto_test::raw_frame;
using zelto_test::raw_frame_len;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;
namespace {

// Feeds frames to a logged-in engine and checks its log lines, its callbacks and its state. The
// fixture logs a client in and clears what that caused; inject() then sends bytes from the server
// over the real connection, while other tests call on_recv_data() directly to get past the link's
// framing. Envelopes are unwrapped and their payload is dispatched in turn, under stricter rules
// than a frame from the server itself. The route table at the end uses a fresh client for each
// uri, without a server login.
class SessionDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    c = &w.add_client();
    ASSERT_TRUE(w.login(*c, "app1", "me"));
    uid = w.uid_of("app1", "me");
    // Login raises events and log lines of its own; with both cleared, a test can compare the
    // whole trace with what its frames caused.
    c->cb.clear();
    log.clear();
  }
  // Sends bytes from the server on the engine's connection and lets them arrive.
  void inject(const std::string& bytes) {
    // A failing ASSERT leaves only this helper, not the calling test, which carries on with its
    // own checks.
    ASSERT_TRUE(w.link.inject(w.conn_of("me"), bytes));
    run_for(100);
  }

  World w;
  LogCapture log;
  zelto_test::Client* c = nullptr;
  uint32_t uid = 0;
};

// The invitation is always for "me", the account the fixture logs in, and is sealed with pack()
// instead of being built as a plain frame.
std::string invite_frame(const std::string& channel, const std::string& from, uint32_t from_uid,
                         uint32_t seq) {
  ss::PInviteUser2 p;
  p.source_uid = from_uid;
  p.source_cell = from;
  p.dest_uid = 1;
  p.dest_cell = "me";
  p.channelName = channel;
  p.seq = seq;
  p.data = "app1";
  ss::ZeltoSessPacket sealed;
  sealed.pack(ss::PInviteUser2::uri, p);
  return sealed.bytes();
}

// n envelopes around inner.
std::string nest(std::string inner, int n) {
  // Each pass wraps the previous result, so the original frame ends up innermost; with n of 0 it
  // is returned as it is.
  for (int i = 0; i < n; ++i) inner = envelope_frame(inner);
  return inner;
}

}  // namespace

TEST_F(SessionDispatch, FrameShorterThanTheHeaderLogsOut104) {
  // The len field says 5 and exactly five bytes are sent, so the link's framing accepts the frame
  // and the engine's own check of the 10-byte header has to catch it.
  inject(raw_frame_len(5, 0x000C0004, 0, "").substr(0, 5));
  ASSERT_TRUE(run_until([&] { return c->cb.terminal() == 1; }));
  EXPECT_EQ(c->cb.trace(), "onLogout(104)");
  EXPECT_TRUE(log.contains("[if rcv] on_recv_data wrong data.size==5"));
}

TEST_F(SessionDispatch, FramesThatFitNowhereChangeNothing) {
  // Empty frame (cannot come from the link: its framing closes on len 0).
  (*c)->on_recv_data("");
  EXPECT_TRUE(log.contains("[if rcv] on_recv_data data.size==0"));
  // Unknown uri, and a uri the library only sends.
  inject(raw_frame(0x12345678, 200, "abc"));
  // The uri is shown as its low 16 bits, then its high 16 bits: 0x12345678 gives 0x5678 = 22136
  // and 0x1234 = 4660. The size is the 10-byte header plus three bytes of body.
  EXPECT_TRUE(log.contains("[if rcv] size=13 uri=22136:4660 res=200 len=13   "));
  inject(raw_frame(sdk::PUserLogin::uri, 200, ""));
  EXPECT_TRUE(log.contains("[if rcv] size=10 uri=4:103  res=200 len=10   "));
  // A len field that disagrees with the size is only shown.
  (*c)->on_recv_data(raw_frame_len(99, 0x00ABCDEF, 7, "xy"));
  EXPECT_TRUE(log.contains("[if rcv] size=12 uri=52719:171  res=7 len=99   "));
  run_for(100);
  EXPECT_TRUE(c->cb.events().empty()) << c->cb.trace();
  EXPECT_EQ((*c)->stateForTest(), InterfaceLinkD::kLogined);
  // The count must not grow during the next 100 ms: a dropped link would show up here as a
  // reconnect.
  const size_t accepted = w.link.accepted_connections();
  run_for(100);
  EXPECT_EQ(w.link.accepted_connections(), accepted);
}

TEST_F(SessionDispatch, DisagreeingLenIsStillDecoded) {
  // A 10-byte PPlus with len 99 reaches the keepalive handler with zero fields.
  (*c)->on_recv_data(raw_frame_len(99, sdk::PPlus::uri, 200, ""));
  EXPECT_TRUE(log.contains("[if msg] recv ping : res=200 uid=0 stamps=0"));
  EXPECT_TRUE((*c)->last_ping_ackedForTest());
}

TEST_F(SessionDispatch, ServerMessageAnswerIsOnlyLogged) {
  sdk::PUserSvrMsgRes p;
  p.seqId = 5;
  p.nodeid = 6;
  p.toUid = 7;
  p.messageID = "m-1";
  p.load = "12345";
  inject(sdk::buildFrame(p.uri, p));
  EXPECT_TRUE(log.contains(
      "[if msg] recv PUserSvrMsgRes : seqId=5 nodeid=6 toUid=7 messageID=\"m-1\" load.size=5"));
  EXPECT_TRUE(c->cb.events().empty());
}

TEST_F(SessionDispatch, EnvelopeCarryingAnInvitationReachesTheInvitationHandler) {
  inject(envelope_frame(invite_frame("room", "peer", 4242, 1), 4242, "peer"));
  ASSERT_TRUE(run_until([&] { return c->cb.count("onInviteReceived") == 1; }));
  EXPECT_TRUE(log.contains("[if msg] recv PP2PMessage2 : from_uid=4242 from_account=\"peer\""));
  EXPECT_EQ(c->cb.last("onInviteReceived")->s, (std::vector<std::string>{"room", "peer"}));
  // The invitation and its envelope carry the same sender, so this does not tell which of the two
  // the uid was taken from.
  EXPECT_EQ(c->cb.last("onInviteReceived")->n[0], 4242u);
}

TEST_F(SessionDispatch, EnvelopeWithUnknownOrShortPayloadIsDropped) {
  inject(envelope_frame(raw_frame(0x00990001, 200, "")));
  EXPECT_TRUE(log.contains("[if rcv] drop envelope payload uri=1:153  : not a peer-to-peer packet"));
  inject(envelope_frame(""));
  // An empty payload goes back through on_recv_data() and is logged there like an empty frame from
  // the link.
  EXPECT_TRUE(log.contains("[if rcv] on_recv_data data.size==0"));
  // A payload of 1 to 9 bytes is the peer's garbage, not a broken link.
  inject(envelope_frame("abc"));
  EXPECT_TRUE(log.contains("[if rcv] drop envelope payload of 3 bytes, shorter than a frame header"));
  run_for(100);
  EXPECT_TRUE(c->cb.events().empty()) << c->cb.trace();
  EXPECT_EQ((*c)->stateForTest(), InterfaceLinkD::kLogined);
}

// What only the link server may say cannot be relayed in by another client.
TEST_F(SessionDispatch, EnvelopeCannotCarryTheServersOwnPackets) {
  sdk::PKickUser kick;
  // A kick, a refused login, a join notice and a ping answer: if any of them were obeyed, another
  // client could end or change this session.
  const std::vector<std::string> payloads = {
      sdk::buildFrame(sdk::PKickUser::uri, kick),
      raw_frame(sdk::PUserLoginRes::uri, 250, ""),
      raw_frame(sdk::PUserJoinGroupNotify2::uri, 200, ""),
      raw_frame(sdk::PPlus::uri, 200, ""),
  };
  for (const auto& payload : payloads) {
    inject(envelope_frame(payload, 4242, "mallory"));
    // The same payload one envelope deeper: the rule has to hold for the innermost frame too, not
    // just for the first layer.
    inject(envelope_frame(envelope_frame(payload, 4242, "mallory"), 4242, "mallory"));
  }
  run_for(100);
  EXPECT_EQ(log.count("not a peer-to-peer packet : from_uid=4242 from_account=\"mallory\""),
            2 * payloads.size());
  EXPECT_TRUE(c->cb.events().empty()) << c->cb.trace();
  EXPECT_EQ((*c)->stateForTest(), InterfaceLinkD::kLogined);
}

// Up to eight envelopes the message is delivered. The ninth still logs its receive line before the
// limit stops it, so 9 and 1000 envelopes both give nine lines and no delivery.
struct NestCase {
  int envelopes;
  bool delivered;
  size_t unwrapped;  // envelopes whose receive line is logged
};

// GoogleTest finds this by its name and uses it to describe a failing case instead of dumping the
// raw bytes.
void PrintTo(const NestCase& k, std::ostream* os) { *os << k.envelopes << " envelopes"; }

class SessionDispatchNesting : public SessionDispatch,
                               public ::testing::WithParamInterface<NestCase> {};

TEST_P(SessionDispatchNesting, EnvelopesAreUnwrappedToABoundedDepth) {
  const NestCase& k = GetParam();
  ss::PIMMessage im;
  im.source_uid = 4242;
  im.source_cell = "peer";
  im.messageID = "nested-1";
  im.data = "deep";
  inject(nest(sdk::buildFrame(ss::PIMMessage::uri, im), k.envelopes));
  // A thousand envelopes take a while to arrive on a slow (instrumented) run.
  run_until([&] {
    return log.contains("[if msg] recv PIMMessage : source=\"peer\"") ||
           log.contains("[if rcv] drop envelope nested deeper than 8 levels");
  }, 5000);
  EXPECT_EQ(log.count("[if msg] recv PP2PMessage2 : "), k.unwrapped);
  EXPECT_EQ(log.contains("[if msg] recv PIMMessage : source=\"peer\" source_uid=4242 data=\"deep\""),
            k.delivered);
  EXPECT_EQ(log.count("[if rcv] drop envelope nested deeper than 8 levels"), k.delivered ? 0u : 1u);
  // Gives an unwanted or repeated delivery time to show up before the callbacks are counted.
  run_for(50);
  EXPECT_EQ(c->cb.count("onMessageInstantReceive"), k.delivered ? 1u : 0u) << c->cb.trace();
  EXPECT_EQ((*c)->stateForTest(), InterfaceLinkD::kLogined);
}

INSTANTIATE_TEST_SUITE_P(Depths, SessionDispatchNesting,
                         ::testing::Values(NestCase{1, true, 1}, NestCase{8, true, 8},
                                           NestCase{9, false, 9}, NestCase{1000, false, 9}),
                         [](const ::testing::TestParamInfo<NestCase>& i) {
                           // The names must be unique and may hold only letters, digits and
                           // underscores, hence no space before the word.
                           return std::to_string(i.param.envelopes) + "envelopes";
                         });

TEST_F(SessionDispatch, StaleFramesAreDispatchedAllTheSame) {
  (*c)->on_ConnLinkD_recvData((*c)->connIDForTest() + 5, raw_frame(sdk::PPlus::uri, 200, ""));
  // A connection id that does not match is reported, but the frame is handled anyway: both this
  // line and the ping line must appear.
  EXPECT_TRUE(log.contains(
      "[if evt] on_ConnLinkD_recvData error : m_connID=" + std::to_string((*c)->connIDForTest()) +
      " connID=" + std::to_string((*c)->connIDForTest() + 5) + " data.size=10"));
  EXPECT_TRUE(log.contains("[if msg] recv ping : res=200 uid=0 stamps=0"));
}

TEST_F(SessionDispatch, LateKickOrShortFrameAfterTheEndRaisesNothingMore) {
  (*c)->user_logout();
  // Checked without running the loop: user_logout() raises its callback before it returns.
  ASSERT_EQ(c->cb.trace(), "onLogout(101)");
  sdk::PKickUser k;
  (*c)->on_recv_data(sdk::buildFrame(k.uri, k));
  (*c)->on_recv_data("abc");
  // The kick and the short frame would each end a live session with a callback; after the logout
  // the trace must still hold just the first one.
  EXPECT_EQ(c->cb.trace(), "onLogout(101)");
  EXPECT_EQ((*c)->stateForTest(), InterfaceLinkD::kClosed);
}

namespace {

// One of the two texts is empty in each row, and that decides which branch of the test runs.
struct RouteCase {
  uint32_t uri;
  const char* handler_line;  // the line its handler starts with; "" for an unknown frame
  const char* unknown_line;  // the unknown-frame line of a 10-byte frame with res 200
};

void PrintTo(const RouteCase& k, std::ostream* os) { *os << std::hex << "uri 0x" << k.uri; }

// In the unknown-frame lines the uri is again low half, then high half: 0x01910083 gives 131:401.
// The spaces after the second number pad it to five columns and are part of the match, so they
// must not be trimmed.
const RouteCase kRoutes[] = {
    {0x044F0004, "[if msg] recv loginAck : ", ""},
    {0x00680004, "[if msg] recv loginRes : ", ""},
    {0x000C0004, "[if msg] recv ping : ", ""},
    {0x000E0004, "[if msg] recv PKickUser : ", ""},
    {0x00020004, "[if msg] recv PUserSvrMsgRes : ", ""},
    {0x003D0083, "[if msg] recv PUserJoinMediaGroupRes : ", ""},
    {0x00470083, "[if msg] recv PUserJoinGroupNotify2 : ", ""},
    {0x00480083, "[if msg] recv PUserLeaveGroupNotify2 : ", ""},
    {0x00500083, "[if msg] recv GetChannelUserListRes : ", ""},
    {0x01920083, "[if msg] recv PGetChannelUserNumRes : ", ""},
    {0x00CA0083, "[if msg] recv PChanMessage : ", ""},
    {0x00CB0083, "[if msg] recv PChanMessageRes : ", ""},
    {0x000200CA, "[if msg] recv PUserAppRouteMsgRes : ", ""},
    {0x00001201, "[if msg] recv PP2PMessage : ", ""},
    {0x00C90001, "[if msg] recv PP2PMessage2 : ", ""},
    {0x006F0001, "[if msg] recv PIMMessage : ", ""},
    {0x00150001, "[if msg] recv PInviteUser2  : ", ""},
    {0x00160001, "[if msg] recv PInviteUserAck  : ", ""},
    {0x00170001, "[if msg] recv PAcceptInvite  : ", ""},
    {0x00180001, "[if msg] recv PRejectInvite  : ", ""},
    {0x001A0001, "[if msg] recv PFailedInvite  : ", ""},
    {0x00190001, "[if msg] recv PByeInvite  : ", ""},
    // What the library only sends is unknown when it comes in.
    {0x00670004, "", "[if rcv] size=10 uri=4:103  res=200 len=10   "},
    {0x00690004, "", "[if rcv] size=10 uri=4:105  res=200 len=10   "},
    {0x00010004, "", "[if rcv] size=10 uri=4:1    res=200 len=10   "},
    {0x003C0083, "", "[if rcv] size=10 uri=131:60   res=200 len=10   "},
    {0x003E0083, "", "[if rcv] size=10 uri=131:62   res=200 len=10   "},
    {0x000100CA, "", "[if rcv] size=10 uri=202:1    res=200 len=10   "},
    {0x00650001, "", "[if rcv] size=10 uri=1:101  res=200 len=10   "},
    {0x01910083, "", "[if rcv] size=10 uri=131:401  res=200 len=10   "},
};

class SessionDispatchRoutes : public ::testing::TestWithParam<RouteCase> {};

}  // namespace

// A header-only frame of each uri reaches its handler (fields all zero), or
// is logged as unknown and changes nothing.
TEST_P(SessionDispatchRoutes, EachUriReachesItsHandlerOrIsUnknown) {
  const RouteCase& k = GetParam();
  World w;
  auto& c = w.add_client();
  // Sets the logged-in state directly, so no login traffic is needed. The log capture starts after
  // it and therefore holds only what the frame causes.
  c->force_loginedForTest("app1", "me", 77);
  LogCapture log;
  c->on_recv_data(raw_frame(k.uri, 200, ""));
  if (*k.handler_line) {
    EXPECT_TRUE(log.contains(k.handler_line)) << log.lines().size() << " lines";
    // A handled uri must not be reported as unknown as well.
    EXPECT_FALSE(log.contains("[if rcv] size="));
  } else {
    EXPECT_TRUE(log.contains(k.unknown_line));
    // The exact count shows that no handler ran beside the report.
    EXPECT_EQ(zelto_test::engine_lines(log).size(), 1u) << "nothing but the unknown-frame line";
    EXPECT_TRUE(c.cb.events().empty());
    EXPECT_EQ(c->stateForTest(), InterfaceLinkD::kLogined);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionDispatchRoutes, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<RouteCase>& i) {
                           char buf[16];
                           // "uri" and eight hex digits take 12 bytes with the terminator, so the
                           // buffer of 16 is enough; the zero padding keeps the names the same
                           // length.
                           std::snprintf(buf, sizeof(buf), "uri%08X", i.param.uri);
                           return std::string(buf);
                         });
