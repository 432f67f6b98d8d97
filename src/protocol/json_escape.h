// Byte strings as JSON string values, under the rules of each text this code
// writes: the account lookup body, the DTMF text and the CLI's lines. Only
// the inside of the quotes; pure, any thread.
#pragma once

#include <string>

namespace zeltosessionsdk {

struct JsonEscapeRules {
  enum class BadUtf8 {
    kCopy,        // bytes of 0x80 and above are copied, whatever they form
    kReplace,     // each maximal ill-formed part -> one \ufffd
    kEscapeBytes  // each byte of an ill-formed part -> \u00XX of its value
  };
  // \b \f \n \r \t for those five; otherwise they too are \u00XX.
  bool short_controls;
  // Hex digits of \u00XX in upper case.
  bool upper_hex;
  BadUtf8 bad_utf8;
};

// " and \ get a backslash, bytes below 0x20 are \u00XX (upper-case hex),
// everything else is copied.
constexpr JsonEscapeRules kJsonEscapeMinimal{false, true, JsonEscapeRules::BadUtf8::kCopy};
// Output that must be UTF-8 text: ill-formed parts replaced.
constexpr JsonEscapeRules kJsonEscapeUtf8{true, false, JsonEscapeRules::BadUtf8::kReplace};
// Output that must keep every byte: ill-formed bytes escaped one by one.
constexpr JsonEscapeRules kJsonEscapeBytes{true, false, JsonEscapeRules::BadUtf8::kEscapeBytes};

// Appends the escaped form of text to out.
void json_escape_append(std::string& out, const std::string& text, const JsonEscapeRules& rules);
std::string json_escape(const std::string& text, const JsonEscapeRules& rules);

}  // namespace zeltosessionsdk
