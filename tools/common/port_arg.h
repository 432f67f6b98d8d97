// Port arguments of the development programs: one to five decimal digits, at
// most 65535. An empty text is refused (it would quietly mean a random port).
#pragma once

#include <cstdint>
#include <string>

namespace zelto_tools {

inline bool parse_port(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace zelto_tools
