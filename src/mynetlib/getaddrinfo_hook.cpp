// The test seam every name resolution starts through.
#include "mynetlib/getaddrinfo_hook.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "mynetlib/no_destructor.h"

namespace mynet {

namespace {
GetaddrinfoFn& hook() {
  static NoDestructor<GetaddrinfoFn> fn;  // outlives late answers
  return *fn;
}
}  // namespace

void set_getaddrinfo_hook(GetaddrinfoFn fn) { hook() = std::move(fn); }

int start_getaddrinfo(uv_loop_t* loop, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
                      const char* node) {
  struct addrinfo hints;
  // Zeroing also clears the flags and the pointer fields, which getaddrinfo requires to be null in
  // hints.
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, each address could come back once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // hints lives on this stack frame, so a hook that answers later must copy it. A non-zero return
  // means refused: resolve_hostname then answers by itself, so the hook must not call cb as well.
  if (hook()) return hook()(loop, req, cb, node, &hints);
  return uv_getaddrinfo(loop, req, cb, node, nullptr, &hints);
}

}  // namespace mynet
