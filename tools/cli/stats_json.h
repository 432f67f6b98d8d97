// The stats command's line: zeltosdk_stats as one JSON object, members named
// as the struct's fields, per-kind arrays as objects keyed by kind, the
// session state by name. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "zeltosdk/zeltosdk_c.h"

namespace zelto_cli {

// "closed", "closing", "checking", "connecting", "connected", "logged_in",
// "stopped"; "unknown" for a value the library does not define.
const char* state_name(uint32_t state);

// {"cli":"stats","state":"logged_in","channels_joined":1,"msgs_out":{"app":..},...}
std::string stats_json(const zeltosdk_stats& s);

}  // namespace zelto_cli
