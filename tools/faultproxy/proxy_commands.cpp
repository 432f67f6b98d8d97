// zelto-faultproxy's command lines: each parsed strictly and applied to the proxy.
#include "faultproxy/proxy_commands.h"

#include <cstdint>
#include <sstream>
#include <vector>

namespace zelto_faultproxy {

namespace {

// Accepts plain decimal digits only, so a sign, a space or an empty word fails. *out is written
// only on success.
bool parse_u32(const std::string& text, uint32_t* out) {
  // Ten digits are enough for UINT32_MAX, and they keep v at 9999999999 or less, so the sum cannot
  // wrap before the range check: 4294967296 gets through the loop and is refused after it.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_on_off(const std::string& text, bool* out) {
  if (text == "on") *out = true;
  else if (text == "off") *out = false;
  else return false;
  return true;
}

// One line of key=value pairs. open leaves out pairs already closing, while the counters run on
// over the proxy's whole life; a rate of 0 means no limit.
std::string status(const FaultProxy& p) {
  const Counters& c = p.counters();
  std::ostringstream os;
  os << "open=" << p.open_connections() << " accepted=" << c.accepted << " refused=" << c.refused
     << " cuts=" << c.cuts << " to_server=" << c.to_server << " to_client=" << c.to_client
     << " stalled=" << (p.stalled() ? 1 : 0) << " rate_server=" << p.rate(Direction::kToServer)
     << " rate_client=" << p.rate(Direction::kToClient);
  return os.str();
}

}  // namespace

const char* commands_help() {
  return "  cut                      close every open connection now\n"
         "  cut server|client BYTES  close the connection once BYTES more bytes went\n"
         "                           towards the server / the client\n"
         "  stall MS                 stop forwarding for MS ms (0: until resume)\n"
         "  resume                   forward again\n"
         "  delay MS                 forward each chunk MS ms late (0: at once)\n"
         "  split on|off             forward every byte as a write of its own\n"
         "  rate server|client BYTES_PER_S\n"
         "                           forward at most BYTES_PER_S bytes a second towards\n"
         "                           the server / the client, over all connections\n"
         "  rate off                 no rate limit either way\n"
         "  refuse on|off            reset new connections at once\n"
         "  status                   counters\n"
         "  quit                     stop the proxy and exit\n";
}

// Each branch checks the exact word count, so a surplus or bad word falls through to the error at
// the end. *quit is written only by quit, so the caller must set it to false first. A blank line
// gives an empty answer, which run_line does not print.
std::string run_command(FaultProxy& proxy, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "";
  const std::string& cmd = w[0];
  uint32_t n = 0;
  bool on = false;
  if (cmd == "cut" && w.size() == 1) {
    proxy.cut();
    return "ok cut";
  }
  if (cmd == "cut" && w.size() == 3 && (w[1] == "server" || w[1] == "client") &&
      parse_u32(w[2], &n)) {
    // With 0, the next bytes read in that direction are dropped and their connection is cut.
    proxy.cut_at(w[1] == "server" ? Direction::kToServer : Direction::kToClient, n);
    return "ok cut armed";
  }
  if (cmd == "stall" && w.size() == 2 && parse_u32(w[1], &n)) {
    proxy.stall(n);
    return "ok stalled";
  }
  if (cmd == "resume" && w.size() == 1) {
    proxy.resume();
    return "ok resumed";
  }
  if (cmd == "delay" && w.size() == 2 && parse_u32(w[1], &n)) {
    // The due time is stamped when a chunk arrives, so chunks already queued keep their old delay.
    proxy.set_delay(n);
    return "ok delay";
  }
  if (cmd == "split" && w.size() == 2 && parse_on_off(w[1], &on)) {
    proxy.set_split(on);
    return "ok split";
  }
  if (cmd == "rate" && w.size() == 2 && w[1] == "off") {
    proxy.set_rate(Direction::kToServer, 0);
    proxy.set_rate(Direction::kToClient, 0);
    return "ok rate off";
  }
  if (cmd == "rate" && w.size() == 3 && (w[1] == "server" || w[1] == "client") &&
      parse_u32(w[2], &n)) {
    // A rate of 0 lifts the limit for this direction alone.
    proxy.set_rate(w[1] == "server" ? Direction::kToServer : Direction::kToClient, n);
    return "ok rate";
  }
  if (cmd == "refuse" && w.size() == 2 && parse_on_off(w[1], &on)) {
    proxy.set_refuse(on);
    return "ok refuse";
  }
  if (cmd == "status" && w.size() == 1) return status(proxy);
  if (cmd == "help" && w.size() == 1) return commands_help();
  // Only raises the flag: run_line prints the answer first, then stops the proxy and the loop.
  if (cmd == "quit" && w.size() == 1) {
    *quit = true;
    return "ok quit";
  }
  // Overlong input lands here too, since read_stdin replaces it with a text that matches no
  // command.
  return "error: unknown or malformed command \"" + line + "\" (try help)";
}

}  // namespace zelto_faultproxy
