// Test seam for name resolution: resolve_hostname and NetworkTcpClient start
// every resolution through start_getaddrinfo, which a test may redirect (to
// delay an answer or to refuse at once) without any outside network.
// Loop thread only.
#pragma once

#include <uv.h>

#include <functional>

namespace mynet {

using GetaddrinfoFn = std::function<int(uv_loop_t* loop, uv_getaddrinfo_t* req,
                                        uv_getaddrinfo_cb cb, const char* node,
                                        const struct addrinfo* hints)>;

// Tests only. An empty function restores uv_getaddrinfo.
void set_getaddrinfo_hook(GetaddrinfoFn fn);

// uv_getaddrinfo of node for TCP in both families (hints AF_UNSPEC,
// SOCK_STREAM, IPPROTO_TCP, no AI_ADDRCONFIG: a host with only loopback IPv6
// still gets its IPv6 answers) without a service, or the hook when one is set.
int start_getaddrinfo(uv_loop_t* loop, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
                      const char* node);

}  // namespace mynet
