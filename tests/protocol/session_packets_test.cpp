// Expected frames are written by hand from the field tables.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"
#include "golden.h"

using namespace zeltosessionsdk;
using namespace zeltosessionsdk::protocol::zelto_session;
using proto_test::decode_frame;
using proto_test::expect_frame;
using proto_test::hex;

namespace {

// The invitation body used for every invitation type (27 bytes).
const std::string kInviteBody = hex("01 00 00 00") + hex("02 00") + "al" + hex("02 00 00 00") +
                                hex("02 00") + "bo" + hex("02 00") + "ch" + hex("09 00 00 00") +
                                hex("01 00") + "d";

// Checks one invitation type in both directions: the filled packet must encode to the hand-written
// frame, and that frame must decode to the same seven fields. uri_bytes is the uri as it travels,
// low byte first, so 0x00150001 is passed as 01 00 15 00.
template <class T>
void check_invitation(const char* uri_bytes, const char* name) {
  // Several types run through these same lines, so without the trace a failure would not say which
  // one broke.
  SCOPED_TRACE(name);
  // Compares the text; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(T::type_name, name);
  T p;
  p.source_uid = 1;
  p.source_cell = "al";
  p.dest_uid = 2;
  p.dest_cell = "bo";
  p.channelName = "ch";
  p.seq = 9;
  p.data = "d";
  // The 10-byte header is a u32 length, the u32 uri and a u16 res of 200 (c8 00), low byte first.
  // The length counts the header as well: 0x25 is 37, which is 10 + 27 bytes of body.
  const std::string frame = hex("25 00 00 00") + hex(uri_bytes) + hex("c8 00") + kInviteBody;
  expect_frame(p, frame);
  const T back = decode_frame<T>(frame);
  EXPECT_EQ(back.source_uid, 1u);
  EXPECT_EQ(back.source_cell, "al");
  EXPECT_EQ(back.dest_uid, 2u);
  EXPECT_EQ(back.dest_cell, "bo");
  EXPECT_EQ(back.channelName, "ch");
  EXPECT_EQ(back.seq, 9u);
  EXPECT_EQ(back.data, "d");
}

}  // namespace

// Pins the numbers both ends must agree on. The frames in the other tests spell the same values
// byte by byte, so a changed uri has to be changed there too: 0x01910083 appears as 83 00 91 01.
TEST(SessionPackets, Uris) {
  EXPECT_EQ(PInviteUser2::uri, 0x00150001u);
  EXPECT_EQ(PInviteUserAck::uri, 0x00160001u);
  EXPECT_EQ(PAcceptInvite::uri, 0x00170001u);
  EXPECT_EQ(PRejectInvite::uri, 0x00180001u);
  EXPECT_EQ(PByeInvite::uri, 0x00190001u);
  EXPECT_EQ(PFailedInvite::uri, 0x001A0001u);
  EXPECT_EQ(PIMMessage::uri, 0x006F0001u);
  EXPECT_EQ(PPushMessage::uri, 0x00650001u);
  EXPECT_EQ(PP2PMessage2::uri, 0x00C90001u);
  EXPECT_EQ(PP2PMessage::uri, 0x00001201u);
  // The four channel messages carry 0x0083 in the low half of the uri, the same number a server
  // message holds in severType when it wraps one of them.
  EXPECT_EQ(PChanMessage::uri, 0x00CA0083u);
  EXPECT_EQ(PChanMessageRes::uri, 0x00CB0083u);
  EXPECT_EQ(PGetChannelUserNum::uri, 0x01910083u);
  EXPECT_EQ(PGetChannelUserNumRes::uri, 0x01920083u);
}

// The body bytes are identical for all six types, and the uri alone tells them apart. A field
// added to or moved in just one of them fails here.
TEST(SessionPackets, EveryInvitationTypeSharesOneLayout) {
  check_invitation<PInviteUser2>("01 00 15 00", "PInviteUser2");
  check_invitation<PInviteUserAck>("01 00 16 00", "PInviteUserAck");
  check_invitation<PAcceptInvite>("01 00 17 00", "PAcceptInvite");
  check_invitation<PRejectInvite>("01 00 18 00", "PRejectInvite");
  check_invitation<PByeInvite>("01 00 19 00", "PByeInvite");
  check_invitation<PFailedInvite>("01 00 1a 00", "PFailedInvite");
}

TEST(SessionPackets, PPushMessage) {
  PPushMessage p;
  p.source_uid = 0x21;
  p.dest_uid = 0x22;
  p.seqID = 0x23;
  p.attach_data = "push";
  // Fields left unset still take their place as zeros: two bytes after source_uid and four after
  // dest_uid. That makes the body 4 + 2 + 4 + 4 + 4 + 2 + 4 = 24 bytes and the length 34 (0x22).
  const std::string frame = hex("22 00 00 00 01 00 65 00 c8 00") + hex("21 00 00 00 00 00") +
                            hex("22 00 00 00 00 00 00 00") + hex("23 00 00 00 04 00") + "push";
  expect_frame(p, frame);
  const auto back = decode_frame<PPushMessage>(frame);
  EXPECT_EQ(back.dest_uid, 0x22u);
  EXPECT_EQ(back.seqID, 0x23u);
  EXPECT_EQ(back.attach_data, "push");
}

TEST(SessionPackets, PIMMessageLeavesItsExtraFieldOffTheWire) {
  PIMMessage p;
  p.source_uid = 1;
  p.source_cell = "alice";
  p.dest_uid = 2;
  p.dest_cell = "bob";
  p.messageID = "m1";
  p.seq = 3;
  p.data = "hi";
  // Set to a non-zero value so that its absence can be seen: the frame is 10 + 11 + 9 + 4 + 8 = 42
  // bytes (0x2a) with no room for it, and decoding leaves it at 0.
  p.reserved = 99;
  const std::string frame = hex("2a 00 00 00 01 00 6f 00 c8 00") + hex("01 00 00 00 05 00") +
                            "alice" + hex("02 00 00 00 03 00") + "bob" + hex("02 00") + "m1" +
                            hex("03 00 00 00 02 00") + "hi";
  expect_frame(p, frame);
  const auto back = decode_frame<PIMMessage>(frame);
  EXPECT_EQ(back.source_cell, "alice");
  EXPECT_EQ(back.dest_cell, "bob");
  EXPECT_EQ(back.messageID, "m1");
  EXPECT_EQ(back.seq, 3u);
  EXPECT_EQ(back.data, "hi");
  EXPECT_EQ(back.reserved, 0u);
}

// Walks the two layers of a peer message: the invitation is first packed into a complete frame,
// and that frame then becomes the payload string of the envelope. Reading goes the other way,
// envelope first, then the payload as a frame.
TEST(SessionPackets, PP2PMessage2CarriesASealedInvitation) {
  PInviteUser2 inv;
  inv.source_uid = 1;
  inv.source_cell = "al";
  inv.dest_uid = 2;
  inv.dest_cell = "bo";
  inv.channelName = "ch";
  inv.seq = 9;
  inv.data = "d";
  ZeltoSessPacket sealed;
  sealed.pack(PInviteUser2::uri, inv);
  const std::string payload = sealed.bytes();
  const std::string inner = hex("25 00 00 00 01 00 15 00 c8 00") + kInviteBody;
  ASSERT_EQ(proto_test::to_hex(payload), proto_test::to_hex(inner))
      << "the payload's first 10 bytes are its own header";

  PP2PMessage2 env;
  env.vid = "app7";
  env.from_uid = 1;
  env.from_account = "al";
  env.to_uid = 2;
  env.to_account = "bo";
  env.seq = 10;
  env.messageID = "app7:al:bo:PInviteUser2:5";
  // Sent as a field of its own, apart from the length prefix that the payload gets as a string.
  // The cast keeps the low 16 bits, which is exact here because the payload has 37 bytes.
  env.payloadLen = static_cast<uint16_t>(payload.size());
  env.payload = payload;
  // The length is 104 (0x68): 10 of header, 6 for vid, 8 for each uid and account pair, 4 for seq,
  // 27 for messageID, 2 for payloadLen and 2 + 37 for the payload. Of the two 25 00 values near
  // the end, the first is payloadLen and the second the string's own prefix.
  const std::string frame = hex("68 00 00 00 01 00 c9 00 c8 00") + hex("04 00") + "app7" +
                            hex("01 00 00 00 02 00") + "al" + hex("02 00 00 00 02 00") + "bo" +
                            hex("0a 00 00 00 19 00") + "app7:al:bo:PInviteUser2:5" +
                            hex("25 00 | 25 00") + inner;
  expect_frame(env, frame);

  const auto back = decode_frame<PP2PMessage2>(frame);
  EXPECT_EQ(back.vid, "app7");
  EXPECT_EQ(back.from_account, "al");
  EXPECT_EQ(back.to_uid, 2u);
  EXPECT_EQ(back.seq, 10u);
  EXPECT_EQ(back.payloadLen, 37u);
  // Stops the test on a mismatch, as the header and body reads below depend on these bytes.
  ASSERT_EQ(back.payload, inner);
  // The payload is a frame in its own right.
  FrameHeader h;
  ASSERT_TRUE(readFrameHeader(back.payload, h));
  EXPECT_EQ(h.len, 37u);
  EXPECT_EQ(h.uri, PInviteUser2::uri);
  EXPECT_EQ(h.res, 200u);
  const auto again = decode_frame<PInviteUser2>(back.payload);
  EXPECT_EQ(again.channelName, "ch");
}

TEST(SessionPackets, PP2PMessage) {
  PP2PMessage p;
  p.from_uid = 1;
  p.to = 2;
  p.ignored3 = 3;
  p.ignored4 = 4;
  p.ignored5 = "x";
  // ignored4 is a u16 while the numbers before it are u32, so the body is 4 + 4 + 4 + 2 + 2 + 1 =
  // 17 bytes and the length 27 (0x1b).
  const std::string frame = hex("1b 00 00 00 01 12 00 00 c8 00 01 00 00 00 02 00 00 00 03 00 00 00") +
                            hex("04 00 01 00") + "x";
  expect_frame(p, frame);
  const auto back = decode_frame<PP2PMessage>(frame);
  EXPECT_EQ(back.from_uid, 1u);
  EXPECT_EQ(back.to, 2u);
  EXPECT_EQ(back.ignored4, 4u);
}

TEST(SessionPackets, PChanMessage) {
  PChanMessage p;
  p.vid = "v";
  p.from = 1;
  p.from_account = "a";
  p.to_uid = 0;
  p.sid = 0x01020304;
  p.channelID = "c";
  p.seq = 5;
  p.MsgType = 6;
  p.MsgData = "hey";
  // sid has four different bytes, so a wrong byte order would show. The two zero bytes after
  // to_uid and the two after seq are strings left empty, each still sending its u16 length.
  const std::string frame = hex("30 00 00 00 83 00 ca 00 c8 00") + hex("01 00") + "v" +
                            hex("01 00 00 00 01 00") + "a" + hex("00 00 00 00 00 00") +
                            hex("04 03 02 01 01 00") + "c" + hex("05 00 00 00 00 00") +
                            hex("06 00 00 00 03 00") + "hey";
  expect_frame(p, frame);
  const auto back = decode_frame<PChanMessage>(frame);
  EXPECT_EQ(back.vid, "v");
  EXPECT_EQ(back.from, 1u);
  EXPECT_EQ(back.sid, 0x01020304u);
  EXPECT_EQ(back.channelID, "c");
  EXPECT_EQ(back.MsgType, 6u);
  EXPECT_EQ(back.MsgData, "hey");
}

// srcNode and srcSeq sit between vid and from, a place where PChanMessage has nothing. Decoding
// one type's body as the other would shift every later field by 8 bytes, so the uri must pick the
// type.
TEST(SessionPackets, PChanMessageResHasTwoU32AfterTheFirstString) {
  PChanMessageRes p;
  p.vid = "v";
  p.srcNode = 0x0A;
  p.srcSeq = 0x0B;
  p.from = 1;
  p.from_account = "a";
  p.to_uid = 2;
  p.to_account = "b";
  p.sid = 3;
  p.channelID = "c";
  p.m_uSeqId = 4;
  p.messageID = "m";
  p.MsgType = 5;
  p.MsgData = "t";
  const std::string frame = hex("38 00 00 00 83 00 cb 00 c8 00") + hex("01 00") + "v" +
                            hex("0a 00 00 00 | 0b 00 00 00") + hex("01 00 00 00 01 00") + "a" +
                            hex("02 00 00 00 01 00") + "b" + hex("03 00 00 00 01 00") + "c" +
                            hex("04 00 00 00 01 00") + "m" + hex("05 00 00 00 01 00") + "t";
  expect_frame(p, frame);
  const auto back = decode_frame<PChanMessageRes>(frame);
  EXPECT_EQ(back.srcNode, 0x0Au);
  EXPECT_EQ(back.srcSeq, 0x0Bu);
  EXPECT_EQ(back.from, 1u);
  EXPECT_EQ(back.from_account, "a");
  EXPECT_EQ(back.to_account, "b");
  EXPECT_EQ(back.channelID, "c");
  EXPECT_EQ(back.m_uSeqId, 4u);
  EXPECT_EQ(back.messageID, "m");
  EXPECT_EQ(back.MsgData, "t");
}

TEST(SessionPackets, PGetChannelUserNumAndRes) {
  PGetChannelUserNum q;
  q.src = 1;
  q.channelID = 0xAABBCCDD;
  q.seq = 2;
  q.reserved = 0;
  q.messageID = "q";
  // The length is 29 (0x1d): the header, four u32 fields and a one-letter string with its prefix.
  const std::string qframe = hex("1d 00 00 00 83 00 91 01 c8 00 01 00 00 00 dd cc bb aa 02 00 00 00") +
                             hex("00 00 00 00 01 00") + "q";
  expect_frame(q, qframe);
  EXPECT_EQ(decode_frame<PGetChannelUserNum>(qframe).channelID, 0xAABBCCDDu);

  PGetChannelUserNumRes r;
  r.channelID = 0x11;
  r.num = 0x22;
  r.seq = 0x33;
  r.toUser = 0x44;
  // The last two bytes are the empty messageID, which brings the length to 10 + 16 + 2 = 28
  // (0x1c).
  const std::string rframe = hex(
      "1c 00 00 00 83 00 92 01 c8 00 11 00 00 00 22 00 00 00 33 00 00 00 44 00 00 00 00 00");
  expect_frame(r, rframe);
  const auto back = decode_frame<PGetChannelUserNumRes>(rframe);
  EXPECT_EQ(back.channelID, 0x11u);
  EXPECT_EQ(back.num, 0x22u);
  EXPECT_EQ(back.toUser, 0x44u);
  EXPECT_EQ(back.messageID, "");
}

// The query is framed whole, header included, and carried as the load string of the outer message.
// The inner length 0x1d therefore shows up twice, as the load's u16 prefix and as the first field
// of the inner header, and the outer length is 10 + 12 + 3 + 2 + 29 = 56 (0x38).
TEST(SessionPackets, UserCountQueryTravelsAsTheLoadOfAServerMessage) {
  PGetChannelUserNum q;
  q.src = 1;
  q.channelID = 0xAABBCCDD;
  q.seq = 2;
  q.messageID = "q";
  PUserSvrMsg m;
  m.seqId = 3;
  m.fromUid = 1;
  m.severType = kSvcChannel;
  m.messageID = "q";
  m.load = buildFrame(PGetChannelUserNum::uri, q);
  const std::string inner = hex("1d 00 00 00 83 00 91 01 c8 00 01 00 00 00 dd cc bb aa 02 00 00 00") +
                            hex("00 00 00 00 01 00") + "q";
  expect_frame(m, hex("38 00 00 00 04 00 01 00 c8 00 03 00 00 00 01 00 00 00 83 00 00 00") +
                      hex("01 00") + "q" + hex("1d 00") + inner);
}

TEST(SessionPackets, OversizedPayloadIsSentEmptyWithLengthModulo65536) {
  PP2PMessage2 env;
  // One string field can announce 65535 bytes at most. At 65541 bytes the payload goes out as an
  // empty string, while the cast in the next line leaves 65541 - 65536 = 5 in payloadLen.
  env.payload.assign(65536 + 5, 'p');
  env.payloadLen = static_cast<uint16_t>(env.payload.size());
  EXPECT_EQ(env.payloadLen, 5u);
  const std::string frame = hex("22 00 00 00 01 00 c9 00 c8 00") +
                            hex("00 00 | 00 00 00 00 | 00 00 | 00 00 00 00 | 00 00 | 00 00 00 00 | 00 00") +
                            hex("05 00 | 00 00");
  expect_frame(env, frame);
  const auto back = decode_frame<PP2PMessage2>(frame);
  // After such a send the two lengths disagree, so payloadLen says nothing about how many bytes
  // arrived; payload.size() does.
  EXPECT_EQ(back.payloadLen, 5u);
  EXPECT_TRUE(back.payload.empty());
}
