// Command-line options of zelto-cli and its --help text. Pure functions.
#pragma once

#include <string>
#include <vector>

namespace zelto_cli {

struct Options {
  bool adapter = false;  // drive the pointer+length adapter interface
  bool help = false;
  std::string script;    // commands from this file instead of standard input
  std::string log;       // onLog lines to this file instead of standard error
  std::string error;     // set when the arguments are unusable
};

// args excludes the program name.
Options parse_options(const std::vector<std::string>& args);

std::string help_text();

}  // namespace zelto_cli
