// JSON output of zelto-cli: escaping of byte strings and object layout.
#include <gtest/gtest.h>

#include <string>

#include "json_writer.h"

using zelto_cli::json_quote;
using zelto_cli::JsonObject;

namespace {

// bytes is the raw input and json the exact text expected, quotes included.
struct Row {
  const char* name;
  std::string bytes;
  std::string json;
};

class JsonQuote : public ::testing::TestWithParam<Row> {};

TEST_P(JsonQuote, Escapes) { EXPECT_EQ(json_quote(GetParam().bytes), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Bytes, JsonQuote,
    ::testing::Values(
        Row{"empty", "", R"("")"},
        Row{"plain", "general", R"("general")"},
        Row{"quoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        Row{"namedControls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        Row{"otherControls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        Row{"delPassesThrough", "\x7f", "\"\x7f\""},
        Row{"slashNotEscaped", "a/b", R"("a/b")"},
        Row{"validTwoByte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        Row{"validThreeByte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
        Row{"validFourByte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        Row{"loneContinuation", "a\x80z", R"("a\u0080z")"},
        Row{"invalidLead", "\xff\xfe", R"("\u00ff\u00fe")"},
        Row{"overlongTwoByte", "\xc0\xaf", R"("\u00c0\u00af")"},
        Row{"overlongThreeByte", "\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},
        Row{"surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
        Row{"aboveUnicode", "\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
        Row{"truncatedAtEnd", "ok\xe2\x82", R"("ok\u00e2\u0082")"},
        // The lead byte is bad; what follows is judged on its own.
        Row{"resyncAfterBadByte", "\xe2(\xc3\xa9", "\"\\u00e2(\xc3\xa9\""},
        Row{"escapesLowercaseHex", "\xab", R"("\u00ab")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonObject, MembersInOrder) {
  EXPECT_EQ(JsonObject().add("cb", "onLoginSuccess").add("uid", 1001u).add("fd", 0u).str(),
            R"({"cb":"onLoginSuccess","uid":1001,"fd":0})");
  EXPECT_EQ(JsonObject().str(), "{}");
  // The largest uint32_t shows that numbers are written unsigned; a signed conversion would print
  // -1.
  EXPECT_EQ(JsonObject().add("n", 4294967295u).str(), R"({"n":4294967295})");
}

// Strings inside an array are escaped like single values, and an empty list is written as []
// instead of being left out.
TEST(JsonObject, Arrays) {
  EXPECT_EQ(JsonObject()
                .add("accounts", std::vector<std::string>{"alice", "b\"ob"})
                .add("uids", std::vector<uint32_t>{1, 2})
                .str(),
            R"({"accounts":["alice","b\"ob"],"uids":[1,2]})");
  EXPECT_EQ(JsonObject()
                .add("accounts", std::vector<std::string>{})
                .add("uids", std::vector<uint32_t>{})
                .str(),
            R"({"accounts":[],"uids":[]})");
}

}  // namespace
