// Which callback codes are failures worth a line on standard error, and the text
// and hint of each.
#include "failure_text.h"

#include "login_trace.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto_cli {

namespace c = zelto_sdk::codes;

namespace {

// The same code can be a failure for one callback and not for another. A name not listed here
// counts as no failure, so a new failure callback stays silent until it gets a line.
bool is_failure(const std::string& cb, uint32_t ecode) {
  if (cb == "onLoginFailed") return ecode != c::kLoginCancelled;
  if (cb == "onLogout") return ecode != c::kLogoutByUser;
  if (cb == "onChannelLeaved") return ecode == c::kLeaveRemoved || ecode == c::kLeaveSessionEnded;
  if (cb == "onChannelJoinFailed" || cb == "onInviteFailed") return true;
  if (cb == "onChannelQueryUserNumResult") return ecode != c::kOk;
  return false;
}

const char* hint(uint32_t ecode) {
  switch (ecode) {
    case c::kLoginNoAnswer:
      return "the account service could not be reached or answered no uid; is zelto-devserver "
             "running?";
    case c::kLoginTlsHandshake:
      return "is a TLS server on that port? zelto-devserver serves TLS on --link-tls and "
             "--account-tls; without --tls use the plain ports";
    case c::kLoginTlsUntrusted:
      return "pass the CA that signed the server's certificate with --ca FILE";
    case c::kLoginTlsNameMismatch:
      return "the certificate does not name the address or name dialled; give the name it "
             "carries with --tls-name NAME";
    case c::kLoginTlsExpired:
      return "renew the server's certificate, or check this machine's clock";
    case c::kLogoutLinkLost: return "the link server went away; is zelto-devserver still running?";
    case c::kLogoutKicked: return "the same account logged in somewhere else";
    case c::kChannelJoinTimedOut: return "the link server did not answer the join";
    case c::kInviteFailed:
    case c::kInviteTimedOut: return "is the peer logged in, with the same application id?";
    default: return nullptr;
  }
}

}  // namespace

std::string failure_line(const std::string& callback, uint32_t ecode, const LoginTrace* trace) {
  if (!is_failure(callback, ecode)) return "";
  std::string line = "zelto-cli: " + callback + " " + std::to_string(ecode) + ": " +
                     zelto_sdk::codeText(ecode);
  const std::string staged = callback == "onLoginFailed" && ecode == c::kLoginNoAnswer && trace
                                 ? trace->hint()
                                 : std::string();
  if (!staged.empty()) line += " (" + staged + ")";
  else if (const char* h = hint(ecode)) line += std::string(" (") + h + ")";
  return line;
}

}  // namespace zelto_cli
