// The settings' log level applied to the log facility, and its names.
#include "sdk2/zeltosdk/log_level.h"

#include "log/zelto_log.h"

namespace zelto_sdk {

static_assert(static_cast<int32_t>(zelto::LogLevel::error) == zelto_log::kLevelError &&
                  static_cast<int32_t>(zelto::LogLevel::info) == zelto_log::kLevelInfo &&
                  static_cast<int32_t>(zelto::LogLevel::debug) == zelto_log::kLevelDebug,
              "a level's value is the highest line level it keeps");

void apply_log_level(zelto::LogLevel level) {
  zelto_log::set_level(static_cast<int32_t>(level));
}

bool log_level_from_name(const std::string& name, zelto::LogLevel& level) {
  static const struct {
    const char* name;
    zelto::LogLevel level;
  } kNames[] = {{"off", zelto::LogLevel::off},
                {"error", zelto::LogLevel::error},
                {"info", zelto::LogLevel::info},
                {"debug", zelto::LogLevel::debug}};
  for (const auto& n : kNames) {
    if (name == n.name) {
      level = n.level;
      return true;
    }
  }
  return false;
}

}  // namespace zelto_sdk
