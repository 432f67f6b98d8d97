#include "session/dtmf_text.h"

#include <cstddef>

namespace {
const char kPrefix[] = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"";
const char kSuffix[] = "\"}}";

// Length of the well-formed UTF-8 sequence that starts at text[i] (2 to 4),
// or 0 with *bad set to the number of bytes of its ill-formed part.
size_t utf8_sequence(const std::string& text, size_t i, size_t* bad) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = i + k < text.size() ? at(i + k) : 0;
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return len;
}
}  // namespace

std::string dtmf_escape_json(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t len = utf8_sequence(text, i, &bad);
      if (len != 0) {
        out.append(text, i, len);
        i += len;
      } else {
        out += "\\ufffd";
        i += bad;
      }
      continue;
    }
    ++i;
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
          out += static_cast<char>(c);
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
