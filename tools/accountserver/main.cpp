// zelto-accountserver [ADDRESS [PORT]]: the development account service,
// 127.0.0.2 port 80 unless told otherwise. Runs until killed.
#include <cstdio>

#include "accountserver/account_server.h"
#include "common/service_main.h"

int main(int argc, char** argv) {
  zelto_tools::ServiceArgs args{"127.0.0.2", 80};
  const int status = zelto_tools::parse_service_args(argc, argv, nullptr, &args);
  if (status >= 0) return status;

  zelto_accountserver::AccountServer server;
  server.set_request_observer([&server](const zelto_accountserver::HttpRequest& req) {
    std::printf("request %zu: %s %s (%zu body bytes)\n", server.request_count(),
                req.method.c_str(), req.target.c_str(), req.body.size());
    std::fflush(stdout);
  });
  return zelto_tools::serve(argv[0], "zelto-accountserver", server, args);
}
