// zelto-devserver's command-line parsing (endpoints, limits, counts within bounds) and
// its help text.
#include "devserver/devserver_options.h"

#include <arpa/inet.h>

#include <functional>

#include "common/port_arg.h"
#include "common/ip_endpoint.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zelto_devserver {

namespace {
// A decimal count within [min, max].
bool parse_count(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  // Nineteen digits is the longest text that cannot overflow: 9999999999999999999 is below 2^64,
  // about 1.8e19. Twenty digits can pass it, so they are refused before the loop and v never wraps
  // round to a small value that would pass the bounds.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    // Signs, blanks and unit letters are all refused here, so "-5" and "64k" fail; leading zeros
    // are accepted, and "0016" reads as 16.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Both bounds are inclusive, and *out is written only on success, so a refused number leaves the
  // caller's value as it was.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_endpoint(const std::string& text, Endpoint* ep) {
  return zelto_tools::parse_listen_arg(text, &ep->ip, &ep->port);
}

// Goes through the arguments once, left to right; a branch that takes a value steps i past it and
// continues. The first error ends the parse with the options read so far, so the caller must look
// at error before using any field. A flag given twice keeps its last value.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help does not end the parse: arguments after it are still checked, so help and error can
    // both be set in one result.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    // The web view is turned on before any address is looked at, so a bare --http keeps the
    // default http_at. When the next argument is a flag, the condition stops short of its ++i and
    // the main loop reads that flag as usual.
    if (a == "--http") {
      o.http = true;
      // The address is optional: the next argument is one unless it is a flag.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 &&
          !parse_endpoint(args[++i], &o.http_at)) {
        // The condition has already stepped i, so args[i] is the refused address and no longer the
        // flag.
        o.error = "bad address \"" + args[i] + "\" for --http (want IPv4[:PORT] or :PORT)";
        return o;
      }
      continue;
    }
    // The directory is stored as given; whether it exists is not checked during parsing.
    if (a == "--uplot") {
      if (i + 1 >= args.size()) {
        o.error = "--uplot needs a directory";
        return o;
      }
      o.uplot_dir = args[++i];
      continue;
    }
    if (a == "--web-root") {
      if (i + 1 >= args.size()) {
        o.error = "--web-root needs a directory";
        return o;
      }
      o.web_root = args[++i];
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
    if (a == "--quiet-messages") {
      o.quiet_messages = true;
      continue;
    }
    // Limits: flag, bounds, where it goes.
    auto& L = o.link_limits;
    // One row per numeric limit: a new one needs only a row here and its help text. The setters
    // hold references to the local o, so the table is built inside the loop and must not outlive
    // this call. The upper bound of 3600000 on the millisecond rows keeps their casts to uint32_t
    // lossless.
    const struct {
      const char* name;
      uint64_t min, max;
      std::function<void(uint64_t)> set;
    } counts[] = {
        {"--max-connections", 1, 1000000, [&](uint64_t v) { L.max_connections = v; }},
        {"--max-account-connections", 1, 1000000,
         [&](uint64_t v) { o.account_limits.max_connections = v; }},
        {"--slow-consumer-bytes", 1024, 1ull << 40, [&](uint64_t v) {
           // One flag sets both marks, so that they keep their ratio: 4194304 gives a high mark of
           // 4194304 and a low mark of 1048576. The lower bound of 1024 keeps the low mark at 256
           // or more, never zero.
           L.queue_high = v;
           L.queue_low = v / 4;
         }},
        {"--slow-consumer-ms", 10, 3600000, [&](uint64_t v) { L.stall_ms = static_cast<uint32_t>(v); }},
        {"--slow-consumer-hold-ms", 1, 3600000,
         [&](uint64_t v) { L.max_hold_ms = static_cast<uint32_t>(v); }},
        {"--max-queued-bytes", 1024, 1ull << 40, [&](uint64_t v) { L.max_queued = v; }},
        {"--login-timeout-ms", 0, 3600000,
         [&](uint64_t v) { L.login_timeout_ms = static_cast<uint32_t>(v); }},
        {"--max-partial-bytes", 1024, 1ull << 40, [&](uint64_t v) { L.max_partial_total = v; }},
        {"--max-uids", 1, 100000000, [&](uint64_t v) { o.max_uids = v; }},
        {"--http-per-address", 1, 100000, [&](uint64_t v) { o.http_per_address = v; }},
    };
    // A continue inside the table loop would only move on to the next row, so this flag carries
    // the match out to the argument loop.
    bool counted = false;
    for (const auto& f : counts) {
      if (a != f.name) continue;
      uint64_t v = 0;
      // The value is read at i + 1 without stepping, and the index test comes first, so a limit as
      // the last argument gives the error below instead of a read past the end.
      if (i + 1 >= args.size() || !parse_count(args[i + 1], f.min, f.max, &v)) {
        o.error = a + " needs a number from " + std::to_string(f.min) + " to " +
                  std::to_string(f.max);
        return o;
      }
      // Stepping i does not change a, which still refers to the flag's own element, so the
      // remaining rows are compared with the same name and none matches again.
      ++i;
      f.set(v);
      counted = true;
    }
    if (counted) continue;
    // Only the path is kept here; the file is not opened, so a wrong path does not show up as a
    // parse error.
    if (a == "--tls-cert" || a == "--tls-key") {
      if (i + 1 >= args.size()) {
        o.error = a + " needs a PEM file";
        return o;
      }
      (a == "--tls-cert" ? o.tls_cert : o.tls_key) = args[++i];
      continue;
    }
    // The last lookup: what is no address flag either, a stray word included, leaves target null
    // and is reported as unknown.
    Endpoint* target = a == "--link"          ? &o.link
                       : a == "--account"     ? &o.account
                       : a == "--report"      ? &o.report
                       : a == "--link-tls"    ? &o.link_tls
                       : a == "--account-tls" ? &o.account_tls
                                              : nullptr;
    if (!target) {
      o.error = "unknown option " + a;
      return o;
    }
    if (i + 1 >= args.size()) {
      o.error = a + " needs IP[:PORT]";
      return o;
    }
    // target points at an endpoint that still holds its default, so "--account :8080" changes the
    // port and keeps 127.0.0.2.
    if (!parse_endpoint(args[++i], target)) {
      o.error = "bad address \"" + args[i] + "\" for " + a + " (want IPv4[:PORT] or :PORT)";
      return o;
    }
  }
  // Checked after the loop because the two flags may come in either order. The comparison is true
  // when exactly one path is empty; both or neither pass. No earlier message is overwritten, since
  // those errors have already returned.
  if (o.tls_cert.empty() != o.tls_key.empty()) o.error = "--tls-cert and --tls-key go together";
  return o;
}

std::string version_text() {
  return std::string("zelto-devserver ") + ZELTOSDK_VERSION_STRING + "\n";
}

// The defaults and limits in this text are written by hand and nothing ties them to the code: a
// change to a default in Options, such as port 8181 or the 100000 uids, must be repeated here.
std::string help_text() {
  return "usage: zelto-devserver [--link IP[:PORT]] [--account IP[:PORT]] [--report IP[:PORT]]\n"
         "                       [--http [IP[:PORT]]] [--web-root DIR] [--uplot DIR]\n"
         "                       [--reports] [--quiet-messages] [LIMITS] [--version] [--help]\n"
         "                       [--tls-cert FILE --tls-key FILE [--link-tls IP[:PORT]]\n"
         "                        [--account-tls IP[:PORT]]]\n"
         "\n"
         "Runs, in one process, the three services a zeltosdk client talks to:\n"
         "  link server      TCP, default 127.0.0.1:8181: logins, pings, channels, channel\n"
         "                   messages, peer-to-peer relay (instant messages, invitations),\n"
         "                   user counts, application messages\n"
         "  account service  HTTP, default 127.0.0.2:80: POST /mock/authenticate hands out uids\n"
         "                   (10001, 10002, ... in order of first lookup)\n"
         "  report server    UDP, default 127.0.0.1:8000: decodes and acknowledges report batches\n"
         "The defaults are the library's default deployment settings, so clients built with\n"
         "them need no configuration. A port may be given alone (--link :9000), and an\n"
         "IPv6 address in brackets (--link [::1]:8181; each service listens on one address).\n"
         "\n"
         "Every event (logins, joins, messages relayed, invitations, account lookups,\n"
         "report batches) is printed as one timestamped line on standard output. Channels\n"
         "are named once a packet told the name (a channel message does), else shown by\n"
         "gid. A report batch is one line, labelled by the client that sent it;\n"
         "--reports adds one line per event with all its keys.\n"
         "An invitation to an account that is not connected is answered at once with\n"
         "PFailedInvite, so the inviter learns of it without waiting for its time-out.\n"
         "\n"
         "--tls-cert FILE --tls-key FILE (PEM) adds TLS beside the plain services: the\n"
         "link server on --link-tls (default 127.0.0.1:8443) and the account service on\n"
         "--account-tls (default 127.0.0.2:443); the plain ports stay as they are.\n"
         "\n"
         "--http serves a web view and a JSON monitoring API (default 127.0.0.1:8090,\n"
         "off unless given): clients, channels, a live message and invitation flow, and\n"
         "plots of what the report server learns. /api/state, /api/stream (Server-Sent\n"
         "Events). Only loopback unless told otherwise; it shows no login token.\n"
         "--web-root DIR: where the page is (index.html, app.js, style.css and vendor/\n"
         "with uPlot). By default the installed one, share/zeltosdk/web next to the\n"
         "program's bin/, else the source tree's.\n"
         "--uplot DIR: where the uplot npm package is (./run deps installs it).\n"
         "\n"
         "--quiet-messages: instead of one line per channel, instant or app message, one\n"
         "line per sender and second with the counts (the web view still sees each one).\n"
         "\n"
         "Limits (a client beyond one is refused or closed with a line saying why):\n"
         "  --max-connections N          link connections open at once (4096)\n"
         "  --max-account-connections N  account-service connections open at once (1024)\n"
         "  --login-timeout-ms MS        a link connection that has not logged in by then\n"
         "                               is closed (30000; 0: never)\n"
         "  --slow-consumer-bytes B      a receiver with more than B bytes waiting for it\n"
         "                               (4194304) that takes none for --slow-consumer-ms\n"
         "                               (1000) is closed as a slow consumer; one that reads\n"
         "                               holds its sender back until it is below B/4,\n"
         "                               at most --slow-consumer-hold-ms (50), and one\n"
         "                               that is not reading right now is closed at once\n"
         "  --max-queued-bytes B         a receiver with more waiting is closed at once\n"
         "                               as a slow consumer (67108864)\n"
         "  --max-partial-bytes B        partly received frames of all connections\n"
         "                               (67108864); the connection passing it is closed\n"
         "  --max-uids N                 uids the account service hands out (100000);\n"
         "                               names over 16 KiB are refused with 413\n"
         "  --http-per-address N         web view connections per client address (16)\n"
         "\n"
         "Port 80 is privileged: it needs root or CAP_NET_BIND_SERVICE. Run as root, or\n"
         "grant the capability once with\n"
         "  sudo setcap cap_net_bind_service=+ep $(command -v zelto-devserver)\n"
         "\n"
         "Stop it with Ctrl-C (SIGINT) or SIGTERM.\n";
}

}  // namespace zelto_devserver
