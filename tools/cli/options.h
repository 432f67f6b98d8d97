// Command-line options of zelto-cli and its --help text. Pure functions.
#pragma once

#include <string>
#include <vector>

namespace zelto_cli {

struct Options {
  bool adapter = false;  // drive the pointer+length adapter interface
  bool help = false;
  bool version = false;
  bool verbose = false;  // the library's log lines to standard error
  bool strict = false;   // the first script error ends the run (status 2)
  std::string script;    // commands from this file instead of standard input
  std::string log;       // the library's log lines to this file
  std::string error;     // set when the arguments are unusable
};

// args excludes the program name.
Options parse_options(const std::vector<std::string>& args);

std::string help_text();
// The short form printed by the help command inside a session.
std::string session_help_text();
std::string version_text();

}  // namespace zelto_cli
