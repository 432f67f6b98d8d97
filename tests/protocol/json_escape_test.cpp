// One escaper, three rule sets: the same input must come out as each caller
// needs it, and the rules must not bleed into one another.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json_escape.h"

namespace {

using zeltosessionsdk::json_escape;
using zeltosessionsdk::json_escape_append;
using zeltosessionsdk::kJsonEscapeBytes;
using zeltosessionsdk::kJsonEscapeMinimal;
using zeltosessionsdk::kJsonEscapeUtf8;

TEST(JsonEscape, EachRuleSetOnTheSameInputs) {
  struct Case {
    std::string in;
    std::string minimal, utf8, bytes;
  };
  const Case cases[] = {
      {"plain /<>'\x7f", "plain /<>'\x7f", "plain /<>'\x7f", "plain /<>'\x7f"},
      {"\"\\", "\\\"\\\\", "\\\"\\\\", "\\\"\\\\"},
      {"\n\t\x1f", "\\u000A\\u0009\\u001F", "\\n\\t\\u001f", "\\n\\t\\u001f"},
      {std::string("\0", 1), "\\u0000", "\\u0000", "\\u0000"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},  // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // A sequence cut short: one replacement, or each of its bytes.
      {"\xE2\x82z", "\xE2\x82z", "\\ufffdz", "\\u00e2\\u0082z"},
      {"\xE2\x82", "\xE2\x82", "\\ufffd", "\\u00e2\\u0082"},
      // Stray continuation bytes: one part each.
      {"\x80\xBF", "\x80\xBF", "\\ufffd\\ufffd", "\\u0080\\u00bf"},
      // Overlong, surrogate, beyond U+10FFFF.
      {"\xC0\xAF", "\xC0\xAF", "\\ufffd\\ufffd", "\\u00c0\\u00af"},
      {"\xED\xA0\x80", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", "\\u00ed\\u00a0\\u0080"},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
       "\\u00f4\\u0090\\u0080\\u0080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_escape(c.in, kJsonEscapeMinimal), c.minimal) << c.in;
    EXPECT_EQ(json_escape(c.in, kJsonEscapeUtf8), c.utf8) << c.in;
    EXPECT_EQ(json_escape(c.in, kJsonEscapeBytes), c.bytes) << c.in;
  }
}

TEST(JsonEscape, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "{\"k\":\"";
  json_escape_append(out, "a\"b", kJsonEscapeUtf8);
  out += "\"}";
  EXPECT_EQ(out, "{\"k\":\"a\\\"b\"}");
}

}  // namespace
