// zelto-accountserver [ADDRESS [PORT]]: the development account service,
// 127.0.0.2 port 80 unless told otherwise. Runs until killed.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accountserver/account_server.h"
#include "common/port_arg.h"

int main(int argc, char** argv) {
  // Exit status 2 stands for bad arguments, 1 for a failed listen.
  if (argc > 3 || (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: %s [ADDRESS [PORT]]  (default 127.0.0.2 80)\n", argv[0]);
    return 2;
  }
  const std::string ip = argc > 1 ? argv[1] : "127.0.0.2";
  uint16_t port = 80;
  if (argc > 2 && !zelto_tools::parse_port(argv[2], &port)) {
    std::fprintf(stderr, "%s: bad port \"%s\"\n", argv[0], argv[2]);
    return 2;
  }

  zelto_accountserver::AccountServer server;
  // Set before start() so that no request goes unlogged. The lambda refers to server, which lives
  // until main returns.
  server.set_request_observer([&server](const zelto_accountserver::HttpRequest& req) {
    std::printf("request %zu: %s %s (%zu body bytes)\n", server.request_count(),
                req.method.c_str(), req.target.c_str(), req.body.size());
    // Output to a pipe or file is block buffered, so without the flush a line could stay unseen
    // for a long time.
    std::fflush(stdout);
  });
  int ret = server.start(ip, port);
  if (ret != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", argv[0], ip.c_str(), static_cast<unsigned>(port),
                 uv_strerror(ret));
    return 1;
  }
  std::printf("zelto-accountserver listening on %s:%u\n", server.ip().c_str(), server.port());
  std::fflush(stdout);
  // The listener keeps the loop busy, so this call blocks; nothing here stops the server.
  return uv_run(uv_default_loop(), UV_RUN_DEFAULT);
}
