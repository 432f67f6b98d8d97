// Decoded report values as JSON text: byte strings with invalid UTF-8 escaped, and
// one line per event.
#include "report_json.h"

#include <cmath>
#include <cstdio>

namespace zelto_reportserver {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. For C3 A9,
  // cp starts as 3 and ends as 0xE9.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // Refuses overlong forms and values above the Unicode range: E0 80 80 decodes to 0, which is
  // below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogates are not characters in UTF-8; ED A0 80 gives 0xD800 and is refused.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

void escape_byte(std::string* out, unsigned char c) {
  // The escape is six characters plus the terminator, so 8 bytes are enough.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  *out += buf;
}

}  // namespace

std::string key_text(const MpValue& key) {
  switch (key.type) {
    case MpValue::Type::Str: return key.bytes;
    // Composite keys are named, not printed: printing them inside a string
    // would escape every nested level once more and grow without bound.
    case MpValue::Type::Array:
      return "<array of " + std::to_string(key.items.size()) + ">";
    case MpValue::Type::Map: return "<map of " + std::to_string(key.pairs.size()) + ">";
    // Scalars cannot nest, so this call does not recurse further: the number 5 becomes the name 5,
    // nil becomes null.
    default: return json_value(key);
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_byte(&out, c);
      ++i;
      continue;
    }
    size_t n = utf8_length(s, i);
    if (n == 0) {
      escape_byte(&out, c);
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  out += '"';
  return out;
}

std::string json_value(const MpValue& v) {
  switch (v.type) {
    case MpValue::Type::Nil: return "null";
    case MpValue::Type::Bool: return v.boolean ? "true" : "false";
    case MpValue::Type::UInt: return std::to_string(v.uint);
    case MpValue::Type::Int: return std::to_string(v.sint);
    case MpValue::Type::Float: {
      // JSON has no notation for NaN or infinity, so both become null.
      if (!std::isfinite(v.real)) return "null";
      char buf[32];
      // 17 significant digits are enough to read back the same double; 0.1 is therefore printed as
      // 0.10000000000000001. The longest result has 24 characters.
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      return buf;
    }
    case MpValue::Type::Str: return json_string(v.bytes);
    case MpValue::Type::Bin:
    case MpValue::Type::Ext: {
      // Binary data is written as a string of two hex digits per byte, high half first: 0x0A gives
      // 0a. The extension type is not part of the output.
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : v.bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      return json_string(hex);
    }
    case MpValue::Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        // Recurses once per nesting level; for values from mp_read the reader's depth limit bounds
        // this too.
        out += json_value(v.items[i]);
      }
      return out + "]";
    }
    case MpValue::Type::Map: {
      std::string out = "{";
      for (size_t i = 0; i < v.pairs.size(); ++i) {
        if (i) out += ',';
        const MpValue& k = v.pairs[i].first;
        // Pairs are written in the order read and repeated keys are not merged. The name is quoted
        // and escaped here, as key_text returns it raw.
        out += json_string(key_text(k));
        out += ':';
        out += json_value(v.pairs[i].second);
      }
      return out + "}";
    }
  }
  return "null";
}

}  // namespace zelto_reportserver
