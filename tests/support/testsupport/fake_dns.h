// Answers name resolutions of chosen host names without any DNS server,
// through the runtime's getaddrinfo hook. Answers still arrive on a later
// loop turn, like real ones. Other names resolve as usual. Test thread only;
// one FakeDns at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace link_test {

class FakeDns {
 public:
  FakeDns();
  ~FakeDns();  // restores the hook, answers held requests and waits for them
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // The name resolves to these addresses (dotted IPv4 or IPv6), in this order.
  void answer(const std::string& host, std::vector<std::string> ips);
  // The name fails to resolve (asynchronously, UV_EAI_NONAME).
  void fail(const std::string& host);
  // Resolutions of the name get no answer until release_held().
  void hold(const std::string& host);
  void release_held();

  size_t lookups(const std::string& host) const;
  size_t held() const;
};

}  // namespace link_test
