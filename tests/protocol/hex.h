// Hand-written expected bytes for golden tests: hex("04 00 67 00") + "text".
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace proto_test {

// Separators are skipped anywhere, even between the two digits of a byte. For "0a", hi becomes 0
// and the next digit gives 0 * 16 + 10.
inline std::string hex(const char* text) {
  std::string out;
  // -1 means no high digit is pending; 0 would not do, being a valid digit.
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '|') continue;
    else throw std::invalid_argument(std::string("bad hex text: ") + text);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument(std::string("odd hex text: ") + text);
  return out;
}

// Readable form for failure messages.
inline std::string to_hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a byte such as 0xff would be sign-extended where char is signed and print
    // as more than two digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) out.push_back(' ');
    out += b;
  }
  return out;
}

}  // namespace proto_test
