// The sealed session packet: packing matches a built frame, unpack, repack, bytes held
// too short, and clones.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"
#include "hex.h"

using namespace zeltosessionsdk;
using namespace zeltosessionsdk::protocol::zelto_session;
using proto_test::hex;
using proto_test::to_hex;

namespace {

// Gives every field that travels a non-default value, so tests that unpack into it can see old
// values being cleared.
PIMMessage sample_im() {
  PIMMessage m;
  m.source_uid = 11;
  m.source_cell = "alice";
  m.dest_uid = 22;
  m.dest_cell = "bob";
  m.messageID = "id-1";
  m.seq = 33;
  m.data = "text";
  return m;
}

}  // namespace

TEST(ZeltoSessPacket, PlainConstructorHoldsNothing) {
  ZeltoSessPacket p;
  EXPECT_EQ(p.id(), -1);
  EXPECT_EQ(p.data(), nullptr);
  EXPECT_EQ(p.length(), 0u);
  EXPECT_EQ(p.uri(), 0u);
  EXPECT_FALSE(p.flag());
  EXPECT_FALSE(p.cloned());
  EXPECT_EQ(p.bytes(), "");
  PIMMessage m = sample_im();
  p.unpack(m);  // nothing to read: everything comes back zero
  EXPECT_EQ(m.source_uid, 0u);
  EXPECT_EQ(m.data, "");
}

TEST(ZeltoSessPacket, PackMatchesBuildFrame) {
  const PIMMessage m = sample_im();
  ZeltoSessPacket p;
  p.pack(PIMMessage::uri, m);
  const std::string frame = buildFrame(PIMMessage::uri, m);
  EXPECT_EQ(p.uri(), PIMMessage::uri);
  ASSERT_EQ(p.length(), frame.size());
  EXPECT_EQ(0, std::memcmp(p.data(), frame.data(), frame.size()));
  // 0x2e is 46: 10 of header plus 11 + 9 + 6 + 10 of body.
  EXPECT_EQ(to_hex(p.bytes().substr(0, 10)), to_hex(hex("2e 00 00 00 01 00 6f 00 c8 00")));
}

TEST(ZeltoSessPacket, UnpackReadsTheBody) {
  ZeltoSessPacket p;
  p.pack(PIMMessage::uri, sample_im());
  PIMMessage back;
  p.unpack(back);
  EXPECT_EQ(back.source_uid, 11u);
  EXPECT_EQ(back.dest_cell, "bob");
  EXPECT_EQ(back.messageID, "id-1");
  EXPECT_EQ(back.data, "text");
}

TEST(ZeltoSessPacket, RepackReplacesTheFrame) {
  ZeltoSessPacket p;
  p.pack(PIMMessage::uri, sample_im());
  PByeInvite bye;
  bye.seq = 4;
  p.pack(PByeInvite::uri, bye);
  EXPECT_EQ(p.uri(), PByeInvite::uri);
  EXPECT_EQ(p.bytes(), buildFrame(PByeInvite::uri, bye));
}

TEST(ZeltoSessPacket, ConstructedFromBytes) {
  const std::string frame = buildFrame(PIMMessage::uri, sample_im());
  std::unique_ptr<char[]> bytes(new char[frame.size()]);
  std::memcpy(bytes.get(), frame.data(), frame.size());
  ZeltoSessPacket p(std::move(bytes), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(p.res(), 200u);
  // The bytes do contain a uri, but uri() stays 0 after this constructor. Code holding received
  // bytes has to read the uri from the frame header.
  EXPECT_EQ(p.uri(), 0u);
  EXPECT_EQ(p.id(), -1);
  EXPECT_EQ(p.bytes(), frame);
  PIMMessage back;
  p.unpack(back);
  EXPECT_EQ(back.seq, 33u);
}

TEST(ZeltoSessPacket, ShortHeldBytesUnpackAsZeros) {
  // Four bytes do not even fill the header, so no body is left to read. Reading them as body by
  // mistake would give source_uid 0x04030201.
  std::unique_ptr<char[]> bytes(new char[4]{1, 2, 3, 4});
  ZeltoSessPacket p(std::move(bytes), 4);
  PIMMessage back = sample_im();
  p.unpack(back);
  EXPECT_EQ(back.source_uid, 0u);
  EXPECT_EQ(back.source_cell, "");
}

TEST(ZeltoSessPacket, CloneCopiesBytesAndMarksTheCopy) {
  ZeltoSessPacket p;
  p.pack(PIMMessage::uri, sample_im());
  auto c = p.clone();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cloned());
  EXPECT_FALSE(p.cloned());
  EXPECT_EQ(c->uri(), p.uri());
  EXPECT_EQ(c->id(), p.id());
  EXPECT_EQ(c->res(), p.res());
  EXPECT_EQ(c->flag(), p.flag());
  EXPECT_EQ(c->bytes(), p.bytes());
  // With separate storage, either packet can be destroyed or packed again without touching the
  // other.
  EXPECT_NE(c->data(), p.data()) << "the copy owns its own bytes";
}
