// Expected frames are written by hand from the field tables: header
// (len, uri, res 200), then each field little-endian in wire order.
#include <gtest/gtest.h>

#include "protocol/link_packets.h"
#include "golden.h"

using namespace zeltosessionsdk;
using proto_test::decode_frame;
using proto_test::expect_frame;
using proto_test::hex;
using proto_test::to_hex;

// The uris are repeated here as literals so that a changed constant fails. The low half is the
// service and the high half the number: 0x044F0004 is service 4, number 1103.
TEST(LinkPackets, UrisAndSdkVersion) {
  EXPECT_EQ(PUserLogin::uri, 0x00670004u);
  EXPECT_EQ(PUserLoginAck::uri, 0x044F0004u);
  EXPECT_EQ(PUserLoginRes::uri, 0x00680004u);
  EXPECT_EQ(PUserLogout::uri, 0x00690004u);
  EXPECT_EQ(PPlus::uri, 0x000C0004u);
  EXPECT_EQ(PKickUser::uri, 0x000E0004u);
  EXPECT_EQ(PUserSvrMsg::uri, 0x00010004u);
  EXPECT_EQ(PUserSvrMsgRes::uri, 0x00020004u);
  EXPECT_EQ(PUserJoinMediaGroup::uri, 0x003C0083u);
  EXPECT_EQ(PUserJoinMediaGroupRes::uri, 0x003D0083u);
  EXPECT_EQ(PUserLeaveMediaGroup::uri, 0x003E0083u);
  EXPECT_EQ(PUserJoinGroupNotify2::uri, 0x00470083u);
  EXPECT_EQ(PUserLeaveGroupNotify2::uri, 0x00480083u);
  EXPECT_EQ(GetChannelUserListRes::uri, 0x00500083u);
  EXPECT_EQ(PUserAppRouteMsg::uri, 0x000100CAu);
  EXPECT_EQ(PUserAppRouteMsgRes::uri, 0x000200CAu);
  // In hex this is 0x3BA89A42, which is why the frames below carry it as 42 9a a8 3b.
  EXPECT_EQ(kSdkVersion, 1000905282u);
}

TEST(LinkPackets, FieldsStartZeroAndEmpty) {
  PUserLogin p;
  EXPECT_EQ(p.seqid, 0u);
  EXPECT_EQ(p.uid, 0u);
  EXPECT_EQ(p.sdkVersion, 0u);
  EXPECT_TRUE(p.account.empty());
  // Empty texts still take two bytes each: 10 for the header, 8 for two numbers, 6 for three texts
  // and 12 for three more numbers make 36, or 0x24.
  EXPECT_EQ(to_hex(buildFrame(PUserLogin::uri, p)),
            to_hex(hex("24 00 00 00 04 00 67 00 c8 00 | 00 00 00 00 | 00 00 00 00 | 00 00 | 00 00 |"
                       "00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00")));
}

TEST(LinkPackets, PUserLogin) {
  PUserLogin p;
  p.seqid = 7;
  p.appid = 0;
  p.account = "alice";
  p.token = "tok";
  p.deviceId = "dev1";
  p.uid = 0x01020304;
  p.authType = 0;
  p.sdkVersion = kSdkVersion;
  // 10 + 8 + (2 + 5) + (2 + 3) + (2 + 4) + 12 = 48, or 0x30. Each text is a 16-bit byte count
  // followed by its bytes, with no terminator.
  const std::string frame = hex("30 00 00 00 | 04 00 67 00 | c8 00 | 07 00 00 00 | 00 00 00 00") +
                            hex("05 00") + "alice" + hex("03 00") + "tok" + hex("04 00") + "dev1" +
                            hex("04 03 02 01 | 00 00 00 00 | 42 9a a8 3b");
  expect_frame(p, frame);
  // Decoding starts from the handwritten bytes, not from the encoder's output, so the same mistake
  // in marshal and unmarshal cannot cancel out.
  const PUserLogin back = decode_frame<PUserLogin>(frame);
  EXPECT_EQ(back.seqid, 7u);
  EXPECT_EQ(back.account, "alice");
  EXPECT_EQ(back.token, "tok");
  EXPECT_EQ(back.deviceId, "dev1");
  EXPECT_EQ(back.uid, 0x01020304u);
  EXPECT_EQ(back.sdkVersion, 1000905282u);
}

TEST(LinkPackets, PUserLoginEmptyTokenIsTwoZeroBytes) {
  PUserLogin p;
  p.seqid = 1;
  p.account = "a";
  p.deviceId = "d";
  p.uid = 2;
  p.sdkVersion = kSdkVersion;
  // The empty token keeps its length field, so the count for deviceId still follows in its place.
  expect_frame(p, hex("26 00 00 00 04 00 67 00 c8 00 01 00 00 00 00 00 00 00") + hex("01 00") + "a" +
                      hex("00 00") + hex("01 00") + "d" +
                      hex("02 00 00 00 00 00 00 00 42 9a a8 3b"));
}

TEST(LinkPackets, PUserLoginAck) {
  PUserLoginAck p;
  // Four different bytes, so a wrong byte order cannot pass unnoticed.
  p.seq = 0x0A0B0C0D;
  p.uid = 0x11;
  const std::string frame = hex("12 00 00 00 04 00 4f 04 c8 00 0d 0c 0b 0a 11 00 00 00");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserLoginAck>(frame);
  EXPECT_EQ(back.seq, 0x0A0B0C0Du);
  EXPECT_EQ(back.uid, 0x11u);
}

TEST(LinkPackets, PUserLoginRes) {
  PUserLoginRes p;
  p.seq = 5;
  p.ignored2 = 6;
  // The three texts have lengths 1, 0 and 2, so swapping any two of them would change the frame.
  p.ignored3 = "a";
  p.ignored4 = "";
  p.ignored5 = "bc";
  p.ignored6 = 0xFFFFFFFF;
  const std::string frame = hex("1f 00 00 00 04 00 68 00 c8 00 05 00 00 00 06 00 00 00") +
                            hex("01 00") + "a" + hex("00 00") + hex("02 00") + "bc" +
                            hex("ff ff ff ff");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserLoginRes>(frame);
  EXPECT_EQ(back.seq, 5u);
  EXPECT_EQ(back.ignored5, "bc");
  EXPECT_EQ(back.ignored6, 0xFFFFFFFFu);
}

TEST(LinkPackets, PUserLogout) {
  PUserLogout p;
  p.seqid = 1;
  p.uid = 2;
  const std::string frame = hex("12 00 00 00 04 00 69 00 c8 00 01 00 00 00 02 00 00 00");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserLogout>(frame);
  EXPECT_EQ(back.seqid, 1u);
  EXPECT_EQ(back.uid, 2u);
}

TEST(LinkPackets, PPlusForegroundAndBackground) {
  PPlus p;
  p.uid = 0x12345678;
  p.stamps = 0;
  expect_frame(p, hex("12 00 00 00 04 00 0c 00 c8 00 78 56 34 12 00 00 00 00"));
  // All 32 bits are set, while the foreground case above sends 0; nothing else in the frame
  // differs.
  p.stamps = PPlus::kBackground;
  const std::string frame = hex("12 00 00 00 04 00 0c 00 c8 00 78 56 34 12 ff ff ff ff");
  expect_frame(p, frame);
  const auto back = decode_frame<PPlus>(frame);
  EXPECT_EQ(back.uid, 0x12345678u);
  EXPECT_EQ(back.stamps, 0xFFFFFFFFu);
}

TEST(LinkPackets, PKickUser) {
  PKickUser p;
  p.uid = 9;
  p.new_linkd = 0x0100;
  // Written little-endian this becomes 7f 00 00 01, so the address bytes appear on the wire in the
  // order of 127.0.0.1.
  p.new_ip = 0x0100007f;
  const std::string frame =
      hex("16 00 00 00 04 00 0e 00 c8 00 09 00 00 00 00 01 00 00 7f 00 00 01");
  expect_frame(p, frame);
  const auto back = decode_frame<PKickUser>(frame);
  EXPECT_EQ(back.uid, 9u);
  EXPECT_EQ(back.new_linkd, 0x100u);
  EXPECT_EQ(back.new_ip, 0x0100007fu);
}

TEST(LinkPackets, PUserSvrMsg) {
  PUserSvrMsg p;
  p.seqId = 3;
  p.fromUid = 4;
  // 131 is 0x83, the same value as the service half of the media group uris.
  p.severType = 131;
  p.messageID = "q1";
  p.load = "xyz";
  const std::string frame = hex("1f 00 00 00 04 00 01 00 c8 00 03 00 00 00 04 00 00 00 83 00 00 00") +
                            hex("02 00") + "q1" + hex("03 00") + "xyz";
  expect_frame(p, frame);
  const auto back = decode_frame<PUserSvrMsg>(frame);
  EXPECT_EQ(back.severType, 131u);
  EXPECT_EQ(back.messageID, "q1");
  EXPECT_EQ(back.load, "xyz");
}

TEST(LinkPackets, PUserSvrMsgRes) {
  // messageID is left unset here, so the frame has a bare 00 00 between toUid and the load, and
  // decoding must still find the load after it.
  PUserSvrMsgRes p;
  p.seqId = 0x10;
  p.nodeid = 0x20;
  p.toUid = 0x30;
  p.load = "L";
  const std::string frame = hex("1b 00 00 00 04 00 02 00 c8 00 10 00 00 00 20 00 00 00 30 00 00 00") +
                            hex("00 00") + hex("01 00") + "L";
  expect_frame(p, frame);
  const auto back = decode_frame<PUserSvrMsgRes>(frame);
  EXPECT_EQ(back.nodeid, 0x20u);
  EXPECT_EQ(back.toUid, 0x30u);
  EXPECT_EQ(back.messageID, "");
  EXPECT_EQ(back.load, "L");
}

TEST(LinkPackets, PUserJoinMediaGroup) {
  PUserJoinMediaGroup p;
  p.seq = 2;
  p.sdkVersion = kSdkVersion;
  p.gid = 0xAABBCCDD;
  p.uid = 0x55;
  const std::string frame =
      hex("1a 00 00 00 83 00 3c 00 c8 00 02 00 00 00 42 9a a8 3b dd cc bb aa 55 00 00 00");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserJoinMediaGroup>(frame);
  EXPECT_EQ(back.gid, 0xAABBCCDDu);
  EXPECT_EQ(back.uid, 0x55u);
}

TEST(LinkPackets, PUserJoinMediaGroupRes) {
  PUserJoinMediaGroupRes p;
  // The values 1 to 6 follow the wire order, so two swapped fields would show in the bytes.
  p.seq = 1;
  p.resCode = 2;
  p.gid = 3;
  p.sid = 4;
  p.ignored5 = 5;
  p.ignored6 = 6;
  const std::string frame = hex(
      "22 00 00 00 83 00 3d 00 c8 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 "
      "00 00 00");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserJoinMediaGroupRes>(frame);
  EXPECT_EQ(back.resCode, 2u);
  EXPECT_EQ(back.gid, 3u);
  EXPECT_EQ(back.sid, 4u);
  EXPECT_EQ(back.ignored6, 6u);
}

TEST(LinkPackets, PUserLeaveMediaGroupEndsWithU16) {
  PUserLeaveMediaGroup p;
  p.seq = 8;
  p.sdkVersion = 0;
  p.gid = 0x01020304;
  p.uid = 5;
  // The flag takes two bytes, ef be, unlike the 32-bit fields before it: 10 + 16 + 2 = 28, or
  // 0x1c.
  p.flag = 0xBEEF;
  const std::string frame =
      hex("1c 00 00 00 83 00 3e 00 c8 00 08 00 00 00 00 00 00 00 04 03 02 01 05 00 00 00 ef be");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserLeaveMediaGroup>(frame);
  EXPECT_EQ(back.gid, 0x01020304u);
  EXPECT_EQ(back.flag, 0xBEEFu);
}

TEST(LinkPackets, GroupNotifications) {
  // Both notifications have the same body layout, so one set of bytes serves for both; the frames
  // differ only in the uri, 0x47 against 0x48.
  const std::string body = hex("01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 03 00") + "bob";
  {
    PUserJoinGroupNotify2 p;
    p.seq = 1;
    p.linkID = 2;
    p.sid = 3;
    p.uid = 4;
    p.account = "bob";
    const std::string frame = hex("1f 00 00 00 83 00 47 00 c8 00") + body;
    expect_frame(p, frame);
    const auto back = decode_frame<PUserJoinGroupNotify2>(frame);
    EXPECT_EQ(back.linkID, 2u);
    EXPECT_EQ(back.uid, 4u);
    EXPECT_EQ(back.account, "bob");
  }
  {
    PUserLeaveGroupNotify2 p;
    p.seq = 1;
    p.linkID = 2;
    p.sid = 3;
    p.uid = 4;
    p.account = "bob";
    const std::string frame = hex("1f 00 00 00 83 00 48 00 c8 00") + body;
    expect_frame(p, frame);
    const auto back = decode_frame<PUserLeaveGroupNotify2>(frame);
    EXPECT_EQ(back.sid, 3u);
    EXPECT_EQ(back.account, "bob");
  }
}

TEST(LinkPackets, GetChannelUserListResUidBeforeSid) {
  GetChannelUserListRes p;
  p.uid = 7;
  p.sid = 8;
  // Given with key 2 first on purpose: the expected frame has key 1 first, since entries are
  // written in ascending key order.
  p.list = {{2, "b"}, {1, "a"}};
  // After uid and sid comes a 16-bit entry count, then for each entry a 32-bit key and a counted
  // text. That makes 10 + 8 + 2 + 7 + 7 = 34 bytes, or 0x22.
  const std::string frame = hex("22 00 00 00 83 00 50 00 c8 00 07 00 00 00 08 00 00 00 02 00") +
                            hex("01 00 00 00 01 00") + "a" + hex("02 00 00 00 01 00") + "b";
  expect_frame(p, frame);
  const auto back = decode_frame<GetChannelUserListRes>(frame);
  EXPECT_EQ(back.uid, 7u);
  EXPECT_EQ(back.sid, 8u);
  EXPECT_EQ(back.list, (sox::StrMap{{1, "a"}, {2, "b"}}));
}

TEST(LinkPackets, GetChannelUserListResTenByteBodyIsEmptyList) {
  const std::string frame =
      hex("14 00 00 00 83 00 50 00 c8 00 07 00 00 00 08 00 00 00 00 00");
  // The body ends right after a count of zero. decode_frame also checks that no bytes are left
  // over, so the count itself must have been consumed.
  const auto back = decode_frame<GetChannelUserListRes>(frame);
  EXPECT_EQ(back.uid, 7u);
  EXPECT_EQ(back.sid, 8u);
  EXPECT_TRUE(back.list.empty());
}

TEST(LinkPackets, PUserAppRouteMsg) {
  PUserAppRouteMsg p;
  p.seqId = 1;
  p.from = 2;
  p.appid = 1;
  p.load = "hello";
  const std::string frame =
      hex("1d 00 00 00 ca 00 01 00 c8 00 01 00 00 00 02 00 00 00 01 00 00 00 05 00") + "hello";
  expect_frame(p, frame);
  const auto back = decode_frame<PUserAppRouteMsg>(frame);
  EXPECT_EQ(back.appid, 1u);
  EXPECT_EQ(back.load, "hello");
}

TEST(LinkPackets, PUserAppRouteMsgRes) {
  PUserAppRouteMsgRes p;
  p.seqId = 3;
  // Here the recipient comes before nodeid, whereas PUserSvrMsgRes has nodeid before toUid.
  p.to = 4;
  p.nodeid = 5;
  const std::string frame =
      hex("18 00 00 00 ca 00 02 00 c8 00 03 00 00 00 04 00 00 00 05 00 00 00 00 00");
  expect_frame(p, frame);
  const auto back = decode_frame<PUserAppRouteMsgRes>(frame);
  EXPECT_EQ(back.to, 4u);
  EXPECT_EQ(back.nodeid, 5u);
  EXPECT_EQ(back.load, "");
}

TEST(LinkPackets, OversizedTextIsSentEmpty) {
  PUserAppRouteMsg p;
  p.seqId = 1;
  // One byte more than a 16-bit length can express. The text is replaced as a whole by an empty
  // one, not cut to 65535 bytes, and the fields before it are unaffected.
  p.load.assign(65536, 'm');
  expect_frame(p, hex("18 00 00 00 ca 00 01 00 c8 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  // The longest text that still goes through whole.
  p.load.assign(65535, 'm');
  const std::string f = buildFrame(PUserAppRouteMsg::uri, p);
  ASSERT_EQ(f.size(), 10u + 12u + 2u + 65535u);
  // 65559 is 0x00010017, so len needs more than 16 bits even though the text length does not.
  EXPECT_EQ(to_hex(f.substr(0, 4)), "17 00 01 00");  // 65559
  // Offset 22 is the header of 10 plus three 4-byte numbers, which is where the text length
  // starts.
  EXPECT_EQ(to_hex(f.substr(22, 2)), "ff ff");
  EXPECT_EQ(decode_frame<PUserAppRouteMsg>(f).load, p.load);
}

TEST(LinkPackets, ShortBodyReadsZerosAndExtraBytesAreIgnored) {
  // PUserJoinMediaGroupRes cut inside its third field.
  const std::string cut = hex("17 00 00 00 83 00 3d 00 c8 00 01 00 00 00 02 00 00 00 03 00 00");
  PUserJoinMediaGroupRes r;
  // Decoded by hand because decode_frame expects the whole body to be consumed, which neither of
  // these two bodies guarantees.
  sox::Unpack u = frameBody(cut);
  r.unmarshal(u);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.resCode, 2u);
  // Three bytes of gid, 03 00 00, are present, but a field cut short reads as 0 and not as the 3
  // they would suggest. The fields after it read as 0 too.
  EXPECT_EQ(r.gid, 0u);
  EXPECT_EQ(r.sid, 0u);
  // PPlus followed by surplus bytes.
  const std::string longer = hex("16 00 00 00 04 00 0c 00 c8 00 01 00 00 00 02 00 00 00 de ad be ef");
  PPlus p;
  sox::Unpack v = frameBody(longer);
  p.unmarshal(v);
  EXPECT_EQ(p.uid, 1u);
  EXPECT_EQ(p.stamps, 2u);
  // The surplus is left unread in the Unpack: PPlus takes its eight bytes and stops.
  EXPECT_EQ(v.remaining(), 4u);
}
