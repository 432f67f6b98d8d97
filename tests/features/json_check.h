// A strict little JSON reader for tests: tells whether a text is one valid
// JSON value (RFC 8259, well-formed UTF-8 included) and gives back its tree, so
// a test can check both validity and the exact members a text ends up with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelto_test {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a string's decoded bytes (escapes as UTF-8), or a number's text
  std::vector<JsonValue> items;                             // array
  std::vector<std::pair<std::string, JsonValue>> members;   // object, in text order

  const JsonValue* member(const std::string& key) const;
};

// True when text is exactly one JSON value with optional white space around it.
bool parse_json(const std::string& text, JsonValue* out);

}  // namespace zelto_test
