// Frame building and header reading: the ten-byte header's length, uri and res
// fields, short input refused, views that survive the next build, the uri's printed form.
#include <gtest/gtest.h>

#include <string>

#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/uri_format.h"
#include "hex.h"

using namespace zeltosessionsdk;
using proto_test::hex;
using proto_test::to_hex;

namespace {

struct NoFields : sox::Marshallable {
  void marshal(sox::Pack&) const override {}
  void unmarshal(sox::Unpack&) override {}
};

// Writes n filler bytes as its only content.
struct RawBody : sox::Marshallable {
  size_t n = 0;
  // The bytes go out with no length prefix, so the body is exactly n bytes and the frame n + 10.
  void marshal(sox::Pack& p) const override { p.putBytes(std::string(n, '\x5a').data(), n); }
  void unmarshal(sox::Unpack&) override {}
};

// Builds another frame while it is being marshalled, as an envelope whose
// payload is sealed on the fly would.
struct BuildsWhileMarshalling : sox::Marshallable {
  size_t n = 0;
  void marshal(sox::Pack& p) const override {
    RawBody inner;
    inner.n = n;
    // The view is copied into p straight away, before another build can reuse the bytes behind it.
    const std::string_view f = buildFrameView(0x00010001, inner);
    p.putBytes(f.data(), f.size());
  }
  void unmarshal(sox::Unpack&) override {}
};

}  // namespace

// The views are the bytes buildFrame returns; an inner frame's view survives
// building the outer frame, and a frame built while another is being built
// (the thread's store is taken then) comes out right too.
TEST(BuildFrameView, SameBytesAsBuildFrameAndTheInnerViewSurvivesTheOuterFrame) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{16384}, size_t{70000}}) {
    RawBody body;
    body.n = n;
    const std::string expected = buildFrame(0x00C90001, body);
    // Copied into a string at once, since a view is good only until its storage is used again.
    EXPECT_EQ(std::string(buildFrameView(0x00C90001, body)), expected) << n;

    const std::string_view inner = buildInnerFrameView(0x006F0001, body);
    // A snapshot to compare with later: if building the outer frame overwrote the inner bytes, the
    // view would differ from this copy.
    const std::string inner_copy(inner);
    EXPECT_EQ(inner_copy, buildFrame(0x006F0001, body)) << n;
    RawBody outer;
    outer.n = 64;
    const std::string_view outer_view = buildFrameView(0x00C90001, outer);
    EXPECT_EQ(std::string(outer_view), buildFrame(0x00C90001, outer)) << n;
    EXPECT_EQ(std::string(inner), inner_copy) << "the outer frame overwrote the inner one, n=" << n;

    BuildsWhileMarshalling nested;
    nested.n = n;
    const std::string nested_frame(buildFrameView(0x00020002, nested));
    // Cutting off the outer header leaves the whole nested frame, its own header included.
    EXPECT_EQ(nested_frame.substr(kFrameHeaderSize), buildFrame(0x00010001, body)) << n;
  }
}

TEST(BuildFrame, EmptyBodyIsTenBytesWithRes200) {
  const std::string f = buildFrame(0x000C0004, NoFields{});
  EXPECT_EQ(to_hex(f), to_hex(hex("0a 00 00 00 | 04 00 0c 00 | c8 00")));
}

// With the header added, bodies of 4085, 4086 and 4087 bytes make frames of 4095, 4096 and 4097.
// The body of 70000 shows that len is not limited to 16 bits.
TEST(BuildFrame, LenCountsTheWholeFrame) {
  // Sizes around the 4096-byte block edge and well past it.
  for (size_t n : {size_t{1}, size_t{4085}, size_t{4086}, size_t{4087}, size_t{10000}, size_t{70000}}) {
    RawBody body;
    body.n = n;
    const std::string f = buildFrame(0x12345678, body);
    ASSERT_EQ(f.size(), n + 10);
    FrameHeader h;
    ASSERT_TRUE(readFrameHeader(f, h));
    EXPECT_EQ(h.len, f.size());
    EXPECT_EQ(h.uri, 0x12345678u);
    EXPECT_EQ(h.res, 200u);
    EXPECT_EQ(f.substr(10), std::string(n, '\x5a'));
  }
}

TEST(BuildFrame, UriIsWrittenLittleEndian) {
  PUserLogin login;
  const std::string f = buildFrame(PUserLogin::uri, login);
  // For uri 0x00670004 the low half, service 4, comes first on the wire and the number, 0x67,
  // after it.
  EXPECT_EQ(to_hex(f.substr(4, 4)), "04 00 67 00");
}

TEST(FrameHeader, ReadsTheFirstTenBytes) {
  // The header claims 0x20, or 32 bytes, but the string holds 14. The res bytes 94 01 are 0x0194,
  // or 404.
  const std::string f = hex("20 00 00 00 83 00 3d 00 94 01") + "body";
  FrameHeader h;
  ASSERT_TRUE(readFrameHeader(f.data(), f.size(), h));
  EXPECT_EQ(h.len, 0x20u) << "len is reported as sent, not checked";
  EXPECT_EQ(h.uri, 0x003D0083u);
  EXPECT_EQ(h.res, 404u);
  // The body length comes from the real size, 14 - 10 = 4, and not from the len field.
  sox::Unpack body = frameBody(f);
  EXPECT_EQ(std::string(body.cursor(), body.remaining()), "body");
}

TEST(FrameHeader, ShorterThanTenBytesIsRefused) {
  const std::string f = hex("0a 00 00 00 04 00 0c 00 c8");
  for (size_t n = 0; n < 10; ++n) {
    FrameHeader h;
    // A marker value that shows whether a refused read wrote to the output.
    h.len = 77;
    EXPECT_FALSE(readFrameHeader(f.data(), n, h)) << n;
    EXPECT_EQ(h.len, 77u) << "out untouched";
    EXPECT_TRUE(frameBody(f.data(), n).empty());
  }
  FrameHeader h;
  // A null pointer is refused even when the stated size would be enough.
  EXPECT_FALSE(readFrameHeader(nullptr, 10, h));
}

TEST(FrameHeader, TenByteFrameHasEmptyBody) {
  const std::string f = hex("0a 00 00 00 04 00 0c 00 c8 00");
  FrameHeader h;
  ASSERT_TRUE(readFrameHeader(f, h));
  EXPECT_TRUE(frameBody(f).empty());
  PPlus p;
  // Nonzero beforehand, so the zeros below prove that unmarshal overwrites fields for which there
  // are no bytes.
  p.uid = 5;
  p.stamps = 6;
  sox::Unpack u = frameBody(f);
  p.unmarshal(u);
  EXPECT_EQ(p.uid, 0u);
  EXPECT_EQ(p.stamps, 0u);
}

TEST(UriFormat, ServiceFirstThenNumberInFourColumns) {
  struct Case {
    uint32_t uri;
    const char* text;
  };
  // The number is left-aligned and padded to four columns: 12 becomes "12  ", 1103 just fits, and
  // 65535 is written in full rather than cut.
  const Case cases[] = {
      {0x00CA0083, "131:202 "}, {0x00670004, "4:103 "}, {0x044F0004, "4:1103"},
      {0x000C0004, "4:12  "},   {0x00001201, "4609:0   "}, {0x01910083, "131:401 "},
      {0xFFFFFFFF, "65535:65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_uri(c.uri), c.text);
    // make_uri takes the number first and the service second, the reverse of the text.
    EXPECT_EQ(make_uri(static_cast<uint32_t>(uri_number(c.uri)), static_cast<uint32_t>(uri_service(c.uri))),
              c.uri);
  }
  static_assert(uri_service(0x00CA0083) == 131 && uri_number(0x00CA0083) == 202, "halves");
}
