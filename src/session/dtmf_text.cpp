#include "session/dtmf_text.h"

namespace {
const char kPrefix[] = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"";
const char kSuffix[] = "\"}}";
}  // namespace

std::string dtmf_escape_json(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string dtmf_json_text(const std::string& digits) {
  std::string out(kPrefix);
  out += dtmf_escape_json(digits);
  out += kSuffix;
  return out;
}
