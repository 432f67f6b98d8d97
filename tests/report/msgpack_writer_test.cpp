// The MessagePack writer checked by msgpack-c: smallest forms of integers, strings and
// headers, raw string bytes, and every write failure with its code.
#include "report/msgpack_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "testsupport/mp_test_util.h"

namespace zelto_report {
namespace {

using report_test::bytes;
using report_test::decode_all;
using report_test::hex;

// The context points at the data member of the same object, so a copied or moved Out would go on
// writing into the string of the old one. Build it in place and pass &out.ctx.
struct Out {
  std::string data;
  MpContext ctx;
  Out() { mp_init(&ctx, &data, nullptr, mp_string_writer); }
};

struct UintCase {
  uint64_t value;
  std::string encoded;
};

class UintEncoding : public ::testing::TestWithParam<UintCase> {};

TEST_P(UintEncoding, SmallestFormAndDecodesBack) {
  const UintCase& c = GetParam();
  Out out;
  ASSERT_TRUE(mp_write_uint(&out.ctx, c.value));
  EXPECT_EQ(hex(out.data), hex(c.encoded));
  EXPECT_EQ(out.ctx.error, kMpNoError);
  auto oh = decode_all(out.data);
  // msgpack-c gives one type to unsigned integers of all widths, so only the byte comparison above
  // proves that the smallest form was chosen.
  ASSERT_EQ(oh.get().type, msgpack::type::POSITIVE_INTEGER);
  EXPECT_EQ(oh.get().as<uint64_t>(), c.value);
}

// Values are stored high byte first: 256 becomes CD 01 00. 0x12345678 has four different bytes and
// so would expose a wrong byte order, which 0xFFFFFFFF cannot do.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, UintEncoding,
    ::testing::Values(UintCase{0, bytes({0x00})}, UintCase{1, bytes({0x01})},
                      UintCase{127, bytes({0x7F})}, UintCase{128, bytes({0xCC, 0x80})},
                      UintCase{255, bytes({0xCC, 0xFF})}, UintCase{256, bytes({0xCD, 0x01, 0x00})},
                      UintCase{65535, bytes({0xCD, 0xFF, 0xFF})},
                      UintCase{65536, bytes({0xCE, 0x00, 0x01, 0x00, 0x00})},
                      UintCase{0x12345678, bytes({0xCE, 0x12, 0x34, 0x56, 0x78})},
                      UintCase{0xFFFFFFFFull, bytes({0xCE, 0xFF, 0xFF, 0xFF, 0xFF})},
                      UintCase{0x100000000ull,
                               bytes({0xCF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
                      UintCase{std::numeric_limits<uint64_t>::max(),
                               bytes({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}));

struct StrCase {
  uint32_t length;
  // Holds the marker together with the length bytes, if there are any: for 256 that is DA 01 00.
  std::string prefix;
};

class StrEncoding : public ::testing::TestWithParam<StrCase> {};

TEST_P(StrEncoding, PrefixThenRawBytes) {
  const StrCase& c = GetParam();
  std::string text;
  // The cast keeps the low eight bits, so longer texts hold bytes above 0x7F and also NUL: at i =
  // 73 the sum is 512, which becomes 0.
  for (uint32_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>(i * 7 + 1));
  Out out;
  ASSERT_TRUE(mp_write_str(&out.ctx, text.data(), c.length));
  // This has to be a fatal check, because substr throws when its start lies past the end of the
  // data.
  ASSERT_EQ(out.data.size(), c.prefix.size() + c.length);
  EXPECT_EQ(hex(out.data.substr(0, c.prefix.size())), hex(c.prefix));
  EXPECT_EQ(out.data.substr(c.prefix.size()), text);
  auto oh = decode_all(out.data);
  ASSERT_EQ(oh.get().type, msgpack::type::STR);
  EXPECT_EQ(oh.get().as<std::string>(), text);
}

// Up to 31 the length sits inside the marker: 0xA0 + 31 = 0xBF. From 32 on it follows as one, two
// or four bytes.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, StrEncoding,
    ::testing::Values(StrCase{0, bytes({0xA0})}, StrCase{1, bytes({0xA1})},
                      StrCase{31, bytes({0xBF})}, StrCase{32, bytes({0xD9, 0x20})},
                      StrCase{255, bytes({0xD9, 0xFF})}, StrCase{256, bytes({0xDA, 0x01, 0x00})},
                      StrCase{65535, bytes({0xDA, 0xFF, 0xFF})},
                      StrCase{65536, bytes({0xDB, 0x00, 0x01, 0x00, 0x00})}));

TEST(MsgpackWriter, StringBytesAreNotConverted) {
  const std::string raw = bytes({0x00, 0xFF, 0xC3, 0x80, 'a', 0x7F, 0xE4, 0xB8});
  Out out;
  ASSERT_TRUE(mp_write_str(&out.ctx, raw.data(), static_cast<uint32_t>(raw.size())));
  // Eight bytes fit the short form, so the marker is 0xA0 + 8 = 0xA8. The input is not valid
  // UTF-8, and any conversion or cut at the leading NUL would change the result.
  EXPECT_EQ(out.data, bytes({0xA8}) + raw);
}

struct HeaderCase {
  const char* kind;
  uint32_t count;
  std::string encoded;
};

class HeaderEncoding : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderEncoding, SmallestForm) {
  const HeaderCase& c = GetParam();
  Out out;
  bool map = std::string(c.kind) == "map";
  // Only the header is written and no elements follow. For counts above zero the output is not a
  // complete value, which is why this test compares bytes and does not decode.
  ASSERT_TRUE(map ? mp_write_map(&out.ctx, c.count) : mp_write_array(&out.ctx, c.count));
  EXPECT_EQ(hex(out.data), hex(c.encoded));
}

// Maps and arrays have no form with a one-byte count, so 16 goes straight from 0x8F or 0x9F to a
// marker with two count bytes.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, HeaderEncoding,
    ::testing::Values(HeaderCase{"map", 0, bytes({0x80})}, HeaderCase{"map", 15, bytes({0x8F})},
                      HeaderCase{"map", 16, bytes({0xDE, 0x00, 0x10})},
                      HeaderCase{"map", 65535, bytes({0xDE, 0xFF, 0xFF})},
                      HeaderCase{"map", 65536, bytes({0xDF, 0x00, 0x01, 0x00, 0x00})},
                      HeaderCase{"array", 0, bytes({0x90})},
                      HeaderCase{"array", 15, bytes({0x9F})},
                      HeaderCase{"array", 16, bytes({0xDC, 0x00, 0x10})},
                      HeaderCase{"array", 65535, bytes({0xDC, 0xFF, 0xFF})},
                      HeaderCase{"array", 65536, bytes({0xDD, 0x00, 0x01, 0x00, 0x00})}));

TEST(MsgpackWriter, BooleansAndNestedValuesDecode) {
  Out out;
  // The header promises three elements, and the calls below must supply them. The map counts as
  // the third, and its key and value belong to the map, not to the array.
  ASSERT_TRUE(mp_write_array(&out.ctx, 3));
  ASSERT_TRUE(mp_write_bool(&out.ctx, true));
  ASSERT_TRUE(mp_write_bool(&out.ctx, false));
  ASSERT_TRUE(mp_write_map(&out.ctx, 1));
  ASSERT_TRUE(mp_write_str(&out.ctx, "k", 1));
  ASSERT_TRUE(mp_write_uint(&out.ctx, 300));
  EXPECT_EQ(hex(out.data), hex(bytes({0x93, 0xC3, 0xC2, 0x81, 0xA1, 'k', 0xCD, 0x01, 0x2C})));
  auto oh = decode_all(out.data);
  const msgpack::object& o = oh.get();
  ASSERT_EQ(o.type, msgpack::type::ARRAY);
  ASSERT_EQ(o.via.array.size, 3u);
  EXPECT_TRUE(o.via.array.ptr[0].as<bool>());
  EXPECT_FALSE(o.via.array.ptr[1].as<bool>());
  const msgpack::object* v = report_test::map_find(o.via.array.ptr[2], "k");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as<uint32_t>(), 300u);
}

TEST(MsgpackWriter, ErrorTexts) {
  // The position in the table is the error code, so the order must follow the numeric codes from 0
  // to 16.
  const char* expected[] = {
      "No Error",
      "Specified string data length is too long (> 0xFFFFFFFF)",
      "Specified binary data length is too long (> 0xFFFFFFFF)",
      "Specified array length is too long (> 0xFFFFFFFF)",
      "Specified map length is too long (> 0xFFFFFFFF)",
      "Input value is too large",
      "Error writing fixed value",
      "Error reading type marker",
      "Error writing type marker",
      "Error reading packed data",
      "Error writing packed data",
      "Error reading ext type",
      "Error writing ext type",
      "Invalid type",
      "Error reading size",
      "Error writing size",
      "Max Error",
  };
  for (uint8_t code = 0; code <= 16; ++code)
    EXPECT_STREQ(mp_error_text(code), expected[code]) << "code " << int(code);
  // A code beyond the table gets the text of the last entry.
  EXPECT_STREQ(mp_error_text(200), "Max Error");
}

// A target that takes whole writes until its budget of bytes runs out.
struct Budget {
  size_t left;
  size_t calls = 0;
  // Static, so that it fits the plain function pointer of mp_init; target is the Budget given
  // there. A refused write counts as a call but leaves the budget as it was.
  static size_t write(void* target, const void*, size_t count) {
    auto* b = static_cast<Budget*>(target);
    ++b->calls;
    if (count > b->left) return 0;
    b->left -= count;
    return count;
  }
};

struct FailCase {
  // Becomes part of the generated test name, so it must be unique in the list and hold only
  // letters and digits.
  const char* name;
  std::function<bool(MpContext*)> op;
  // Chooses the write that fails. A string of 40 bytes is sent as marker, length byte and data, so
  // budgets of 0, 1 and 2 stop it at the first, second and third.
  size_t budget;
  uint8_t code;
};

class WriteFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(WriteFailure, ReturnsFalseWithCode) {
  const FailCase& c = GetParam();
  Budget budget{c.budget};
  MpContext ctx;
  mp_init(&ctx, &budget, nullptr, &Budget::write);
  EXPECT_FALSE(c.op(&ctx));
  // The casts make gtest print numbers; a uint8_t would be printed as a character.
  EXPECT_EQ(int(ctx.error), int(c.code)) << mp_error_text(ctx.error);
}

// The lambdas below capture nothing and read these strings when a test runs, so they must exist
// for the whole program.
const std::string kShort = "abc";
const std::string kLong(40, 'x');

// In the cases ending in TooLarge the budget of 100 would accept the write, so the refusal must
// come from the range check: 128, 32 and 16 are each one above the limit of their form. Where the
// expected code is kMpNoError, only the false result reports the failure, so a caller must not
// rely on the error code alone.
INSTANTIATE_TEST_SUITE_P(
    Codes, WriteFailure,
    ::testing::Values(
        FailCase{"pfix", [](MpContext* w) { return mp_write_uint(w, 5); }, 0, kMpFixedValueWriting},
        FailCase{"u8Marker", [](MpContext* w) { return mp_write_uint(w, 200); }, 0,
                 kMpTypeMarkerWriting},
        // The value bytes of an integer fail without a code of their own.
        FailCase{"u8Value", [](MpContext* w) { return mp_write_uint(w, 200); }, 1, kMpNoError},
        FailCase{"u32Value", [](MpContext* w) { return mp_write_uint(w, 70000); }, 1, kMpNoError},
        FailCase{"fixstrMarker",
                 [](MpContext* w) { return mp_write_str(w, kShort.data(), 3); }, 0,
                 kMpFixedValueWriting},
        FailCase{"fixstrData", [](MpContext* w) { return mp_write_str(w, kShort.data(), 3); },
                 1, kMpDataWriting},
        FailCase{"str8Marker", [](MpContext* w) { return mp_write_str(w, kLong.data(), 40); },
                 0, kMpTypeMarkerWriting},
        FailCase{"str8Length", [](MpContext* w) { return mp_write_str(w, kLong.data(), 40); },
                 1, kMpLengthWriting},
        FailCase{"str8Data", [](MpContext* w) { return mp_write_str(w, kLong.data(), 40); },
                 2, kMpDataWriting},
        FailCase{"fixmap", [](MpContext* w) { return mp_write_map(w, 3); }, 0,
                 kMpFixedValueWriting},
        FailCase{"map16Marker", [](MpContext* w) { return mp_write_map(w, 20); }, 0,
                 kMpTypeMarkerWriting},
        FailCase{"map16Length", [](MpContext* w) { return mp_write_map(w, 20); }, 1,
                 kMpLengthWriting},
        FailCase{"fixarray", [](MpContext* w) { return mp_write_array(w, 3); }, 0,
                 kMpFixedValueWriting},
        FailCase{"array32Length", [](MpContext* w) { return mp_write_array(w, 70000); }, 1,
                 kMpLengthWriting},
        FailCase{"bool", [](MpContext* w) { return mp_write_bool(w, true); }, 0,
                 kMpTypeMarkerWriting},
        FailCase{"pfixTooLarge", [](MpContext* w) { return mp_write_pfix(w, 128); }, 100,
                 kMpInputValueTooLarge},
        FailCase{"fixstrTooLarge", [](MpContext* w) { return mp_write_fixstr_marker(w, 32); },
                 100, kMpInputValueTooLarge},
        FailCase{"fixmapTooLarge", [](MpContext* w) { return mp_write_fixmap(w, 16); }, 100,
                 kMpInputValueTooLarge},
        FailCase{"fixarrayTooLarge", [](MpContext* w) { return mp_write_fixarray(w, 16); }, 100,
                 kMpInputValueTooLarge}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(MsgpackWriter, FixFormOutOfRangeWritesNothing) {
  Budget budget{100};
  MpContext ctx;
  mp_init(&ctx, &budget, nullptr, &Budget::write);
  EXPECT_FALSE(mp_write_pfix(&ctx, 200));
  // No call at all shows that the range is checked before the marker is written.
  EXPECT_EQ(budget.calls, 0u);
}

TEST(MsgpackWriter, PartialTakeIsAFailure) {
  MpContext ctx;
  struct Half {
    static size_t write(void*, const void*, size_t count) { return count / 2; }
  };
  // The target can be null because Half::write does not look at it.
  mp_init(&ctx, nullptr, nullptr, &Half::write);
  EXPECT_FALSE(mp_write_uint(&ctx, 1000));  // marker (1 byte) comes back as 0
  EXPECT_EQ(ctx.error, kMpTypeMarkerWriting);
}

TEST(MsgpackWriter, NoWriterFunctionFails) {
  MpContext ctx;
  // With no function set, the writer must report a refused marker and not call through the null
  // pointer.
  mp_init(&ctx, nullptr, nullptr, nullptr);
  EXPECT_FALSE(mp_write_bool(&ctx, false));
  EXPECT_EQ(ctx.error, kMpTypeMarkerWriting);
}

TEST(MsgpackWriter, InitClearsAnEarlierError) {
  MpContext ctx;
  mp_init(&ctx, nullptr, nullptr, nullptr);
  // Fails on purpose, so that the second mp_init has an error code to clear.
  mp_write_bool(&ctx, true);
  std::string out;
  mp_init(&ctx, &out, nullptr, mp_string_writer);
  EXPECT_EQ(ctx.error, kMpNoError);
  EXPECT_EQ(ctx.read, nullptr);
  EXPECT_EQ(ctx.target, &out);
}

TEST(MsgpackWriter, EmptyStringWritesOnlyTheMarker) {
  // One byte pays for the marker 0xA0 alone. The single call shows that no zero-length data write
  // follows, and the data pointer may be null when the length is 0.
  Budget budget{1};
  MpContext ctx;
  mp_init(&ctx, &budget, nullptr, &Budget::write);
  EXPECT_TRUE(mp_write_str(&ctx, nullptr, 0));
  EXPECT_EQ(budget.calls, 1u);
}

}  // namespace
}  // namespace zelto_report
