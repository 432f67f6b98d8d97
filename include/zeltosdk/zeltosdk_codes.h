// The codes that callbacks carry (every ecode parameter), by name, and a short
// English text for each. Header-only: nothing here is exported by the library.
// Any thread; the texts are static and never freed.
#pragma once

#include <cstdint>

namespace zelto_sdk {
namespace codes {

// onChannelQueryUserNumResult with the count; no error.
constexpr uint32_t kOk = 0;

// onLogout: a logged-in session ended.
constexpr uint32_t kLogoutReloginRefused = 100;     // a relogin was refused by the server
constexpr uint32_t kLogoutByUser = 101;             // the application called logout
constexpr uint32_t kLogoutLinkLost = 102;           // link lost, reconnection given up
constexpr uint32_t kLogoutKicked = 103;             // the server kicked the user
constexpr uint32_t kLogoutShortFrame = 104;         // a frame shorter than its header arrived
constexpr uint32_t kLogoutReloginRefused202 = 105;  // a relogin refused with result 202
constexpr uint32_t kLogoutReloginRefused250 = 106;  // a relogin refused with result 250
constexpr uint32_t kLogoutReloginRefused203 = 107;  // a relogin refused with result 203

// onLoginFailed: the session never logged in.
constexpr uint32_t kLoginNoAnswer = 201;          // account not resolved, time-out or no link
constexpr uint32_t kLoginRefused = 202;           // the server refused the login
constexpr uint32_t kLoginCancelled = 203;         // logout before the login finished
constexpr uint32_t kLoginRefused202 = 204;        // refused with result 202
constexpr uint32_t kLoginRefused250 = 205;        // refused with result 250
constexpr uint32_t kLoginRefused203 = 206;        // refused with result 203
// onLoginFailed, with TLS on (link or account lookup): why the handshake failed.
constexpr uint32_t kLoginTlsHandshake = 210;      // no TLS server there, or the handshake broke
constexpr uint32_t kLoginTlsUntrusted = 211;      // the certificate is not signed by a trusted CA
constexpr uint32_t kLoginTlsNameMismatch = 212;   // the certificate does not name the server
constexpr uint32_t kLoginTlsExpired = 213;        // the certificate expired or is not valid yet

// onChannelJoinFailed.
constexpr uint32_t kChannelJoinRefused = 300;     // the server refused the join
constexpr uint32_t kChannelJoinTimedOut = 301;    // no answer within the join time-out

// onChannelQueryUserNumResult (num is then 0).
constexpr uint32_t kQueryReplaced = 500;          // a newer query with the same id replaced it
constexpr uint32_t kQueryTimedOut = 501;          // no answer within 5 s

// onChannelLeaved.
constexpr uint32_t kLeaveRemoved = 600;           // the server removed the user
constexpr uint32_t kLeaveByUser = 602;            // the application called channelLeave
constexpr uint32_t kLeaveLoggedOut = 603;         // the application logged out in the channel
constexpr uint32_t kLeaveSessionEnded = 604;      // the session ended for another reason

// onInviteFailed.
constexpr uint32_t kInviteFailed = 700;           // self-invitation, or the peer failed or dropped it
constexpr uint32_t kInviteTimedOut = 704;         // not answered in time (20 s, 35 s for phones)

// onChannelJoinFailed, onChannelQueryUserNumResult, onInviteFailed: refused at once.
constexpr uint32_t kTooManyQueued = 900;          // too many operations waiting for the loop thread
constexpr uint32_t kNoSession = 901;              // a join or query with no session: log in first

// on_message_failed of the C interface: an accepted send that was not sent.
constexpr uint32_t kSendNoLink = 910;             // no live link when it was to go out
constexpr uint32_t kSendSessionEnded = 911;       // no session (logged out, or not logged in)
constexpr uint32_t kSendStopped = 912;            // the client stopped before it went out

// Results of the C interface's calls (zeltosdk_c.h), not carried by callbacks.
constexpr uint32_t kSendBoundFull = 902;          // the send bound is full: not accepted
constexpr uint32_t kTextTooLong = 903;            // a text is longer than the wire carries
constexpr uint32_t kNoClient = 904;               // no client, or the client has stopped
constexpr uint32_t kInvalidArgument = 905;        // an invalid argument or option
constexpr uint32_t kStopTimedOut = 906;           // stop did not finish within its time-out
constexpr uint32_t kStopPending = 907;            // stop asked on the loop thread: finishes after
constexpr uint32_t kSetupFailed = 908;            // the client's loop or thread could not be made

}  // namespace codes

// A short text for a callback code ("unknown code" for one no callback carries).
inline const char* codeText(uint32_t code) {
  switch (code) {
    case codes::kOk: return "ok";
    case codes::kLogoutReloginRefused: return "session ended: the server refused a relogin";
    case codes::kLogoutByUser: return "session ended: logged out";
    case codes::kLogoutLinkLost: return "session ended: link lost and reconnection given up";
    case codes::kLogoutKicked: return "session ended: kicked by the server (logged in elsewhere)";
    case codes::kLogoutShortFrame:
      return "session ended: the server sent a frame shorter than its header";
    case codes::kLogoutReloginRefused202: return "session ended: relogin refused (result 202)";
    case codes::kLogoutReloginRefused250: return "session ended: relogin refused (result 250)";
    case codes::kLogoutReloginRefused203: return "session ended: relogin refused (result 203)";
    case codes::kLoginNoAnswer:
      return "login failed: the account was not resolved or no link server answered in time";
    case codes::kLoginRefused: return "login failed: refused by the server";
    case codes::kLoginCancelled: return "login failed: logout before the login finished";
    case codes::kLoginRefused202: return "login failed: refused (result 202)";
    case codes::kLoginRefused250: return "login failed: refused (result 250)";
    case codes::kLoginRefused203: return "login failed: refused (result 203)";
    case codes::kLoginTlsHandshake:
      return "login failed: TLS handshake failed (no TLS server, or the handshake broke off)";
    case codes::kLoginTlsUntrusted:
      return "login failed: the server's TLS certificate is not trusted";
    case codes::kLoginTlsNameMismatch:
      return "login failed: the server's TLS certificate does not name the server";
    case codes::kLoginTlsExpired:
      return "login failed: the server's TLS certificate expired or is not valid yet";
    case codes::kChannelJoinRefused: return "channel join refused by the server";
    case codes::kChannelJoinTimedOut:
      return "channel join timed out: no answer within the join time-out";
    case codes::kQueryReplaced: return "user-count query replaced by a newer one with the same id";
    case codes::kQueryTimedOut: return "user-count query timed out: no answer within 5 s";
    case codes::kLeaveRemoved: return "left the channel: removed by the server";
    case codes::kLeaveByUser: return "left the channel: channelLeave";
    case codes::kLeaveLoggedOut: return "left the channel: logged out";
    case codes::kLeaveSessionEnded: return "left the channel: the session ended";
    case codes::kInviteFailed:
      return "invitation failed: invited oneself, or the peer failed or dropped it";
    case codes::kInviteTimedOut: return "invitation timed out: not answered in time";
    case codes::kTooManyQueued: return "too many requests queued";
    case codes::kNoSession: return "no session: log in first";
    case codes::kSendNoLink: return "not sent: no live link to the server";
    case codes::kSendSessionEnded: return "not sent: no session (logged out or not logged in)";
    case codes::kSendStopped: return "not sent: the client stopped first";
    case codes::kSendBoundFull: return "not accepted: the send bound is full";
    case codes::kTextTooLong: return "not accepted: a text is too long for the wire";
    case codes::kNoClient: return "no client, or the client has stopped";
    case codes::kInvalidArgument: return "invalid argument";
    case codes::kStopTimedOut: return "stop did not finish within its time-out";
    case codes::kStopPending:
      return "stop asked on the client's loop thread: it finishes once control is back in the loop";
    case codes::kSetupFailed: return "the client's loop or thread could not be set up";
    default: return "unknown code";
  }
}

}  // namespace zelto_sdk
