// Whether this machine has IPv6 on its loopback (::1), for the tests that
// need it: without it they skip with the reason instead of failing.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelto_test {

inline bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zelto_test

#define ZELTO_SKIP_WITHOUT_IPV6()                                            \
  do {                                                                       \
    if (!zelto_test::ipv6_loopback_available())                              \
      GTEST_SKIP() << "IPv6 is disabled on lo (no ::1 to bind; see `ip -6 addr show lo`)"; \
  } while (0)
