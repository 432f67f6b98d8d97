// The byte buffer: construction, short reads and writes (logged, nothing moves), byte
// order, flip/compact/mark/reset, and socket address text of both families.
#include "mynetlib/byte_buffer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/loop_harness.h"

namespace {

using mynet::_ByteBuffer;

// Builds the string byte by byte, so zeros in the list are kept instead of ending it as they would
// in a C string literal.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Looks at the storage from index 0 of the buffer, whatever position and limit say, and moves
// neither. Nothing is checked here, so from + n must stay within the capacity.
std::string stored(const _ByteBuffer& b, uint32_t from, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

// Exactly one log line: a millisecond stamp, then the given text.
void expect_only_line(const zelto_test::LogCapture& log, const std::string& what) {
  std::vector<std::string> lines = log.lines();
  // A failed ASSERT leaves only this helper, and the calling test goes on. It still keeps lines[0]
  // below from being read when nothing was logged.
  ASSERT_EQ(lines.size(), 1u) << what;
  const std::string& line = lines[0];
  const size_t digits = line.find_first_not_of("0123456789");
  EXPECT_GT(digits, 0u) << line;
  // If the line held nothing but digits, find_first_not_of gives npos and substr(npos) would
  // throw. Using the line's size instead yields an empty string, so the comparison fails with a
  // readable message.
  EXPECT_EQ(line.substr(digits == std::string::npos ? line.size() : digits),
            " : [ net  ] " + what + "\n");
}

TEST(ByteBufferConstruction, EveryConstructorStartsReadableWithMarkZeroAndBigEndian) {
  const std::string src = bytes({1, 2, 3, 4, 5});
  // The three ways in: pointer with length, string, and bare size. The first two hold the source
  // bytes, the last one holds zeros, yet it too starts with its whole capacity readable.
  std::vector<std::shared_ptr<_ByteBuffer>> made = {
      std::make_shared<_ByteBuffer>(src.data(), 5u),
      std::make_shared<_ByteBuffer>(src),
      std::make_shared<_ByteBuffer>(5u),
  };
  for (const auto& b : made) {
    EXPECT_EQ(b->position(), 0u);
    EXPECT_EQ(b->limit(), 5u);
    EXPECT_EQ(b->capacity(), 5u);
    EXPECT_EQ(b->mark_value(), 0);
    EXPECT_TRUE(b->big_endian());
    EXPECT_EQ(b->remaining(), 5u);
  }
  EXPECT_EQ(stored(*made[0], 0, 5), src);
  EXPECT_EQ(stored(*made[1], 0, 5), src);
  EXPECT_EQ(stored(*made[2], 0, 5), std::string(5, '\0'));
}

TEST(ByteBufferConstruction, CopiesTheBytesAndKeepsEmbeddedNuls) {
  std::string src = bytes({0, 'a', 0, 'b'});
  _ByteBuffer b(src);
  // Changing the source after construction shows that the buffer holds its own copy.
  src[1] = 'z';
  EXPECT_EQ(b.get_rest(), bytes({0, 'a', 0, 'b'}));
}

TEST(ByteBufferConstruction, EmptyBuffersAreUsable) {
  zelto_test::LogCapture log;
  _ByteBuffer from_null(nullptr, 0);
  _ByteBuffer from_empty(std::string{});
  _ByteBuffer zero(0u);
  // Zero capacity is a valid state: taking the rest, compacting, flipping and putting zero bytes
  // must neither move anything nor log, because no call asks for more than there is.
  for (_ByteBuffer* b : {&from_null, &from_empty, &zero}) {
    EXPECT_EQ(b->capacity(), 0u);
    EXPECT_EQ(b->get_rest(), "");
    b->compact();
    b->flip();
    b->put("", 0);
    EXPECT_EQ(b->remaining(), 0u);
  }
  EXPECT_TRUE(log.lines().empty());
}

struct ShortRead {
  const char* name;
  uint32_t available;
  // Bytes the read needs. Each case has at least one byte too few, such as 3 available for a width
  // of 4.
  int width;  // 1, 2 or 4
};

class ByteBufferShortRead : public ::testing::TestWithParam<ShortRead> {};

TEST_P(ByteBufferShortRead, LogsWrongSize2ReturnsZeroAndStays) {
  const ShortRead c = GetParam();
  _ByteBuffer b(bytes({9, 9, 9, 9, 9, 9, 9}));
  // Leaves exactly the wanted number of bytes before the limit of 7. For 3 available the position
  // becomes 4, and a four-byte read would end at 8.
  b.set_position(7 - c.available);
  zelto_test::LogCapture log;
  // Starts at 1 so that the zero checked below has to come from the read itself. The bytes are all
  // 9, so a value pieced together from the remaining ones would show as well.
  uint32_t got = 1;
  if (c.width == 1) got = b.get_u8();
  if (c.width == 2) got = b.get_u16();
  if (c.width == 4) got = b.get_u32();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(b.position(), 7 - c.available);
  expect_only_line(log, "wrong size 2.");
}

// The last argument turns the name field into the suffix of the test name, so names must be unique
// and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ByteBufferShortRead,
                         ::testing::Values(ShortRead{"u32_of_3", 3, 4}, ShortRead{"u32_of_0", 0, 4},
                                           ShortRead{"u16_of_1", 1, 2}, ShortRead{"u8_of_0", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortWrite {
  const char* name;
  uint32_t room;
  int width;
};

class ByteBufferShortWrite : public ::testing::TestWithParam<ShortWrite> {};

TEST_P(ByteBufferShortWrite, LogsWrongSize1AndWritesNothing) {
  const ShortWrite c = GetParam();
  // The filler 7 occurs in none of the values written, so even a partly done write would change
  // the stored bytes.
  _ByteBuffer b(bytes({7, 7, 7, 7, 7, 7}));
  b.set_position(6 - c.room);
  zelto_test::LogCapture log;
  if (c.width == 1) b.put_u8(0x11);
  if (c.width == 2) b.put_u16(0x1122);
  if (c.width == 4) b.put_u32(0x11223344);
  EXPECT_EQ(b.position(), 6 - c.room);
  EXPECT_EQ(stored(b, 0, 6), bytes({7, 7, 7, 7, 7, 7}));
  expect_only_line(log, "wrong size 1.");
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteBufferShortWrite,
                         ::testing::Values(ShortWrite{"u16_in_1", 1, 2}, ShortWrite{"u32_in_3", 3, 4},
                                           ShortWrite{"u8_in_0", 0, 1}, ShortWrite{"u32_in_0", 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteBufferWrongSize, PutOfMoreBytesThanRoomLogsWrongSize5AndWritesNothing) {
  _ByteBuffer b(4u);
  // Leaves room for 3 of the 4 bytes. Both forms of put below offer four bytes and are refused
  // whole, not cut down to what fits.
  b.put_u8(1);
  {
    // The capture lives only in this block, so the second refused put is counted on its own.
    zelto_test::LogCapture log;
    b.put("abcd", 4);
    expect_only_line(log, "wrong size 5.");
  }
  {
    zelto_test::LogCapture log;
    b.put(std::string("wxyz"));
    expect_only_line(log, "wrong size 5.");
  }
  EXPECT_EQ(b.position(), 1u);
  EXPECT_EQ(stored(b, 0, 4), bytes({1, 0, 0, 0}));
  zelto_test::LogCapture log;
  b.put(std::string("xyz"));  // exactly the room left
  EXPECT_EQ(b.position(), 4u);
  EXPECT_EQ(stored(b, 0, 4), bytes({1, 'x', 'y', 'z'}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(ByteBufferWrongSize, PutMayCopyFromItsOwnStorage) {
  _ByteBuffer b(std::string("abcdef"));
  b.set_position(1);
  // Copies indexes 0 to 3 onto 1 to 4. A plain forward copy would read bytes it had just
  // overwritten and give "aaaaaf", so put has to handle overlap, and the expected result is
  // "aabcdf".
  b.put(b.data(), 4);  // overlapping source and target
  EXPECT_EQ(b.position(), 5u);
  EXPECT_EQ(stored(b, 0, 6), "aabcdf");
}

TEST(ByteBufferWrongSize, PutRespectsLimitNotCapacity) {
  _ByteBuffer b(8u);
  // Three or four bytes would fit the capacity of 8 but not the limit of 2, so both writes below
  // must be refused.
  b.set_limit(2);
  zelto_test::LogCapture log;
  b.put("abc", 3);
  b.put_u32(5);
  EXPECT_EQ(b.position(), 0u);
  EXPECT_EQ(log.count("wrong size 5."), 1u);
  EXPECT_EQ(log.count("wrong size 1."), 1u);
}

TEST(ByteBufferWrongSize, GetStringTooLongLogsWrongSize3ReturnsEmptyAndStays) {
  _ByteBuffer b(std::string("hello"));
  // One byte taken leaves four, so asking for five fails and asking for four takes exactly the
  // rest.
  b.get_u8();
  zelto_test::LogCapture log;
  EXPECT_EQ(b.get_string(5), "");
  EXPECT_EQ(b.position(), 1u);
  expect_only_line(log, "wrong size 3.");
  EXPECT_EQ(b.get_string(4), "ello");
  EXPECT_EQ(b.remaining(), 0u);
  // Zero bytes at the very end is not a short read: it returns empty without a second log line.
  EXPECT_EQ(b.get_string(0), "");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ByteBufferByteOrder, BigEndianReadsMostSignificantFirst) {
  _ByteBuffer b(bytes({0, 0, 0, 0x0A, 0x01, 0x02, 0xFF}));
  EXPECT_EQ(b.get_u32(), 10u);
  EXPECT_EQ(b.get_u16(), 0x0102u);
  EXPECT_EQ(b.get_u8(), 0xFFu);
}

TEST(ByteBufferByteOrder, LittleEndianReadsLeastSignificantFirst) {
  _ByteBuffer b(bytes({0x0A, 0, 0, 0, 0x01, 0x02, 0xFF}));
  b.set_big_endian(false);
  EXPECT_EQ(b.get_u32(), 10u);
  EXPECT_EQ(b.get_u16(), 0x0201u);
  EXPECT_EQ(b.get_u8(), 0xFFu);
}

TEST(ByteBufferByteOrder, WritesFollowTheBufferOrderAndOneByteValuesNeverChange) {
  for (bool big : {true, false}) {
    _ByteBuffer b(7u);
    b.set_big_endian(big);
    b.put_u32(0x01020304);
    b.put_u16(0x0506);
    b.put_u8(0x07);
    // For little endian each multi-byte value is reversed within itself, while the order of the
    // three writes stays: 4 3 2 1, then 6 5, then 7.
    const std::string want = big ? bytes({1, 2, 3, 4, 5, 6, 7}) : bytes({4, 3, 2, 1, 6, 5, 7});
    EXPECT_EQ(stored(b, 0, 7), want) << "big_endian=" << big;
    // The byte order must survive the flip, since the reads below rely on it to give back the
    // values written.
    b.flip();
    EXPECT_EQ(b.get_u32(), 0x01020304u);
    EXPECT_EQ(b.get_u16(), 0x0506u);
    EXPECT_EQ(b.get_u8(), 0x07u);
  }
}

TEST(ByteBufferByteOrder, OrderMayChangeBetweenReads) {
  // The same value lies here in both orders: 0,1 is 1 read big endian, and 1,0 is 1 read little
  // endian. The order is thus applied at the moment of the read.
  _ByteBuffer b(bytes({0, 1, 1, 0}));
  EXPECT_EQ(b.get_u16(), 1u);
  b.set_big_endian(false);
  EXPECT_EQ(b.get_u16(), 1u);
}

TEST(ByteBufferModes, FlipAfterFiveOfEightThenClear) {
  _ByteBuffer b(8u);
  b.put("abcde", 5);
  // The limit moves to the old position, 5, so that only the written bytes can be read, and the
  // mark becomes -1, meaning none. Clear later reopens all 8 bytes and puts the mark at 0 rather
  // than -1.
  b.flip();
  EXPECT_EQ(b.position(), 0u);
  EXPECT_EQ(b.limit(), 5u);
  EXPECT_EQ(b.mark_value(), -1);
  EXPECT_EQ(b.get_rest(), "abcde");
  b.clear();
  EXPECT_EQ(b.position(), 0u);
  EXPECT_EQ(b.limit(), 8u);
  EXPECT_EQ(b.mark_value(), 0);
}

TEST(ByteBufferModes, CompactMovesUnreadBytesToTheFront) {
  _ByteBuffer b(16u);
  b.put("0123456789", 10);
  b.flip();
  b.get_string(3);
  ASSERT_EQ(b.position(), 3u);
  ASSERT_EQ(b.limit(), 10u);
  // Ten bytes written minus three read leaves seven. They move to index 0, the position lands
  // behind them at 7, and the limit opens to the capacity of 16, ready for more writes.
  b.compact();
  EXPECT_EQ(b.position(), 7u);
  EXPECT_EQ(b.limit(), b.capacity());
  EXPECT_EQ(b.mark_value(), -1);
  EXPECT_EQ(stored(b, 0, 7), "3456789");
  b.put("ab", 2);  // filling goes on after the kept bytes
  b.flip();
  EXPECT_EQ(b.get_rest(), "3456789ab");
}

// The two ends of compact. With nothing unread the position is 0 and the whole buffer is free.
// With everything unread the position equals the limit, so there is no room to write until
// something is read.
TEST(ByteBufferModes, CompactOfFullyReadOrUnreadBuffers) {
  _ByteBuffer read_all(std::string("xyz"));
  read_all.get_rest();
  read_all.compact();
  EXPECT_EQ(read_all.position(), 0u);
  EXPECT_EQ(read_all.limit(), 3u);

  _ByteBuffer unread(std::string("xyz"));
  unread.compact();
  EXPECT_EQ(unread.position(), 3u);
  EXPECT_EQ(stored(unread, 0, 3), "xyz");
}

TEST(ByteBufferModes, ResetWithoutMarkSinceFlipChangesNothing) {
  _ByteBuffer b(8u);
  b.put("abcd", 4);
  b.flip();
  b.get_u16();
  // Flip left the mark at -1, so reset has nowhere to go back to and the position stays at 2.
  b.reset();
  EXPECT_EQ(b.position(), 2u);
  EXPECT_EQ(b.mark_value(), -1);
}

TEST(ByteBufferModes, MarkAndResetReturnOnceToTheMarkedPosition) {
  _ByteBuffer b(std::string("abcdef"));
  b.get_u8();
  b.mark();
  EXPECT_EQ(b.mark_value(), 1);
  b.get_u32();
  // Goes back from 5 to 1 and clears the mark, so a second reset without a new mark leaves the
  // position alone.
  b.reset();
  EXPECT_EQ(b.position(), 1u);
  EXPECT_EQ(b.mark_value(), -1);
  b.get_u8();
  b.reset();  // the mark was used up
  EXPECT_EQ(b.position(), 2u);
}

// A mark of 0 is a real mark at the start, unlike the -1 that flip and compact leave. That is why
// reset works here without a call to mark.
TEST(ByteBufferModes, ResetAfterConstructionOrClearGoesBackToZero) {
  _ByteBuffer b(std::string("abc"));
  b.get_u16();
  b.reset();  // constructors leave mark 0
  EXPECT_EQ(b.position(), 0u);
  b.get_u8();
  b.clear();
  b.put_u8(1);
  b.reset();
  EXPECT_EQ(b.position(), 0u);
}

TEST(ByteBufferModes, GetRestTakesEverythingLeft) {
  _ByteBuffer b(std::string("frame-body"));
  b.get_string(6);
  EXPECT_EQ(b.get_rest(), "body");
  EXPECT_EQ(b.position(), b.limit());
  EXPECT_EQ(b.get_rest(), "");
}

TEST(ByteBufferModes, OutOfRangePositionAndLimitAreClampedAndLogged) {
  _ByteBuffer b(std::string("abcdef"));
  zelto_test::LogCapture log;
  // 9 exceeds the capacity of 6 and is cut to 6 with one log line. Limit 4 is valid and silent,
  // then position 5 is cut to the limit with the second line.
  b.set_limit(9);
  EXPECT_EQ(b.limit(), 6u);
  b.set_limit(4);
  b.set_position(5);
  EXPECT_EQ(b.position(), 4u);
  EXPECT_EQ(log.lines().size(), 2u);
  b.set_position(3);
  b.mark();
  // The mark must not lie beyond the position: with the mark at 3 and the position moved to 1, a
  // reset would jump forward over bytes not yet read.
  b.set_position(1);  // a mark beyond the position is dropped
  EXPECT_EQ(b.mark_value(), -1);
  b.set_position(3);
  b.mark();
  b.set_limit(2);  // position follows the limit down
  EXPECT_EQ(b.position(), 2u);
  EXPECT_EQ(b.mark_value(), -1);
}

TEST(InetSocketAddress, FromSockaddrGivesDottedTextAndHostOrderPort) {
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  // The structure holds port and address in network byte order, as htons and inet_pton leave them,
  // and the constructor has to turn the port back.
  sa.sin_port = htons(8181);
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  mynet::InetSocketAddress a(sa);
  EXPECT_EQ(a.ip, "127.0.0.2");
  EXPECT_EQ(a.port, 8181u);
  EXPECT_EQ(a.to_string(), "127.0.0.2:8181");
  EXPECT_EQ(a, mynet::InetSocketAddress("127.0.0.2", 8181));
  EXPECT_NE(a, mynet::InetSocketAddress("127.0.0.2", 80));
  // The largest port, which would turn negative if it passed through a signed 16-bit type.
  sa.sin_port = htons(65535);
  EXPECT_EQ(mynet::InetSocketAddress(sa).port, 65535u);
}

TEST(InetSocketAddress, Ipv6SockaddrGivesItsTextAndBracketsOnlyInToString) {
  struct sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", &sa.sin6_addr);
  // The family field tells which structure lies behind the generic pointer, so it must be set
  // before this call.
  const mynet::InetSocketAddress a =
      mynet::InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa));
  EXPECT_EQ(a.ip, "2001:db8::1");
  EXPECT_EQ(a.port, 443u);
  EXPECT_TRUE(a.is_ipv6());
  EXPECT_EQ(a.to_string(), "[2001:db8::1]:443");
  // A null pointer is accepted and gives the same value as a default-made address.
  EXPECT_EQ(mynet::InetSocketAddress::from_sockaddr(nullptr), mynet::InetSocketAddress());
}

// Every address text the runtime dials or binds: the family it gets, or a refusal.
TEST(SocketAddressText, MakeSockaddrTakesBothFamiliesWithOrWithoutBrackets) {
  struct Row {
    const char* text;
    // Zero can mark a refusal because it is neither AF_INET nor AF_INET6.
    int family;  // 0: refused
    // Text expected when the address is read back. Brackets are gone by then, so "[::1]" returns
    // as "::1". Refused rows do not use it.
    const char* back;
  };
  const Row rows[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"}, {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"::1", AF_INET6, "::1"},            {"[::1]", AF_INET6, "::1"},
      {"::", AF_INET6, "::"},              {"2001:db8::5", AF_INET6, "2001:db8::5"},
      {"[::1", 0, ""},                     {"::1::2", 0, ""},
      {"1.2.3", 0, ""},                    {"", 0, ""},
      {"localhost", 0, ""},                {"[127.0.0.1]", 0, ""},
  };
  for (const Row& r : rows) {
    // Large enough for either family, since the text alone decides which one is filled in.
    struct sockaddr_storage ss;
    const int ret = mynet::make_sockaddr(r.text, 8181, &ss);
    if (r.family == 0) {
      EXPECT_NE(ret, 0) << r.text;
      // After a refusal the structure is not looked at, as only a return of 0 promises a filled
      // one.
      continue;
    }
    ASSERT_EQ(ret, 0) << r.text;
    EXPECT_EQ(ss.ss_family, r.family) << r.text;
    const auto a = mynet::InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    EXPECT_EQ(a.ip, r.back) << r.text;
    EXPECT_EQ(a.port, 8181u) << r.text;
  }
  // Text without brackets comes back unchanged, so callers need not check for them first.
  EXPECT_EQ(mynet::strip_brackets("[::1]"), "::1");
  EXPECT_EQ(mynet::strip_brackets("::1"), "::1");
  EXPECT_TRUE(mynet::is_ipv6_literal("[::1]"));
  EXPECT_FALSE(mynet::is_ipv6_literal("10.0.0.1"));
  EXPECT_FALSE(mynet::is_ipv6_literal("link.example"));
}

}  // namespace
