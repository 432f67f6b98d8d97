// The DTMF JSON text and the bounded duplicate filter, on their own.
#include <gtest/gtest.h>

#include <string>

#include "features/json_check.h"
#include "session/dtmf_text.h"
#include "session/im_dup_filter.h"

namespace {

using zelto_test::JsonValue;
using zelto_test::parse_json;

const char kPrefix[] = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"";
const char kSuffix[] = "\"}}";

// The text must be valid JSON with exactly one member "message" holding
// exactly "cmd" = "DTMF" and "data" = the digits as given.
void expect_dtmf_shape(const std::string& digits) {
  const std::string text = dtmf_json_text(digits);
  JsonValue doc;
  ASSERT_TRUE(parse_json(text, &doc)) << text;
  ASSERT_EQ(doc.kind, JsonValue::kObject);
  ASSERT_EQ(doc.members.size(), 1u) << text;
  const JsonValue* message = doc.member("message");
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->kind, JsonValue::kObject);
  ASSERT_EQ(message->members.size(), 2u) << text;
  EXPECT_EQ(message->members[0].first, "cmd");
  EXPECT_EQ(message->members[0].second.text, "DTMF");
  EXPECT_EQ(message->members[1].first, "data");
  EXPECT_EQ(message->members[1].second.kind, JsonValue::kString);
  EXPECT_EQ(message->members[1].second.text, digits);
}

TEST(DtmfText, DigitsStarAndHashSitBetweenPrefixAndSuffixUnchanged) {
  for (const std::string digits : {"123", "", "0123456789*#", "#", "*9"}) {
    EXPECT_EQ(dtmf_json_text(digits), kPrefix + digits + kSuffix);
    expect_dtmf_shape(digits);
  }
}

TEST(DtmfText, HostileTextStaysOneStringValue) {
  const std::string cases[] = {
      "1\"}, \"cmd\":\"EVIL\", \"x\":{\"y\":\"",  // tries to add members
      "\\",                                     // a lone backslash would eat the quote
      "\"",
      "a\\\"b",
      std::string("\x01\x1f\n\r\t\b\f", 7),
      std::string("1\0" "2", 3),                // a NUL byte
      "caf\xc3\xa9",                            // UTF-8 passes through
  };
  for (const auto& digits : cases) expect_dtmf_shape(digits);
}

TEST(DtmfText, EscapesAreTheShortestJsonForms) {
  EXPECT_EQ(dtmf_escape_json("\"\\"), "\\\"\\\\");
  EXPECT_EQ(dtmf_escape_json("\n\t\r\b\f"), "\\n\\t\\r\\b\\f");
  EXPECT_EQ(dtmf_escape_json(std::string("\x00\x1f", 2)), "\\u0000\\u001f");
  EXPECT_EQ(dtmf_escape_json("/<>'\x7f"), "/<>'\x7f");
}

TEST(ImDupFilter, RemembersIdsWithTheirCounts) {
  ImDupFilter f(8);
  EXPECT_FALSE(f.seen_before("a"));
  EXPECT_TRUE(f.seen_before("a"));
  EXPECT_TRUE(f.seen_before("a"));
  EXPECT_EQ(f.count("a"), 3u);
  EXPECT_FALSE(f.seen_before(""));  // the empty id is an id like any other
  EXPECT_TRUE(f.seen_before(""));
  EXPECT_EQ(f.count("b"), 0u);
  EXPECT_EQ(f.size(), 2u);
}

TEST(ImDupFilter, ForgetsTheOldestFirstAndNeverGrowsPastItsCapacity) {
  ImDupFilter f(3);
  for (const char* id : {"1", "2", "3"}) EXPECT_FALSE(f.seen_before(id));
  EXPECT_TRUE(f.seen_before("1"));  // a repeat does not make an id younger
  EXPECT_FALSE(f.seen_before("4"));  // "1", seen first, goes
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.count("1"), 0u);
  EXPECT_TRUE(f.seen_before("2"));
  EXPECT_FALSE(f.seen_before("1"));  // forgotten, so new again; "2" goes
  EXPECT_EQ(f.count("2"), 0u);
  EXPECT_TRUE(f.seen_before("3"));
  EXPECT_TRUE(f.seen_before("4"));
  EXPECT_EQ(f.size(), 3u);
}

TEST(ImDupFilter, DefaultCapacityHoldsTheLatest65536Ids) {
  ImDupFilter f;
  ASSERT_EQ(f.capacity(), 65536u);
  for (uint32_t i = 0; i < 65536 + 100; ++i) ASSERT_FALSE(f.seen_before(std::to_string(i)));
  EXPECT_EQ(f.size(), 65536u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(f.count(std::to_string(i)), 0u) << i;
  EXPECT_TRUE(f.seen_before("100"));
  EXPECT_TRUE(f.seen_before(std::to_string(65536 + 99)));
}

TEST(ImDupFilter, ZeroCapacityIsTakenAsOne) {
  ImDupFilter f(0);
  EXPECT_EQ(f.capacity(), 1u);
  EXPECT_FALSE(f.seen_before("x"));
  EXPECT_TRUE(f.seen_before("x"));
  EXPECT_FALSE(f.seen_before("y"));
  EXPECT_FALSE(f.seen_before("x"));
}

}  // namespace
