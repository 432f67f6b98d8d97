// zelto-linkserver [ADDRESS [PORT]]: the development link server,
// 127.0.0.1 port 8181 unless told otherwise. Runs until killed.
#include <cstdio>
#include <string>

#include "common/service_main.h"
#include "linkserver/channel_features.h"
#include "linkserver/link_server.h"
#include "protocol/uri_format.h"

// Parses the arguments, builds a link server with the channel features and a frame printer, and
// hands it to serve(), whose result becomes the exit status. A status of 0 or more from the parser
// ends the program before a server exists; a negative one means go on. Features and observer are
// set before serve() takes over, so they are in place for the first frame.
int main(int argc, char** argv) {
  const std::string description =
      std::string(
          "\n"
          "A development link server for zeltosdk clients:\n"
          "  PUserLogin    answered with PUserLoginAck and PUserLoginRes 200; a second\n"
          "                login of the same account kicks the older connection\n"
          "                with PKickUser\n"
          "  PPlus         echoed\n"
          "  PUserLogout   closes the connection\n") +
      zelto_linkserver::channel_features_help() +
      "Every received frame is printed as one line on standard output.\n";
  zelto_tools::ServiceArgs args{"127.0.0.1", 8181};
  const int status = zelto_tools::parse_service_args(argc, argv, description.c_str(), &args);
  if (status >= 0) return status;

  zelto_linkserver::LinkServer server;
  zelto_linkserver::register_channel_features(server)->set_fail_invites_to_nobody(true);
  server.set_frame_observer([](const zelto_linkserver::Connection& c,
                               const zelto_linkserver::Frame& f) {
    std::printf("conn %llu uid=%u frame uri=%s res=%u len=%u\n",
                static_cast<unsigned long long>(c.id), c.uid,
                zeltosessionsdk::format_uri(f.uri).c_str(), f.res, f.len);
    // Standard output into a pipe or file is block buffered; without the flush a reader would get
    // these lines late and in bursts.
    std::fflush(stdout);
  });
  return zelto_tools::serve(argv[0], "zelto-linkserver", server, args);
}
