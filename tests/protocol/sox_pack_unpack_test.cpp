// Pack and Unpack on exact-size input: little-endian fields, strings, maps, positions,
// and short or lying input that must neither over-read nor advance wrongly.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "protocol/sox.h"
#include "hex.h"

using namespace zeltosessionsdk;
using proto_test::hex;
using proto_test::to_hex;

namespace {

std::string written(const sox::Pack& p) { return std::string(p.data(), p.size()); }

// A reader over an exact-size heap copy, so any over-read trips the sanitizer.
struct Input {
  // Allocates at least one byte even for empty input, but the reader is always given the true
  // size. The reader only points into data, so it must not be used after the Input is gone.
  explicit Input(const std::string& bytes)
      : data(new char[bytes.size() ? bytes.size() : 1]), reader(nullptr, 0) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
    reader = sox::Unpack(data.get(), bytes.size());
  }
  std::unique_ptr<char[]> data;
  sox::Unpack reader;
};

}  // namespace

TEST(Pack, WritesLittleEndianAndChains) {
  sox::PackBuffer buf;
  sox::Pack p(buf);
  // putString writes a length prefix (02 00) before its bytes, while putBytes writes the bytes
  // bare, so a reader has to know their number by other means.
  p.putU32(0x11223344).putU16(0xA1B2).putString("hi", 2).putBytes("\x01\x02", 2);
  EXPECT_EQ(to_hex(written(p)), to_hex(hex("44 33 22 11 b2 a1 02 00 68 69 01 02")));
}

// Each Pack remembers where it started, and its size runs from there to the end of the whole
// buffer. Here head starts at 2 and body at 5; after the last write the buffer holds 7 bytes, so
// the sizes are 5 and 2, although the write went through head.
TEST(Pack, DeltaReservesZeroBytesAndSharedBufferAppendsAtEnd) {
  sox::PackBuffer buf;
  ASSERT_TRUE(buf.append("AB", 2));
  sox::Pack head(buf, 0);
  EXPECT_EQ(head.offset(), 2u);
  EXPECT_EQ(head.size(), 0u);
  sox::Pack body(buf, 3);
  EXPECT_EQ(body.offset(), 5u);
  EXPECT_EQ(to_hex(std::string(buf.data(), buf.size())), to_hex(hex("41 42 00 00 00")));
  head.putU16(0x0201);  // appends at the end, after body's start
  EXPECT_EQ(to_hex(std::string(buf.data(), buf.size())), to_hex(hex("41 42 00 00 00 01 02")));
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(head.size(), 5u);
}

TEST(Pack, ReplaceUsesAbsolutePositionsAndReturnsTheNextOne) {
  sox::PackBuffer buf;
  sox::Pack outer(buf, 0);
  // Reserves the 10 header bytes first, so the body can be written before its length is known and
  // the header filled in afterwards. Positions count from the start of the buffer, not from
  // inner's own start at 10.
  sox::Pack inner(buf, 10);
  inner.putU16(0xFFFF);
  EXPECT_EQ(inner.replaceU32(4, 0x00670004), 8u);
  EXPECT_EQ(inner.replaceU16(8, 200), 10u);
  EXPECT_EQ(outer.replaceU32(0, 12), 4u);
  EXPECT_EQ(to_hex(written(outer)), to_hex(hex("0c 00 00 00 04 00 67 00 c8 00 ff ff")));
}

// The prefix is a u16, so 65535 is the longest string that can be sent. Anything longer becomes an
// empty string, and the fields after it still line up.
TEST(Pack, StringLengthLimit) {
  struct Case {
    size_t length;
    std::string prefix;  // the two bytes that must lead
    size_t total;        // bytes written in all
  };
  const Case cases[] = {
      {0, hex("00 00"), 2},
      {1, hex("01 00"), 3},
      {65535, hex("ff ff"), 2 + 65535},
      {65536, hex("00 00"), 2},  // never cut to 65535, never split
      {70000, hex("00 00"), 2},
  };
  for (const Case& c : cases) {
    sox::PackBuffer buf;
    sox::Pack p(buf);
    const std::string s(c.length, 'x');
    p.putString(s);
    ASSERT_EQ(p.size(), c.total) << "length " << c.length;
    EXPECT_EQ(written(p).substr(0, 2), c.prefix) << "length " << c.length;
    EXPECT_EQ(written(p).substr(2), c.total > 2 ? s : std::string()) << "length " << c.length;
  }
}

// Keys are ordered by value and not by their bytes on the wire: 0x300 comes last although its
// first byte is 00.
TEST(Pack, MapInAscendingKeyOrder) {
  sox::PackBuffer buf;
  sox::Pack p(buf);
  sox::StrMap m{{0x300, "c"}, {1, "a"}, {0x20, ""}};
  p << m;
  EXPECT_EQ(to_hex(written(p)),
            to_hex(hex("03 00 | 01 00 00 00 01 00 61 | 20 00 00 00 00 00 | 00 03 00 00 01 00 63")));
}

TEST(Pack, StreamOperatorsPickTheFieldType) {
  // The C++ type of the operand decides the width, so changing a variable from uint16_t to
  // uint32_t changes the frame.
  sox::PackBuffer buf;
  sox::Pack p(buf);
  const uint32_t a = 1;
  const uint16_t b = 2;
  const std::string c = "z";
  p << a << b << c;
  EXPECT_EQ(to_hex(written(p)), to_hex(hex("01 00 00 00 02 00 01 00 7a")));
}

TEST(Unpack, ReadsWhatPackWrote) {
  Input in(hex("44 33 22 11 b2 a1 03 00 61 62 63 ff"));
  uint32_t a = 0;
  uint16_t b = 0;
  std::string c;
  in.reader >> a >> b >> c;
  EXPECT_EQ(a, 0x11223344u);
  EXPECT_EQ(b, 0xA1B2u);
  EXPECT_EQ(c, "abc");
  EXPECT_EQ(in.reader.remaining(), 1u) << "surplus bytes are left alone";
}

TEST(Unpack, ShortIntegerReadsGiveZeroAndDoNotAdvance) {
  // u32 from 3 bytes: 0, cursor unmoved; the string read then starts there.
  Input in(hex("02 00 41"));
  EXPECT_EQ(in.reader.getU32(), 0u);
  EXPECT_EQ(in.reader.remaining(), 3u);
  EXPECT_EQ(in.reader.getString(), "A") << "announces 2, one is there";
  EXPECT_EQ(in.reader.remaining(), 0u);

  // One byte is too short for either integer, and it stays unread. A loop that reads integers
  // until the reader is empty would never end on such input.
  Input one(hex("7f"));
  EXPECT_EQ(one.reader.getU16(), 0u);
  EXPECT_EQ(one.reader.remaining(), 1u);
  EXPECT_EQ(one.reader.getU32(), 0u);
  EXPECT_EQ(one.reader.remaining(), 1u);
}

TEST(Unpack, StringAnnouncingMoreThanRemainsGivesWhatIsThere) {
  // The prefix announces 10 bytes and 4 follow. The string takes those 4, and later reads find the
  // reader empty.
  Input in(hex("0a 00") + "wxyz");
  EXPECT_EQ(in.reader.getString(), "wxyz");
  EXPECT_TRUE(in.reader.empty());
  EXPECT_EQ(in.reader.getString(), "");
  EXPECT_EQ(in.reader.getU32(), 0u);
}

TEST(Unpack, TakeBytesClampsToRemaining) {
  Input in("abcdef");
  auto first = in.reader.takeBytes(2);
  EXPECT_EQ(std::string(first.data, first.size), "ab");
  auto rest = in.reader.takeBytes(100);
  EXPECT_EQ(rest.size, 4u);
  EXPECT_EQ(std::string(rest.data, rest.size), "cdef");
  EXPECT_EQ(in.reader.takeBytes(1).size, 0u);
}

TEST(Unpack, NullInputReadsNothing) {
  // A null pointer overrides the stated length, so the 50 is not believed.
  sox::Unpack u(nullptr, 50);
  EXPECT_EQ(u.remaining(), 0u);
  EXPECT_EQ(u.getU32(), 0u);
  EXPECT_EQ(u.getString(), "");
}

TEST(Unpack, MapAnnouncingThreeWithOneEntry) {
  // Entry 2 reads key 0 and an empty value; entry 3 finds key 0 present already.
  Input in(hex("03 00 05 00 00 00 02 00") + "hi");
  sox::StrMap m;
  in.reader >> m;
  // The announced count is followed even after the input has run out, so the map gains a key 0
  // that was never sent.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(5), "hi");
  EXPECT_EQ(m.at(0), "");
}

TEST(Unpack, MapRepeatedKeyKeepsEarlierValue) {
  // The second entry for key 7 is dropped, but its bytes are still consumed; otherwise key 2 would
  // be read from the wrong place.
  Input in(hex("03 00 | 07 00 00 00 01 00 61 | 07 00 00 00 01 00 62 | 02 00 00 00 01 00 63"));
  sox::StrMap m;
  in.reader.getMap(m);
  EXPECT_EQ(m, (sox::StrMap{{7, "a"}, {2, "c"}}));
  EXPECT_TRUE(in.reader.empty());
}

TEST(Unpack, MapRoundTrip) {
  sox::StrMap m;
  // 300 entries need both bytes of the count (2c 01), and value lengths cycle from 0 to 4, so
  // empty values are included. The keys stay distinct, as the largest is 299 * 7919, far below the
  // u32 limit.
  for (uint32_t i = 0; i < 300; ++i) m[i * 7919u] = std::string(i % 5, static_cast<char>('a' + i % 26));
  sox::PackBuffer buf;
  sox::Pack p(buf);
  p.putMap(m);
  sox::Unpack u(p.data(), p.size());
  sox::StrMap back;
  u.getMap(back);
  EXPECT_EQ(back, m);
  EXPECT_TRUE(u.empty());
}

TEST(Marshallable, BaseTraceText) {
  // Overrides the two pure conversions and leaves trace alone, so the base version is the one that
  // runs.
  struct Empty : sox::Marshallable {
    void marshal(sox::Pack&) const override {}
    void unmarshal(sox::Unpack&) override {}
  } e;
  std::ostringstream os;
  EXPECT_EQ(&e.trace(os), &os);
  EXPECT_EQ(os.str(), "trace Marshallable [ not immplement ]");
}
