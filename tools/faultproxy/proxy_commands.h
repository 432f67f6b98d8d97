// The text commands of zelto-faultproxy, one per line, applied to a proxy.
// Loop thread only (the proxy's).
#pragma once

#include <string>

#include "faultproxy/fault_proxy.h"

namespace zelto_faultproxy {

// What the commands are, for --help and the "help" command.
const char* commands_help();

// Applies one command line; returns the answer to print ("ok ...", a status
// line, or "error: ..."). Sets *quit on "quit".
std::string run_command(FaultProxy& proxy, const std::string& line, bool* quit);

}  // namespace zelto_faultproxy
