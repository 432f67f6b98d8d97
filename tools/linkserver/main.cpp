// zelto-linkserver [ADDRESS [PORT]]: the development link server,
// 127.0.0.1 port 8181 unless told otherwise. Runs until killed.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/port_arg.h"
#include "linkserver/channel_features.h"
#include "linkserver/link_server.h"
#include "protocol/uri_format.h"

namespace {
void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [ADDRESS [PORT]]  (default 127.0.0.1 8181)\n"
               "\n"
               "A development link server for zeltosdk clients:\n"
               "  PUserLogin    answered with PUserLoginAck and PUserLoginRes 200; a second\n"
               "                login of the same account kicks the older connection\n"
               "                with PKickUser\n"
               "  PPlus         echoed\n"
               "  PUserLogout   closes the connection\n"
               "%s"
               "Every received frame is printed as one line on standard output.\n",
               prog, zelto_linkserver::channel_features_help());
}
}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. Help is recognised as the
  // first argument alone and ends with exit status 2, like a call with too many arguments.
  if (argc > 3 || (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    usage(argv[0]);
    return 2;
  }
  const std::string ip = argc > 1 ? argv[1] : "127.0.0.1";
  uint16_t port = 8181;
  // 8181 stays when no second argument is given. A bad port ends the program before any server
  // object exists.
  if (argc > 2 && !zelto_tools::parse_port(argv[2], &port)) {
    std::fprintf(stderr, "%s: bad port \"%s\"\n", argv[0], argv[2]);
    return 2;
  }

  // Handlers and the observer are set before start(), so they are in place for the first
  // connection.
  zelto_linkserver::LinkServer server;
  zelto_linkserver::register_channel_features(server)->set_fail_invites_to_nobody(true);
  // Runs before the frame's handler, so uid is the one the connection had until then: a first
  // login frame shows uid=0.
  server.set_frame_observer([](const zelto_linkserver::Connection& c,
                               const zelto_linkserver::Frame& f) {
    std::printf("conn %llu uid=%u frame uri=%s res=%u len=%u\n",
                static_cast<unsigned long long>(c.id), c.uid,
                zeltosessionsdk::format_uri(f.uri).c_str(), f.res, f.len);
    // Flushed per line, since stdout is block-buffered when it goes to a pipe or a file.
    std::fflush(stdout);
  });
  int ret = server.start(ip, port);
  if (ret != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", argv[0], ip.c_str(), static_cast<unsigned>(port),
                 uv_strerror(ret));
    return 1;
  }
  // The port is asked back from the server, which picks a free one when given 0.
  std::printf("zelto-linkserver listening on %s:%u\n", server.ip().c_str(), server.port());
  std::fflush(stdout);
  return uv_run(uv_default_loop(), UV_RUN_DEFAULT);
}
