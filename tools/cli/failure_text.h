// The line zelto-cli writes on standard error when a callback reports a
// failure: the callback, its code, the code's meaning and, where one helps, a
// hint. Pure function.
#pragma once

#include <cstdint>
#include <string>

namespace zelto_cli {

// "" when the callback and code are no failure (a login, a requested logout
// or leave, a count).
std::string failure_line(const std::string& callback, uint32_t ecode);

}  // namespace zelto_cli
