// Command-line options of zelto-devserver and its --help text. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accountserver/account_server.h"
#include "common/ip_endpoint.h"
#include "linkserver/link_server.h"

namespace zelto_devserver {

struct Endpoint {
  std::string ip;
  uint16_t port = 0;
  std::string text() const { return zelto_tools::endpoint_text(ip, port); }  // "[ip]:port" for IPv6
};

// The defaults match the library's default deployment settings.
struct Options {
  Endpoint link{"127.0.0.1", 8181};     // TCP
  Endpoint account{"127.0.0.2", 80};    // TCP, HTTP
  Endpoint report{"127.0.0.1", 8000};   // UDP
  bool http = false;                    // the web view, off unless asked for
  Endpoint http_at{"127.0.0.1", 8090};  // TCP, HTTP
  std::string uplot_dir;                // the plot library's package; "" for the built-in path
  std::string web_root;                 // the installed page (and vendor/); "" to look for it
  // TLS beside the plain services, with --tls-cert and --tls-key: the link
  // server and the account service listen on these addresses too and end
  // TLS in their own connections.
  std::string tls_cert;
  std::string tls_key;
  Endpoint link_tls{"127.0.0.1", 8443};
  Endpoint account_tls{"127.0.0.2", 443};
  bool help = false;
  bool version = false;
  bool reports = false;  // every report event in full, not one line per batch
  // Message lines (channel, instant, app) give way to one summary line per
  // sender and second; the web view still sees every message.
  bool quiet_messages = false;
  zelto_linkserver::LinkLimits link_limits;
  zelto_accountserver::AccountLimits account_limits;
  size_t max_uids = 100000;
  // The web view's per-address bounds (see HttpLimits).
  size_t http_per_address = 16;
  std::string error;  // set when the arguments are unusable
};

// "IP", "IP:PORT" or ":PORT" (keeping the other part of *ep); false if malformed.
bool parse_endpoint(const std::string& text, Endpoint* ep);

// args excludes the program name.
Options parse_options(const std::vector<std::string>& args);

std::string help_text();
std::string version_text();

}  // namespace zelto_devserver
