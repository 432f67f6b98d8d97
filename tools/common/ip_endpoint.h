// Addresses of the development programs: IPv4 or IPv6 literals, listen
// arguments such as "127.0.0.1:8181", "[::1]:8181", "[::1]", "::1" or
// ":8181", and the text of a socket address. Pure functions over libuv's
// address helpers; no I/O.
#pragma once

#include <uv.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/port_arg.h"

namespace zelto_tools {

inline bool is_ipv6_text(const std::string& ip) { return ip.find(':') != std::string::npos; }

// ip without brackets; 0 or the libuv error code.
inline int make_sockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (is_ipv6_text(ip)) return uv_ip6_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in6*>(out));
  return uv_ip4_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in*>(out));
}

inline bool valid_ip(const std::string& ip) {
  unsigned char bytes[16];
  return uv_inet_pton(is_ipv6_text(ip) ? AF_INET6 : AF_INET, ip.c_str(), bytes) == 0;
}

// "ip:port", "[ip]:port" for IPv6.
inline std::string endpoint_text(const std::string& ip, uint16_t port) {
  if (is_ipv6_text(ip)) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// The address (without brackets) and port of a socket address of either
// family; false for any other.
inline bool sockaddr_ip(const sockaddr* addr, std::string* ip, uint16_t* port) {
  char text[64] = {0};
  if (addr && addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    uv_ip4_name(in, text, sizeof(text));
    *port = ntohs(in->sin_port);
  } else if (addr && addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    uv_ip6_name(in6, text, sizeof(text));
    *port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *ip = text;
  return true;
}

// IP[:PORT] with the IP optional (":PORT") and an IPv6 one in brackets when
// a port follows ("[::1]:8181"; "[::1]" and a bare "::1" mean the address
// alone). Only what is given changes *ip and *port; false (nothing changed)
// for anything unusable.
inline bool parse_listen_arg(const std::string& text, std::string* ip, uint16_t* port) {
  std::string host;
  std::string port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (!is_ipv6_text(host)) return false;
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else if (text.find(':') != text.rfind(':')) {
    host = text;  // two colons or more: a bare IPv6 address, no port
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = text.substr(colon + 1);
    } else if (host.empty()) {
      return false;
    }
  }
  if (!host.empty() && !valid_ip(host)) return false;
  uint16_t p = *port;
  if (has_port && !parse_port(port_text, &p)) return false;
  if (!host.empty()) *ip = host;
  *port = p;
  return true;
}

}  // namespace zelto_tools
