// The C interface client of zelto-cli: its callbacks onto the printer, its options
// from the command line, and the API commands as C calls.
#include "c_client.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelto_cli {

namespace {

std::string s(const char* p, size_t n) { return std::string(p, n); }
CallbackPrinter& p(void* user) { return *static_cast<CallbackPrinter*>(user); }

zeltosdk_callbacks callback_table() {
  zeltosdk_callbacks t{};
  t.size = sizeof(t);
  t.on_reconnecting = [](void* u, uint32_t n) { p(u).onReconnecting(n); };
  t.on_reconnected = [](void* u, uint32_t fd) { p(u).onReconnected(fd); };
  t.on_login_success = [](void* u, uint32_t uid, uint32_t fd) { p(u).onLoginSuccess(uid, fd); };
  t.on_logout = [](void* u, uint32_t e) { p(u).onLogout(e); };
  t.on_login_failed = [](void* u, uint32_t e) { p(u).onLoginFailed(e); };
  t.on_channel_joined = [](void* u, const char* c, size_t cn) { p(u).onChannelJoined(s(c, cn)); };
  t.on_channel_join_failed = [](void* u, const char* c, size_t cn, uint32_t e) {
    p(u).onChannelJoinFailed(s(c, cn), e);
  };
  t.on_channel_leaved = [](void* u, const char* c, size_t cn, uint32_t e) {
    p(u).onChannelLeaved(s(c, cn), e);
  };
  t.on_channel_user_joined = [](void* u, const char* a, size_t an, uint32_t uid) {
    p(u).onChannelUserJoined(s(a, an), uid);
  };
  t.on_channel_user_leaved = [](void* u, const char* a, size_t an, uint32_t uid) {
    p(u).onChannelUserLeaved(s(a, an), uid);
  };
  t.on_channel_user_list = [](void* u, uint32_t n, const char* const* accounts, const size_t*,
                              const uint32_t* uids) {
    // The core form's pointers are not const; the printer only reads them.
    std::vector<char*> a(n);
    std::vector<uint32_t> ids(uids, uids + n);
    for (uint32_t i = 0; i < n; ++i) a[i] = const_cast<char*>(accounts[i]);
    p(u).onChannelUserList(n, a.data(), ids.data());
  };
  t.on_channel_query_user_num_result = [](void* u, const char* c, size_t cn, uint32_t e,
                                          uint32_t num) {
    p(u).onChannelQueryUserNumResult(s(c, cn), e, num);
  };
#define ZELTO_CLI_INVITE_SLOT(slot, method)                                                \
  t.slot = [](void* u, const char* c, size_t cn, const char* a, size_t an, uint32_t uid) { \
    p(u).method(s(c, cn), s(a, an), uid);                                                  \
  };
  ZELTO_CLI_INVITE_SLOT(on_invite_received, onInviteReceived)
  ZELTO_CLI_INVITE_SLOT(on_invite_received_by_peer, onInviteReceivedByPeer)
  ZELTO_CLI_INVITE_SLOT(on_invite_accepted_by_peer, onInviteAcceptedByPeer)
  ZELTO_CLI_INVITE_SLOT(on_invite_refused_by_peer, onInviteRefusedByPeer)
  ZELTO_CLI_INVITE_SLOT(on_invite_end_by_peer, onInviteEndByPeer)
  ZELTO_CLI_INVITE_SLOT(on_invite_end, onInviteEnd)
#undef ZELTO_CLI_INVITE_SLOT
  t.on_invite_failed = [](void* u, const char* c, size_t cn, const char* a, size_t an, uint32_t uid,
                          uint32_t e) { p(u).onInviteFailed(s(c, cn), s(a, an), uid, e); };
  t.on_reserved = [](void* u, const char* a, size_t an, uint32_t b) {
    p(u).onReserved(s(a, an), b);
  };
  t.on_message_sent = [](void* u, const char* id, size_t n) { p(u).onMessageSent(s(id, n)); };
  t.on_message_app_received = [](void* u, const char* m, size_t n) {
    p(u).onMessageAppReceived(s(m, n));
  };
  t.on_message_instant_receive = [](void* u, const char* a, size_t an, uint32_t uid, const char* m,
                                    size_t mn) {
    p(u).onMessageInstantReceive(s(a, an), uid, s(m, mn));
  };
  t.on_message_channel_receive = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                    uint32_t uid, const char* m, size_t mn) {
    p(u).onMessageChannelReceive(s(c, cn), s(a, an), uid, s(m, mn));
  };
  t.on_log = [](void* u, const char* line, size_t n) { p(u).onLog(s(line, n)); };
  return t;
}

const char* or_null(const std::string& v) { return v.empty() ? nullptr : v.c_str(); }

using Strs = std::vector<std::string>;
using Nums = std::vector<uint32_t>;
using Call = std::function<void(zeltosdk_client*, const Strs&, const Nums&)>;

// The string argument i as (pointer, length).
#define ZS(i) s[i].data(), s[i].size()
const std::map<std::string, Call>& table() {
  static const std::map<std::string, Call> t = {
      {"login", [](zeltosdk_client* c, const Strs& s,
                   const Nums& n) { zeltosdk_login(c, ZS(0), ZS(1), ZS(2), n[0], ZS(3)); }},
      {"logout", [](zeltosdk_client* c, const Strs&, const Nums&) { zeltosdk_logout(c); }},
      {"channelJoin",
       [](zeltosdk_client* c, const Strs& s, const Nums&) { zeltosdk_channel_join(c, ZS(0)); }},
      {"channelLeave",
       [](zeltosdk_client* c, const Strs& s, const Nums&) { zeltosdk_channel_leave(c, ZS(0)); }},
      {"channelQueryUserNum", [](zeltosdk_client* c, const Strs& s,
                                 const Nums&) { zeltosdk_channel_query_user_num(c, ZS(0)); }},
      {"channelInviteUser",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_channel_invite_user(c, ZS(0), ZS(1), n[0]);
       }},
      {"channelInvitePhone",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_channel_invite_phone(c, ZS(0), ZS(1), n[0]);
       }},
      {"channelInviteAccept",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_channel_invite_accept(c, ZS(0), ZS(1), n[0]);
       }},
      {"channelInviteRefuse",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_channel_invite_refuse(c, ZS(0), ZS(1), n[0]);
       }},
      {"channelInviteEnd",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_channel_invite_end(c, ZS(0), ZS(1), n[0]);
       }},
      {"messageAppSend", [](zeltosdk_client* c, const Strs& s,
                            const Nums&) { zeltosdk_message_app_send(c, ZS(0), ZS(1)); }},
      {"messageInstantSend",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_message_instant_send(c, ZS(0), n[0], ZS(1), ZS(2));
       }},
      {"messageChannelSend",
       [](zeltosdk_client* c, const Strs& s, const Nums&) {
         zeltosdk_message_channel_send(c, ZS(0), ZS(1), ZS(2));
       }},
      {"messageChannelSendType2",
       [](zeltosdk_client* c, const Strs& s, const Nums&) {
         zeltosdk_message_channel_send_type2(c, ZS(0), ZS(1), ZS(2));
       }},
      {"messagePushSend",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_message_push_send(c, ZS(0), n[0], ZS(1), ZS(2));
       }},
      {"messageChatSend",
       [](zeltosdk_client* c, const Strs& s, const Nums& n) {
         zeltosdk_message_chat_send(c, ZS(0), n[0], ZS(1), ZS(2));
       }},
      {"messageDTMFSend", [](zeltosdk_client* c, const Strs& s,
                             const Nums& n) { zeltosdk_message_dtmf_send(c, n[0], ZS(0), ZS(1)); }},
      {"setBackground",
       [](zeltosdk_client* c, const Strs&, const Nums& n) { zeltosdk_set_background(c, n[0]); }},
      {"setNetworkStatus", [](zeltosdk_client* c, const Strs&,
                              const Nums& n) { zeltosdk_set_network_status(c, n[0]); }},
      {"ping", [](zeltosdk_client* c, const Strs&, const Nums&) { zeltosdk_ping(c); }},
      {"dbg",
       [](zeltosdk_client* c, const Strs& s, const Nums&) { zeltosdk_dbg(c, ZS(0), ZS(1)); }},
  };
  return t;
}
#undef ZS

}  // namespace

zeltosdk_client* new_c_client(const Options& opt, CallbackPrinter* printer) {
  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  if (opt.link.port != 0) {
    o.link_host = opt.link.host.c_str();
    for (const char*& a : o.link_addresses) a = opt.link.host.c_str();
    o.link_port = o.link_alt_ports[0] = o.link_alt_ports[1] = opt.link.port;
  }
  if (opt.account.port != 0) {
    o.account_host = opt.account.host.c_str();
    o.account_port = opt.account.port;
  }
  if (opt.report.port != 0) {
    o.report_host = opt.report.host.c_str();
    o.report_port = opt.report.port;
  }
  if (opt.tls) {
    o.link_tls = o.account_tls = 1;
    o.link_tls_ca_file = o.account_tls_ca_file = or_null(opt.ca);
    o.link_tls_server_name = o.account_tls_server_name = or_null(opt.tls_name);
  }
  const zeltosdk_callbacks t = callback_table();
  return zeltosdk_client_new(&o, &t, printer);  // copies the options' strings
}

void CDriver::call(const Command& cmd) {
  auto it = table().find(cmd.def->name);
  if (it != table().end()) it->second(c_, cmd.strs, cmd.nums);
}

}  // namespace zelto_cli
