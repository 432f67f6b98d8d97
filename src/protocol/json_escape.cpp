// JSON string escaping for the texts this code writes.
#include "protocol/json_escape.h"

#include <cstddef>

namespace zeltosessionsdk {

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i] (2 to 4),
// or 0 with *bad set to the number of bytes of its ill-formed part. Overlong
// forms, surrogates and values beyond U+10FFFF are ill-formed.
size_t utf8_sequence(const std::string& text, size_t i, size_t* bad) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t len = 0;
  // Narrowed for four leads, which is where overlong three- and four-byte forms, surrogates and
  // too large values are caught; C0, C1 and F5 to FF match no branch at all.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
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

void append_u00(std::string& out, unsigned char c, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

const char* short_escape(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace

void json_escape_append(std::string& out, const std::string& text, const JsonEscapeRules& rules) {
  using BadUtf8 = JsonEscapeRules::BadUtf8;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && rules.bad_utf8 != BadUtf8::kCopy) {
      size_t bad = 0;
      const size_t len = utf8_sequence(text, i, &bad);
      if (len != 0) {
        out.append(text, i, len);
        i += len;
      } else if (rules.bad_utf8 == BadUtf8::kReplace) {
        out += "\\ufffd";
        i += bad;
      } else {
        for (size_t end = i + bad; i < end; ++i)
          append_u00(out, static_cast<unsigned char>(text[i]), rules.upper_hex);
      }
      continue;
    }
    // With kCopy the high bytes also come this way and end in the last branch unchanged.
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      const char* s = rules.short_controls ? short_escape(c) : nullptr;
      if (s) {
        out += s;
      } else {
        append_u00(out, c, rules.upper_hex);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string json_escape(const std::string& text, const JsonEscapeRules& rules) {
  std::string out;
  // Only a starting size; one control byte can grow to six characters.
  out.reserve(text.size());
  json_escape_append(out, text, rules);
  return out;
}

}  // namespace zeltosessionsdk
