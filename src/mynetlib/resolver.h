// Name-to-address resolution (IPv4 and IPv6) on libuv's thread pool, bounded
// by a time-out. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mynet {

// status 0 with every IPv4 and IPv6 answer (dotted IPv4, IPv6 text without
// brackets, in the resolver's order, families mixed); otherwise an
// empty list: the libuv code and uv_err_name text when libuv refused to start,
// the libuv status and uv_strerror text when resolution failed, -1 and
// "timeout" when the time-out came first (a late answer is only logged).
using ResolveCallback =
    std::function<void(int32_t status, std::string text, std::vector<std::string> addresses)>;

// Returns 0 when started (the callback then comes exactly once, on the loop),
// the libuv code when libuv refused (the callback has already run), or -1 for
// an empty host (no callback at all).
int32_t resolve_hostname(std::string host, ResolveCallback callback, uint32_t timeout_ms);

}  // namespace mynet
