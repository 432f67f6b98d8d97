// Command-line options of zelto-cli and its --help text. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto_cli {

// HOST:PORT ([IPv6]:PORT); port 0: not given, the built-in one holds.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

struct Options {
  bool adapter = false;  // drive the pointer+length adapter interface
  bool help = false;
  bool version = false;
  bool verbose = false;  // the library's log lines to standard error
  bool strict = false;   // the first script error ends the run (status 2)
  std::string script;    // commands from this file instead of standard input
  std::string log;       // the library's log lines to this file
  // Endpoints and TLS for the link and the account lookup. Any of them
  // makes the client one of the C interface (the instance has the built-in
  // ones only).
  Endpoint link, account, report;
  bool tls = false;      // both over TLS, never plain
  std::string ca;        // roots (PEM) instead of the system's store
  std::string tls_name;  // the name the certificates must carry (default: the hosts)
  std::string error;     // set when the arguments are unusable

  bool own_client() const { return tls || link.port || account.port || report.port; }
};

// args excludes the program name.
Options parse_options(const std::vector<std::string>& args);

std::string help_text();
// The short form printed by the help command inside a session.
std::string session_help_text();
std::string version_text();

}  // namespace zelto_cli
