// The command line and the start of a stand-alone development service
// (zelto-linkserver, zelto-accountserver): `PROGRAM [ADDRESS [PORT]]`, one
// usage line (plus the service's own description), the same refusals and
// exit statuses, one "listening on" line, then the loop until killed.
// Header-only; main thread, libuv's default loop.
#pragma once

#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/port_arg.h"

namespace zelto_tools {

// Exit statuses: a bad command line (usage and --help included), a failed listen.
constexpr int kExitUsage = 2;
constexpr int kExitListen = 1;

struct ServiceArgs {
  std::string ip;
  uint16_t port = 0;
};

// Reads [ADDRESS [PORT]] over the defaults in *out. Returns -1 to go on, or
// the exit status after the usage (with description after it, if any) or
// the reason went to standard error.
inline int parse_service_args(int argc, char** argv, const char* description, ServiceArgs* out) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc > 3 || first == "-h" || first == "--help") {
    std::fprintf(stderr, "usage: %s [ADDRESS [PORT]]  (default %s %u)\n%s", argv[0],
                 out->ip.c_str(), static_cast<unsigned>(out->port), description ? description : "");
    return kExitUsage;
  }
  if (argc > 1) out->ip = argv[1];
  if (argc > 2 && !parse_port(argv[2], &out->port)) {
    std::fprintf(stderr, "%s: bad port \"%s\"\n", argv[0], argv[2]);
    return kExitUsage;
  }
  return -1;
}

// Starts the server (anything with start(ip, port) returning a libuv code,
// ip() and port()) and runs the loop; the exit status.
template <class Server>
int serve(const char* prog, const char* name, Server& server, const ServiceArgs& args) {
  const int ret = server.start(args.ip, args.port);
  if (ret != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", prog, args.ip.c_str(),
                 static_cast<unsigned>(args.port), uv_strerror(ret));
    return kExitListen;
  }
  std::printf("%s listening on %s:%u\n", name, server.ip().c_str(),
              static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  return uv_run(uv_default_loop(), UV_RUN_DEFAULT);
}

}  // namespace zelto_tools
