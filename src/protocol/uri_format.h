// uri = (message number << 16) | service number; logs print it as
// service:number ("%d:%-4d", low half first). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zeltosessionsdk {

constexpr int uri_service(uint32_t uri) { return static_cast<int>(uri & 0xFFFFu); }
constexpr int uri_number(uint32_t uri) { return static_cast<int>(uri >> 16); }
constexpr uint32_t make_uri(uint32_t number, uint32_t service) {
  return (number << 16) | (service & 0xFFFFu);
}

// The "%d:%-4d" text of a uri, e.g. 0x00CA0083 -> "131:202 ".
// For log_printf, pass uri_service(uri), uri_number(uri) to "%d:%-4d" instead.
std::string format_uri(uint32_t uri);

}  // namespace zeltosessionsdk
