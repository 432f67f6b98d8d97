// One-line JSON objects for zelto-cli's output, with byte strings quoted by the
// library's own escaper.
#include "json_writer.h"

#include "protocol/json_escape.h"

namespace zelto_cli {

std::string json_quote(const std::string& bytes) {
  std::string out = "\"";
  zeltosessionsdk::json_escape_append(out, bytes, zeltosessionsdk::kJsonEscapeBytes);
  out += '"';
  return out;
}

// A non-empty body means that a member precedes this one. Repeated keys are not noticed and appear
// twice.
void JsonObject::key(const char* k) {
  if (!body_.empty()) body_ += ',';
  body_ += json_quote(k);
  body_ += ':';
}

JsonObject& JsonObject::add(const char* k, const std::string& value) {
  key(k);
  body_ += json_quote(value);
  return *this;
}

JsonObject& JsonObject::add(const char* k, uint32_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add_u64(const char* k, uint64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add_object(const char* k, const JsonObject& value) {
  key(k);
  body_ += value.str();
  return *this;
}

JsonObject& JsonObject::add(const char* k, const std::vector<std::string>& values) {
  key(k);
  body_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each element but the first, so an empty vector gives [].
    if (i) body_ += ',';
    body_ += json_quote(values[i]);
  }
  body_ += ']';
  return *this;
}

JsonObject& JsonObject::add(const char* k, const std::vector<uint32_t>& values) {
  key(k);
  body_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) body_ += ',';
    body_ += std::to_string(values[i]);
  }
  body_ += ']';
  return *this;
}

}  // namespace zelto_cli
