/*
 * Turns the command line into an Options value and supplies the help and version texts.
 * parse_options walks the arguments once, starting from the defaults in Options, and hands each
 * address to parse_endpoint, which overrides only the parts that were given. Problems are reported
 * through Options::error rather than printed, so the caller decides what to print and how to exit.
 */
#include "devserver/devserver_options.h"

#include <arpa/inet.h>

#include "common/port_arg.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zelto_devserver {

namespace {
// inet_pton returns 1 only for a full dotted-decimal address, so host names such as localhost,
// IPv6 addresses and short forms like 127.1 are refused.
bool valid_ipv4(const std::string& ip) {
  in_addr a{};
  return ::inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

}  // namespace

bool parse_endpoint(const std::string& text, Endpoint* ep) {
  Endpoint e = *ep;
  const size_t colon = text.find(':');
  const std::string ip = text.substr(0, colon);
  if (!ip.empty()) {
    if (!valid_ipv4(ip)) return false;
    e.ip = ip;
  } else if (colon == std::string::npos) {
    // No address and no colon means the text is empty, which names nothing to change.
    return false;
  }
  if (colon != std::string::npos && !zelto_tools::parse_port(text.substr(colon + 1), &e.port))
    return false;
  *ep = e;
  return true;
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--http") {
      // ++i below runs only when a candidate follows, so args[i] in the error text is the address;
      // in "--http --reports" the second flag is left for the next round.
      o.http = true;
      // The address is optional: the next argument is one unless it is a flag.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 &&
          !parse_endpoint(args[++i], &o.http_at)) {
        o.error = "bad address \"" + args[i] + "\" for --http (want IPv4[:PORT] or :PORT)";
        return o;
      }
      continue;
    }
    if (a == "--uplot") {
      if (i + 1 >= args.size()) {
        o.error = "--uplot needs a directory";
        return o;
      }
      // The directory is taken as it stands, even when it begins with dashes.
      o.uplot_dir = args[++i];
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    if (a == "--reports") {
      o.reports = true;
      continue;
    }
    Endpoint* target = a == "--link"      ? &o.link
                       : a == "--account" ? &o.account
                       : a == "--report"  ? &o.report
                                          : nullptr;
    if (!target) {
      o.error = "unknown option " + a;
      return o;
    }
    if (i + 1 >= args.size()) {
      o.error = a + " needs IP[:PORT]";
      return o;
    }
    // a still refers to the option's own element after ++i, so the message can name both the
    // option and its address.
    if (!parse_endpoint(args[++i], target)) {
      o.error = "bad address \"" + args[i] + "\" for " + a + " (want IPv4[:PORT] or :PORT)";
      return o;
    }
  }
  return o;
}

std::string version_text() {
  return std::string("zelto-devserver ") + ZELTOSDK_VERSION_STRING + "\n";
}

// The addresses and ports here are typed by hand, so a changed default in Options has to be
// changed in this text too.
std::string help_text() {
  return "usage: zelto-devserver [--link IP[:PORT]] [--account IP[:PORT]] [--report IP[:PORT]]\n"
         "                       [--http [IP[:PORT]]] [--uplot DIR]\n"
         "                       [--reports] [--version] [--help]\n"
         "\n"
         "Runs, in one process, the three services a zeltosdk client talks to:\n"
         "  link server      TCP, default 127.0.0.1:8181: logins, pings, channels, channel\n"
         "                   messages, peer-to-peer relay (instant messages, invitations),\n"
         "                   user counts, application messages\n"
         "  account service  HTTP, default 127.0.0.2:80: POST /mock/authenticate hands out uids\n"
         "                   (10001, 10002, ... in order of first lookup)\n"
         "  report server    UDP, default 127.0.0.1:8000: decodes and acknowledges report batches\n"
         "The defaults are the library's default deployment settings, so clients built with\n"
         "them need no configuration. A port may be given alone (--link :9000).\n"
         "\n"
         "Every event (logins, joins, messages relayed, invitations, account lookups,\n"
         "report batches) is printed as one timestamped line on standard output. Channels\n"
         "are named once a packet told the name (a channel message does), else shown by\n"
         "gid. A report batch is one line, labelled by the client that sent it;\n"
         "--reports adds one line per event with all its keys.\n"
         "An invitation to an account that is not connected is answered at once with\n"
         "PFailedInvite, so the inviter learns of it without waiting for its time-out.\n"
         "\n"
         "--http serves a web view and a JSON monitoring API (default 127.0.0.1:8090,\n"
         "off unless given): clients, channels, a live message and invitation flow, and\n"
         "plots of what the report server learns. /api/state, /api/stream (Server-Sent\n"
         "Events). Only loopback unless told otherwise; it shows no login token.\n"
         "--uplot DIR: where the uplot npm package is (./run deps installs it).\n"
         "\n"
         "Port 80 is privileged: it needs root or CAP_NET_BIND_SERVICE. Run as root, or\n"
         "grant the capability once with\n"
         "  sudo setcap cap_net_bind_service=+ep $(command -v zelto-devserver)\n"
         "\n"
         "Stop it with Ctrl-C (SIGINT) or SIGTERM.\n";
}

}  // namespace zelto_devserver
