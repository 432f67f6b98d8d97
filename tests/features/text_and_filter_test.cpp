// The DTMF JSON text and the bounded duplicate filter, on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_check.h"
#include "session/dtmf_text.h"
#include "session/im_dup_filter.h"
#include "session/recent_map.h"

using zelto::session::dtmf_escape_json;
using zelto::session::dtmf_json_text;
using zelto::session::ImDupFilter;
using zelto::session::RecentMap;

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

TEST(DtmfText, IllFormedUtf8BecomesOneReplacementPerBrokenPart) {
  struct Case {
    std::string in;
    std::string escaped;
  };
  const Case cases[] = {
      {"\xff", "\\ufffd"},
      {"\x80", "\\ufffd"},                            // a stray continuation byte
      {"1\xc3", "1\\ufffd"},                          // cut off at the end
      {"\xc3(", "\\ufffd("},
      {"\xe2\x82" "A", "\\ufffdA"},                   // one for the whole broken part
      {"\xc0\xaf", "\\ufffd\\ufffd"},                // overlong "/"
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},    // overlong in three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},    // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"5\xf0\x9f\x98" "#", "5\\ufffd#"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(dtmf_escape_json(tc.in), tc.escaped);
    JsonValue doc;
    const std::string text = dtmf_json_text(tc.in);
    ASSERT_TRUE(parse_json(text, &doc)) << text;
    // The reader decodes \ufffd to its UTF-8 form.
    std::string decoded = tc.escaped;
    for (size_t at; (at = decoded.find("\\ufffd")) != std::string::npos;)
      decoded.replace(at, 6, "\xef\xbf\xbd");
    EXPECT_EQ(doc.member("message")->member("data")->text, decoded);
  }
}

TEST(DtmfText, WellFormedUtf8PassesThrough) {
  for (const std::string text :
       {"caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
        "\xed\x9f\xbf", "\xee\x80\x80", "\xc2\x80"}) {
    EXPECT_EQ(dtmf_escape_json(text), text);
    expect_dtmf_shape(text);
  }
}

// The reader the DTMF tests rely on must itself refuse what is not JSON.
TEST(JsonCheck, RefusesIllFormedUtf8AndLoneSurrogates) {
  for (const std::string bad :
       {"\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\nb\"", "{\"a\":1,}"})
    EXPECT_FALSE(parse_json(bad, nullptr)) << bad;
  JsonValue v;
  ASSERT_TRUE(parse_json("\"\\u00e9\\u20ac\\ud83d\\ude00\xc3\xa9\"", &v));
  EXPECT_EQ(v.text, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9");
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

TEST(ImDupFilter, LongIdsAreBoundedByTheirBytes) {
  ImDupFilter f;
  ASSERT_EQ(f.max_bytes(), 16u << 20);
  // Ids of 60000 bytes: a peer could otherwise make 65536 of them hold 3.9 GB.
  const size_t n = (16u << 20) / 60000;  // 279 fit
  for (size_t i = 0; i < n + 50; ++i) {
    std::string id(60000, 'x');
    id.replace(0, std::to_string(i).size(), std::to_string(i));
    ASSERT_FALSE(f.seen_before(id));
    ASSERT_LE(f.bytes(), 16u << 20);
  }
  EXPECT_EQ(f.size(), n);
  EXPECT_EQ(f.bytes(), n * 60000);
  EXPECT_FALSE(f.seen_before("short"));  // short ids push long ones out, not the other way
  EXPECT_EQ(f.count("short"), 1u);
}

TEST(ImDupFilter, ZeroCapacityIsTakenAsOne) {
  ImDupFilter f(0);
  EXPECT_EQ(f.capacity(), 1u);
  EXPECT_FALSE(f.seen_before("x"));
  EXPECT_TRUE(f.seen_before("x"));
  EXPECT_FALSE(f.seen_before("y"));
  EXPECT_FALSE(f.seen_before("x"));
}

TEST(RecentMap, ForgetsTheKeyPutLongestAgoBeyondItsCount) {
  RecentMap<uint32_t, int> m(3);
  std::vector<uint32_t> forgotten;
  auto note = [&](uint32_t k) { forgotten.push_back(k); };
  m.put(1, 10, note);
  m.put(2, 20, note);
  m.put(3, 30, note);
  m.put(1, 11, note);  // putting again makes 1 the youngest
  EXPECT_EQ(*m.find(1), 11);
  m.put(4, 40, note);  // 2 is now the oldest
  EXPECT_EQ(forgotten, (std::vector<uint32_t>{2}));
  EXPECT_EQ(m.find(2), nullptr);
  m.find(3);  // looking does not make 3 younger
  m.put(5, 50, note);
  EXPECT_EQ(forgotten, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.bytes(), 3 * sizeof(uint32_t));
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.bytes(), 0u);
  EXPECT_EQ(m.find(5), nullptr);
}

// put_new leaves a held key as it is, value and age; a new key is put as by put.
TEST(RecentMap, PutNewLeavesAHeldKeyAlone) {
  RecentMap<std::string, int> m(2);
  auto put = m.put_new("a", 1);
  EXPECT_TRUE(put.second);
  EXPECT_EQ(put.first, m.find("a"));
  m.put("b", 2);
  auto held = m.put_new("a", 9);
  EXPECT_FALSE(held.second);
  EXPECT_EQ(*held.first, 1);
  EXPECT_TRUE(m.put_new("c", 3).second);  // "a" is still the oldest and goes
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("b"), 2);
  EXPECT_EQ(m.bytes(), 2u);
}

TEST(RecentMap, KeepsItsKeyBytesWithinTheBudgetButAlwaysTheNewestKey) {
  RecentMap<std::string, int> m(100, 10);
  m.put("aaaa", 1);
  m.put("bbbb", 2);
  EXPECT_EQ(m.bytes(), 8u);
  m.put("cc", 3);  // exactly 10
  EXPECT_EQ(m.size(), 3u);
  m.put("d", 4);  // 11: "aaaa" goes
  EXPECT_EQ(m.find("aaaa"), nullptr);
  EXPECT_EQ(m.bytes(), 7u);
  m.put("bbbb", 5);  // replacing does not count the key twice
  EXPECT_EQ(m.bytes(), 7u);
  m.put(std::string(25, 'z'), 6);  // larger than the budget: held alone
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.bytes(), 25u);
  EXPECT_EQ(*m.find(std::string(25, 'z')), 6);
  RecentMap<std::string, int> zero(0);
  EXPECT_EQ(zero.max_entries(), 1u);
}

}  // namespace
