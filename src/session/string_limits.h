// The longest strings each engine operation can carry, in one table, and the
// one check every operation makes before it does anything. A string that a
// wire field cannot hold would arrive empty, so such an operation is refused.
// Pure functions, no I/O; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zelto::session {

namespace session_limits {

enum class Op : uint8_t {
  login,
  channel_join,
  channel_leave,
  channel_query,
  invite_user,
  invite_phone,
  invite_accept,
  invite_refuse,
  invite_end,
  app_msg,
  chat_msg,
  instant_msg,
  dtmf_msg,
  channel_msg,
  push_msg,
};

// What the session itself adds to the packets of an operation.
struct Session {
  const std::string& vid;
  const std::string& account;
  const std::string& account_host;  // Host header of the account request
};

// The first string (or whole packet) that cannot be carried; what is null when all fit.
struct Excess {
  const char* what = nullptr;
  size_t size = 0;
  size_t limit = 0;
  explicit operator bool() const { return what != nullptr; }
};

// The engine operation's name, for log lines.
const char* op_name(Op op);

// args: the operation's string parameters in table order (login: vid, account,
// token, deviceID; invitations: channel, peer; messages: as their operation,
// DTMF with its finished text).
Excess check(Op op, const Session& session, std::initializer_list<const std::string*> args);

}  // namespace session_limits

}  // namespace zelto::session
