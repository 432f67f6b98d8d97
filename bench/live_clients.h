// What the benches that drive a C interface client against a development
// server share: options pointing at it, counting callbacks, bounded waits,
// and the median of rounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devserver_child.h"
#include "zeltosdk/zeltosdk_c.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Polls cond every 100 us for at most timeout_ms.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// The counters a bench waits on; user of the callback table. A line of its
// own: the loop thread writes it for every message, and a neighbour the
// application thread writes would make that write a cache miss.
struct alignas(64) CCounts {
  std::atomic<uint64_t> logins{0}, sent{0}, failed{0}, barriers{0};

  static zeltosdk_callbacks table() {
    zeltosdk_callbacks t{};
    t.size = sizeof(t);
    t.on_login_success = [](void* u, uint32_t, uint32_t) { ++of(u).logins; };
    t.on_message_sent = [](void* u, const char*, size_t) {
      of(u).sent.fetch_add(1, std::memory_order_relaxed);
    };
    t.on_message_failed = [](void* u, const char*, size_t, uint32_t) { ++of(u).failed; };
    t.on_message_app_received = [](void* u, const char* msg, size_t len) {
      if (len >= 7 && std::memcmp(msg, "BARRIER", 7) == 0) ++of(u).barriers;
    };
    return t;
  }

 private:
  static CCounts& of(void* u) { return *static_cast<CCounts*>(u); }
};

// Options for a client of server; the strings stay server's.
inline zeltosdk_options options_for(const DevServerChild& server) {
  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  o.link_host = server.link.ip.c_str();
  for (const char*& a : o.link_addresses) a = server.link.ip.c_str();
  o.link_port = server.link.port;
  o.link_alt_ports[0] = o.link_alt_ports[1] = server.link.port;
  o.account_host = server.account.ip.c_str();
  o.account_port = server.account.port;
  o.report_host = server.report.ip.c_str();
  o.report_port = server.report.port;
  o.log_fn = [](void*, const char*, size_t) {};  // the bench's output stays its own
  return o;
}

// A logged-in C interface client, or null.
inline zeltosdk_client* logged_in_client(const DevServerChild& server, CCounts* counts,
                                         const std::string& account,
                                         int log_level = ZELTOSDK_LOG_INFO) {
  zeltosdk_options o = options_for(server);
  o.log_level = log_level;
  const zeltosdk_callbacks t = CCounts::table();
  zeltosdk_client* c = zeltosdk_client_new(&o, &t, counts);
  if (!c) return nullptr;
  zeltosdk_login(c, "bench", 5, account.data(), account.size(), "tk", 2, 0, "dev", 3);
  if (!wait_until([counts] { return counts->logins.load() > 0; }, 10000)) {
    zeltosdk_client_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace bench
