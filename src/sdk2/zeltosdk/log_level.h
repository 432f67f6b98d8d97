// The log level of the settings, applied to the log facility, and the names
// that dbg("loglevel", name) accepts. Any thread.
#pragma once

#include <string>

#include "config/zelto_settings.h"

namespace zelto_sdk {

// Sets the log facility's threshold to level, at once for every thread.
void apply_log_level(zelto::LogLevel level);

// "off", "error", "info" or "debug" into level; false, with level untouched,
// for anything else.
bool log_level_from_name(const std::string& name, zelto::LogLevel& level);

}  // namespace zelto_sdk
