// The report server's MessagePack reader fed msgpack-c's bytes: every type and width,
// truncations, impossible counts, nesting depth and the first value's length.
#include "msgpack_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "testsupport/mp_test_util.h"

namespace zelto_reportserver {
namespace {

using report_test::bytes;
using Type = MpValue::Type;

// Bytes written by msgpack-c, the independent encoder.
template <typename T>
std::string packed(const T& value) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, value);
  return std::string(buf.data(), buf.size());
}

MpValue read_all(const std::string& data) {
  MpValue v;
  size_t used = 0;
  std::string error;
  EXPECT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &v, &used, &error))
      << error;
  EXPECT_EQ(used, data.size());
  return v;
}

bool fails(const std::string& data) {
  MpValue v;
  size_t used = 0;
  std::string error;
  bool ok = mp_read(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &v, &used, &error);
  if (!ok) {
    EXPECT_FALSE(error.empty());
  }
  return !ok;
}

TEST(MsgpackReader, UnsignedOfEveryWidth) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{255},
                     uint64_t{256}, uint64_t{65535}, uint64_t{65536}, uint64_t{0xFFFFFFFF},
                     uint64_t{0x100000000}, std::numeric_limits<uint64_t>::max()}) {
    MpValue r = read_all(packed(v));
    EXPECT_EQ(r.type, Type::UInt) << v;
    EXPECT_EQ(r.uint, v);
  }
}

TEST(MsgpackReader, SignedOfEveryWidth) {
  for (int64_t v : {int64_t{-1}, int64_t{-32}, int64_t{-33}, int64_t{-128}, int64_t{-129},
                    int64_t{-32768}, int64_t{-32769}, int64_t{-2147483648LL},
                    int64_t{-2147483649LL}, std::numeric_limits<int64_t>::min()}) {
    MpValue r = read_all(packed(v));
    EXPECT_EQ(r.type, Type::Int) << v;
    EXPECT_EQ(r.sint, v);
  }
  // Signed markers holding non-negative values read as unsigned.
  MpValue r = read_all(bytes({0xD0, 0x05}));
  EXPECT_EQ(r.type, Type::UInt);
  EXPECT_EQ(r.uint, 5u);
}

TEST(MsgpackReader, NilBoolAndFloats) {
  EXPECT_EQ(read_all(bytes({0xC0})).type, Type::Nil);
  EXPECT_TRUE(read_all(packed(true)).boolean);
  MpValue f = read_all(packed(false));
  EXPECT_EQ(f.type, Type::Bool);
  EXPECT_FALSE(f.boolean);
  MpValue f32 = read_all(packed(1.5f));
  EXPECT_EQ(f32.type, Type::Float);
  EXPECT_EQ(f32.real, 1.5);
  EXPECT_EQ(read_all(packed(-2.25)).real, -2.25);
}

TEST(MsgpackReader, StringsAndBinaries) {
  for (size_t n : {0u, 1u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
    std::string s(n, 'k');
    if (n > 2) s[1] = '\0';
    MpValue r = read_all(packed(s));
    EXPECT_EQ(r.type, Type::Str) << n;
    EXPECT_EQ(r.bytes, s);
  }
  for (size_t n : {0u, 3u, 300u, 70000u}) {
    std::vector<char> raw(n, '\x9C');
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_bin(static_cast<uint32_t>(n));
    pk.pack_bin_body(raw.data(), static_cast<uint32_t>(n));
    MpValue r = read_all(std::string(buf.data(), buf.size()));
    EXPECT_EQ(r.type, Type::Bin) << n;
    EXPECT_EQ(r.bytes, std::string(raw.begin(), raw.end()));
  }
}

TEST(MsgpackReader, Extensions) {
  for (size_t n : {1u, 2u, 4u, 8u, 16u, 3u, 300u, 70000u}) {
    std::string data(n, 'e');
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_ext(n, -7);
    pk.pack_ext_body(data.data(), static_cast<uint32_t>(n));
    MpValue r = read_all(std::string(buf.data(), buf.size()));
    EXPECT_EQ(r.type, Type::Ext) << n;
    EXPECT_EQ(r.ext_type, -7);
    EXPECT_EQ(r.bytes, data);
  }
}

TEST(MsgpackReader, ArraysAndMapsOfEverySize) {
  for (size_t n : {0u, 15u, 16u, 65535u, 65536u}) {
    std::vector<uint32_t> arr(n, 3);
    MpValue r = read_all(packed(arr));
    ASSERT_EQ(r.type, Type::Array);
    EXPECT_EQ(r.items.size(), n);
  }
  for (size_t n : {0u, 15u, 16u, 65536u}) {
    std::map<std::string, uint32_t> m;
    for (size_t i = 0; i < n; ++i) m["k" + std::to_string(i)] = static_cast<uint32_t>(i);
    MpValue r = read_all(packed(m));
    ASSERT_EQ(r.type, Type::Map);
    ASSERT_EQ(r.pairs.size(), n);
    if (n > 0) {
      ASSERT_NE(r.get("k0"), nullptr);
      EXPECT_EQ(r.get("k" + std::to_string(n - 1))->uint, n - 1);
    }
    EXPECT_EQ(r.get("absent"), nullptr);
  }
}

TEST(MsgpackReader, NestedValuesKeepTheirOrder) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(2);
  pk.pack(std::string("zz"));
  pk.pack_array(2);
  pk.pack(1);
  pk.pack_nil();
  pk.pack(7);  // a non-string key
  pk.pack(std::string("x"));
  MpValue r = read_all(std::string(buf.data(), buf.size()));
  ASSERT_EQ(r.pairs.size(), 2u);
  EXPECT_EQ(r.pairs[0].first.bytes, "zz");
  EXPECT_EQ(r.pairs[0].second.items[1].type, Type::Nil);
  EXPECT_EQ(r.pairs[1].first.uint, 7u);
  EXPECT_EQ(r.get("zz"), &r.pairs[0].second);
}

TEST(MsgpackReader, EveryTruncationFailsCleanly) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(5);
  pk.pack(std::string(40, 's'));
  pk.pack(uint64_t{1} << 40);
  pk.pack(-70000);
  pk.pack(3.5);
  pk.pack_map(1);
  pk.pack(std::string("k"));
  pk.pack_ext(5, 1);
  pk.pack_ext_body("abcde", 5);
  std::string whole(buf.data(), buf.size());
  read_all(whole);
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_TRUE(fails(whole.substr(0, n))) << n;
}

TEST(MsgpackReader, ImpossibleCountsFailWithoutReadingOn) {
  const std::string cases[] = {
      bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}),  // array32
      bytes({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}),  // map32
      bytes({0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),         // str32
      bytes({0xC6, 0x00, 0x00, 0x10, 0x00, 'a'}),         // bin32
      bytes({0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),        // ext32
      bytes({0x82, 0xA1, 'a', 0x01}),                     // fixmap short by a pair
      bytes({0xC1}),                                      // reserved marker
      bytes({}),
  };
  for (const auto& c : cases) EXPECT_TRUE(fails(c)) << report_test::hex(c);
}

TEST(MsgpackReader, NestingDepthIsBounded) {
  auto nested = [](int levels) {
    std::string s(static_cast<size_t>(levels), '\x91');
    return s + bytes({0xC0});
  };
  MpValue ok = read_all(nested(kMaxDepth));
  EXPECT_EQ(ok.type, Type::Array);
  EXPECT_TRUE(fails(nested(kMaxDepth + 1)));
  EXPECT_TRUE(fails(nested(100000)));
}

TEST(MsgpackReader, ReportsTheBytesOfTheFirstValueOnly) {
  std::string two = packed(300) + packed(std::string("tail"));
  MpValue v;
  size_t used = 0;
  ASSERT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(two.data()), two.size(), &v, &used, nullptr));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(v.uint, 300u);
}

}  // namespace
}  // namespace zelto_reportserver
