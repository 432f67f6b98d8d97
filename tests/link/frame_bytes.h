// Byte strings for framing tests: a little-endian length field and whole
// frames of a chosen length with a recognisable filler.
#pragma once

#include <cstdint>
#include <string>

namespace link_test {

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// len bytes in all: the length field, then fill, fill+1, ... cycling over 11 values.
inline std::string frame(uint32_t len, char fill = 'x') {
  std::string f = le32(len);
  for (uint32_t i = 4; i < len; ++i) f += static_cast<char>(fill + (i % 11));
  return f;
}

}  // namespace link_test
