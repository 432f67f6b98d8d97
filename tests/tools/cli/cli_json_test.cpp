// JSON output of zelto-cli: escaping of byte strings and object layout.
#include <gtest/gtest.h>

#include <string>

#include "json_writer.h"
#include "stats_json.h"

using zelto_cli::json_quote;
using zelto_cli::JsonObject;

namespace {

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
  EXPECT_EQ(JsonObject().add("n", 4294967295u).str(), R"({"n":4294967295})");
}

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

// Every field gets its own value, so a member printed from the wrong field,
// or under the wrong kind, shows; 64-bit values are not cut to 32 bits.
TEST(StatsJson, EveryFieldByNameKindsAsObjects) {
  zeltosdk_stats s{};
  s.size = sizeof(s);
  s.state = ZELTOSDK_STATE_LOGGED_IN;
  s.channels_joined = 2;
  for (int k = 0; k < ZELTOSDK_KINDS; ++k) {
    s.msgs_out[k] = 10 + k;
    s.bytes_out[k] = 20 + k;
    s.msgs_in[k] = 30 + k;
    s.bytes_in[k] = 40 + k;
  }
  uint64_t* const tail[] = {
      &s.frames_out, &s.frames_in, &s.logins, &s.reconnections, &s.login_failures,
      &s.ping_rtt_last_us, &s.ping_rtt_mean_us, &s.ping_rtt_max_us, &s.pings_answered,
      &s.send_bytes_held, &s.sends_refused_bound, &s.sends_refused_too_long,
      &s.sends_failed_no_link, &s.sends_failed_session_ended, &s.sends_failed_stopped,
      &s.sends_failed_too_long, &s.duplicates_dropped, &s.report_events_queued,
      &s.report_events_sent, &s.report_events_dropped};
  uint64_t v = 100;
  for (uint64_t* f : tail) *f = v++;
  s.report_events_dropped = 5000000000ull;
  EXPECT_EQ(
      zelto_cli::stats_json(s),
      R"({"cli":"stats","state":"logged_in","channels_joined":2,)"
      R"("msgs_out":{"app":10,"instant":11,"channel":12,"push":13,"chat":14,"dtmf":15},)"
      R"("bytes_out":{"app":20,"instant":21,"channel":22,"push":23,"chat":24,"dtmf":25},)"
      R"("msgs_in":{"app":30,"instant":31,"channel":32,"push":33,"chat":34,"dtmf":35},)"
      R"("bytes_in":{"app":40,"instant":41,"channel":42,"push":43,"chat":44,"dtmf":45},)"
      R"("frames_out":100,"frames_in":101,"logins":102,"reconnections":103,)"
      R"("login_failures":104,"ping_rtt_last_us":105,"ping_rtt_mean_us":106,)"
      R"("ping_rtt_max_us":107,"pings_answered":108,"send_bytes_held":109,)"
      R"("sends_refused_bound":110,"sends_refused_too_long":111,"sends_failed_no_link":112,)"
      R"("sends_failed_session_ended":113,"sends_failed_stopped":114,)"
      R"("sends_failed_too_long":115,"duplicates_dropped":116,"report_events_queued":117,)"
      R"("report_events_sent":118,"report_events_dropped":5000000000})");
}

TEST(StatsJson, StateNames) {
  const std::pair<uint32_t, const char*> table[] = {
      {ZELTOSDK_STATE_CLOSED, "closed"},         {ZELTOSDK_STATE_CLOSING, "closing"},
      {ZELTOSDK_STATE_CHECKING, "checking"},     {ZELTOSDK_STATE_CONNECTING, "connecting"},
      {ZELTOSDK_STATE_CONNECTED, "connected"},   {ZELTOSDK_STATE_LOGGED_IN, "logged_in"},
      {ZELTOSDK_STATE_STOPPED, "stopped"},       {7, "unknown"}};
  for (const auto& row : table) EXPECT_STREQ(zelto_cli::state_name(row.first), row.second);
}

}  // namespace
