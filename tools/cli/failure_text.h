// The line zelto-cli writes on standard error when a callback reports a
// failure: the callback, its code, the code's meaning and, where one helps, a
// hint. Pure function.
#pragma once

#include <cstdint>
#include <string>

namespace zelto_cli {

// "" when the callback and code are no failure (a login, a requested logout
// or leave, a count).
// A login that went unanswered is explained by the stage trace saw fail,
// when given and it saw one.
class LoginTrace;
std::string failure_line(const std::string& callback, uint32_t ecode,
                         const LoginTrace* trace = nullptr);

}  // namespace zelto_cli
