#include "callback_printer.h"

#include <vector>

#include "failure_text.h"
#include "json_writer.h"

namespace zelto_cli {

namespace {
JsonObject event(const char* cb) {
  JsonObject o;
  o.add("cb", cb);
  return o;
}
std::string bytes(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); }
}  // namespace

#define ZELTO_PRINT(cb, obj) board_.print(cb, (obj).str())

// Before the JSON line, so a script that exits on the callback still explains it.
void CallbackPrinter::failure(const char* cb, uint32_t ecode) {
  if (!err_) return;
  std::string line = failure_line(cb, ecode);
  if (!line.empty()) err_->line(line);
}

void CallbackPrinter::onReconnecting(uint32_t nretry) {
  ZELTO_PRINT("onReconnecting", event("onReconnecting").add("nretry", nretry));
}
void CallbackPrinter::onReconnected(uint32_t fd) {
  ZELTO_PRINT("onReconnected", event("onReconnected").add("fd", fd));
}
void CallbackPrinter::onLoginSuccess(uint32_t uid, uint32_t fd) {
  ZELTO_PRINT("onLoginSuccess", event("onLoginSuccess").add("uid", uid).add("fd", fd));
}
void CallbackPrinter::onLogout(uint32_t ecode) {
  failure("onLogout", ecode);
  ZELTO_PRINT("onLogout", event("onLogout").add("ecode", ecode));
}
void CallbackPrinter::onLoginFailed(uint32_t ecode) {
  failure("onLoginFailed", ecode);
  ZELTO_PRINT("onLoginFailed", event("onLoginFailed").add("ecode", ecode));
}
void CallbackPrinter::onChannelJoined(std::string channelID) {
  ZELTO_PRINT("onChannelJoined", event("onChannelJoined").add("channelID", channelID));
}
void CallbackPrinter::onChannelJoinFailed(std::string channelID, uint32_t ecode) {
  failure("onChannelJoinFailed", ecode);
  ZELTO_PRINT("onChannelJoinFailed",
              event("onChannelJoinFailed").add("channelID", channelID).add("ecode", ecode));
}
void CallbackPrinter::onChannelLeaved(std::string channelID, uint32_t ecode) {
  failure("onChannelLeaved", ecode);
  ZELTO_PRINT("onChannelLeaved",
              event("onChannelLeaved").add("channelID", channelID).add("ecode", ecode));
}
void CallbackPrinter::onChannelUserJoined(std::string account, uint32_t uid) {
  ZELTO_PRINT("onChannelUserJoined",
              event("onChannelUserJoined").add("account", account).add("uid", uid));
}
void CallbackPrinter::onChannelUserLeaved(std::string account, uint32_t uid) {
  ZELTO_PRINT("onChannelUserLeaved",
              event("onChannelUserLeaved").add("account", account).add("uid", uid));
}
void CallbackPrinter::onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) {
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n; ++i) {
    names.emplace_back(accounts && accounts[i] ? accounts[i] : "");
    ids.push_back(uids ? uids[i] : 0);
  }
  ZELTO_PRINT("onChannelUserList",
              event("onChannelUserList").add("n", n).add("accounts", names).add("uids", ids));
}
void CallbackPrinter::onChannelQueryUserNumResult(std::string channelID, uint32_t ecode,
                                                  uint32_t num) {
  failure("onChannelQueryUserNumResult", ecode);
  ZELTO_PRINT("onChannelQueryUserNumResult", event("onChannelQueryUserNumResult")
                                                 .add("channelID", channelID)
                                                 .add("ecode", ecode)
                                                 .add("num", num));
}
void CallbackPrinter::invite(const char* cb, const std::string& channelID,
                             const std::string& account, uint32_t uid) {
  ZELTO_PRINT(cb, event(cb).add("channelID", channelID).add("account", account).add("uid", uid));
}
void CallbackPrinter::onInviteReceived(std::string c, std::string a, uint32_t uid) {
  invite("onInviteReceived", c, a, uid);
}
void CallbackPrinter::onInviteReceivedByPeer(std::string c, std::string a, uint32_t uid) {
  invite("onInviteReceivedByPeer", c, a, uid);
}
void CallbackPrinter::onInviteAcceptedByPeer(std::string c, std::string a, uint32_t uid) {
  invite("onInviteAcceptedByPeer", c, a, uid);
}
void CallbackPrinter::onInviteRefusedByPeer(std::string c, std::string a, uint32_t uid) {
  invite("onInviteRefusedByPeer", c, a, uid);
}
void CallbackPrinter::onInviteEndByPeer(std::string c, std::string a, uint32_t uid) {
  invite("onInviteEndByPeer", c, a, uid);
}
void CallbackPrinter::onInviteEnd(std::string c, std::string a, uint32_t uid) {
  invite("onInviteEnd", c, a, uid);
}
void CallbackPrinter::onInviteFailed(std::string channelID, std::string account, uint32_t uid,
                                     uint32_t ecode) {
  failure("onInviteFailed", ecode);
  ZELTO_PRINT("onInviteFailed", event("onInviteFailed")
                                    .add("channelID", channelID)
                                    .add("account", account)
                                    .add("uid", uid)
                                    .add("ecode", ecode));
}
void CallbackPrinter::onReserved(std::string a, uint32_t b) {
  ZELTO_PRINT("onReserved", event("onReserved").add("a", a).add("b", b));
}
void CallbackPrinter::onMessageSent(std::string msgID) {
  ZELTO_PRINT("onMessageSent", event("onMessageSent").add("msgID", msgID));
}
void CallbackPrinter::onMessageAppReceived(std::string msg) {
  ZELTO_PRINT("onMessageAppReceived", event("onMessageAppReceived").add("msg", msg));
}
void CallbackPrinter::onMessageInstantReceive(std::string account, uint32_t uid,
                                              std::string msg) {
  ZELTO_PRINT("onMessageInstantReceive", event("onMessageInstantReceive")
                                             .add("account", account)
                                             .add("uid", uid)
                                             .add("msg", msg));
}
void CallbackPrinter::onMessageChannelReceive(std::string channelID, std::string account,
                                              uint32_t uid, std::string msg) {
  ZELTO_PRINT("onMessageChannelReceive", event("onMessageChannelReceive")
                                             .add("channelID", channelID)
                                             .add("account", account)
                                             .add("uid", uid)
                                             .add("msg", msg));
}
void CallbackPrinter::onLog(std::string text) { log_.line(wall_clock_text() + "  " + text); }

#undef ZELTO_PRINT

// ---- adapter form -------------------------------------------------------------

void AdapterCallbackPrinter::onReconnecting(uint32_t nretry) { p_.onReconnecting(nretry); }
void AdapterCallbackPrinter::onReconnected(uint32_t fd) { p_.onReconnected(fd); }
void AdapterCallbackPrinter::onLoginSuccess(uint32_t uid, uint32_t fd) {
  p_.onLoginSuccess(uid, fd);
}
void AdapterCallbackPrinter::onLogout(uint32_t ecode) { p_.onLogout(ecode); }
void AdapterCallbackPrinter::onLoginFailed(uint32_t ecode) { p_.onLoginFailed(ecode); }
void AdapterCallbackPrinter::onChannelJoined(const char* c, uint32_t cl) {
  p_.onChannelJoined(bytes(c, cl));
}
void AdapterCallbackPrinter::onChannelJoinFailed(const char* c, uint32_t cl, uint32_t ecode) {
  p_.onChannelJoinFailed(bytes(c, cl), ecode);
}
void AdapterCallbackPrinter::onChannelLeaved(const char* c, uint32_t cl, uint32_t ecode) {
  p_.onChannelLeaved(bytes(c, cl), ecode);
}
void AdapterCallbackPrinter::onChannelUserJoined(const char* a, uint32_t al, uint32_t uid) {
  p_.onChannelUserJoined(bytes(a, al), uid);
}
void AdapterCallbackPrinter::onChannelUserLeaved(const char* a, uint32_t al, uint32_t uid) {
  p_.onChannelUserLeaved(bytes(a, al), uid);
}
void AdapterCallbackPrinter::onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) {
  p_.onChannelUserList(n, accounts, uids);
}
void AdapterCallbackPrinter::onChannelQueryUserNumResult(const char* c, uint32_t cl,
                                                         uint32_t ecode, uint32_t num) {
  p_.onChannelQueryUserNumResult(bytes(c, cl), ecode, num);
}
#define ZELTO_ADAPT_INVITE(name)                                                        \
  void AdapterCallbackPrinter::name(const char* c, uint32_t cl, const char* a, uint32_t al, \
                                    uint32_t uid) {                                       \
    p_.name(bytes(c, cl), bytes(a, al), uid);                                             \
  }
ZELTO_ADAPT_INVITE(onInviteReceived)
ZELTO_ADAPT_INVITE(onInviteReceivedByPeer)
ZELTO_ADAPT_INVITE(onInviteAcceptedByPeer)
ZELTO_ADAPT_INVITE(onInviteRefusedByPeer)
ZELTO_ADAPT_INVITE(onInviteEndByPeer)
ZELTO_ADAPT_INVITE(onInviteEnd)
#undef ZELTO_ADAPT_INVITE
void AdapterCallbackPrinter::onInviteFailed(const char* c, uint32_t cl, const char* a,
                                            uint32_t al, uint32_t uid, uint32_t ecode) {
  p_.onInviteFailed(bytes(c, cl), bytes(a, al), uid, ecode);
}
void AdapterCallbackPrinter::onReserved(const char* a, uint32_t al, uint32_t b) {
  p_.onReserved(bytes(a, al), b);
}
void AdapterCallbackPrinter::onMessageSent(const char* id, uint32_t idl) {
  p_.onMessageSent(bytes(id, idl));
}
void AdapterCallbackPrinter::onMessageAppReceived(const char* m, uint32_t ml) {
  p_.onMessageAppReceived(bytes(m, ml));
}
void AdapterCallbackPrinter::onMessageInstantReceive(const char* a, uint32_t al, uint32_t uid,
                                                     const char* m, uint32_t ml) {
  p_.onMessageInstantReceive(bytes(a, al), uid, bytes(m, ml));
}
void AdapterCallbackPrinter::onMessageChannelReceive(const char* c, uint32_t cl, const char* a,
                                                     uint32_t al, uint32_t uid, const char* m,
                                                     uint32_t ml) {
  p_.onMessageChannelReceive(bytes(c, cl), bytes(a, al), uid, bytes(m, ml));
}
void AdapterCallbackPrinter::onLog(const char* t, uint32_t tl) { p_.onLog(bytes(t, tl)); }

}  // namespace zelto_cli
