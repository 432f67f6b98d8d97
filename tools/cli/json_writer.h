// Builds one-line JSON objects. Strings are byte strings: valid UTF-8 passes
// through, quotes, backslashes and control characters are escaped, and every
// byte that is not part of valid UTF-8 is written as \u00XX of its value.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto_cli {

// The JSON string literal (with its quotes) for bytes.
std::string json_quote(const std::string& bytes);

// Members are written in the order they are added.
class JsonObject {
 public:
  JsonObject& add(const char* key, const std::string& value);
  JsonObject& add(const char* key, const char* value) { return add(key, std::string(value)); }
  JsonObject& add(const char* key, uint32_t value);
  JsonObject& add(const char* key, const std::vector<std::string>& values);
  JsonObject& add(const char* key, const std::vector<uint32_t>& values);
  // Named apart: an overload for 64 bits would make a plain int ambiguous.
  JsonObject& add_u64(const char* key, uint64_t value);
  JsonObject& add_object(const char* key, const JsonObject& value);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(const char* k);
  std::string body_;
};

}  // namespace zelto_cli
