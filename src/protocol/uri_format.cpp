// The service:number text of a uri in log lines.
#include "protocol/uri_format.h"

#include <cstdio>

namespace zeltosessionsdk {

std::string format_uri(uint32_t uri) {
  char text[24];
  // The longest text, 65535:65535, has 11 characters, so it fits.
  const int n = std::snprintf(text, sizeof text, "%d:%-4d", uri_service(uri), uri_number(uri));
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace zeltosessionsdk
