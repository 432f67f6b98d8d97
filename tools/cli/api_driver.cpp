#include "api_driver.h"

#include <functional>
#include <map>
#include <string>

namespace zelto_cli {

namespace {

template <typename Api>
using Table = std::map<std::string, std::function<void(Api*, const std::vector<std::string>&,
                                                       const std::vector<uint32_t>&)>>;

const Table<zelto_sdk::IZeltoAPI>& core_table() {
  using A = zelto_sdk::IZeltoAPI;
  using S = std::vector<std::string>;
  using N = std::vector<uint32_t>;
  static const Table<A> t = {
      {"login", [](A* a, const S& s, const N& n) { a->login(s[0], s[1], s[2], n[0], s[3]); }},
      {"logout", [](A* a, const S&, const N&) { a->logout(); }},
      {"channelJoin", [](A* a, const S& s, const N&) { a->channelJoin(s[0]); }},
      {"channelLeave", [](A* a, const S& s, const N&) { a->channelLeave(s[0]); }},
      {"channelQueryUserNum", [](A* a, const S& s, const N&) { a->channelQueryUserNum(s[0]); }},
      {"channelInviteUser",
       [](A* a, const S& s, const N& n) { a->channelInviteUser(s[0], s[1], n[0]); }},
      {"channelInvitePhone",
       [](A* a, const S& s, const N& n) { a->channelInvitePhone(s[0], s[1], n[0]); }},
      {"channelInviteAccept",
       [](A* a, const S& s, const N& n) { a->channelInviteAccept(s[0], s[1], n[0]); }},
      {"channelInviteRefuse",
       [](A* a, const S& s, const N& n) { a->channelInviteRefuse(s[0], s[1], n[0]); }},
      {"channelInviteEnd",
       [](A* a, const S& s, const N& n) { a->channelInviteEnd(s[0], s[1], n[0]); }},
      {"messageAppSend", [](A* a, const S& s, const N&) { a->messageAppSend(s[0], s[1]); }},
      {"messageInstantSend",
       [](A* a, const S& s, const N& n) { a->messageInstantSend(s[0], n[0], s[1], s[2]); }},
      {"messageChannelSend",
       [](A* a, const S& s, const N&) { a->messageChannelSend(s[0], s[1], s[2]); }},
      {"messageChannelSendType2",
       [](A* a, const S& s, const N&) { a->messageChannelSendType2(s[0], s[1], s[2]); }},
      {"messagePushSend",
       [](A* a, const S& s, const N& n) { a->messagePushSend(s[0], n[0], s[1], s[2]); }},
      {"messageChatSend",
       [](A* a, const S& s, const N& n) { a->messageChatSend(s[0], n[0], s[1], s[2]); }},
      {"messageDTMFSend",
       [](A* a, const S& s, const N& n) { a->messageDTMFSend(n[0], s[0], s[1]); }},
      {"setBackground", [](A* a, const S&, const N& n) { a->setBackground(n[0]); }},
      {"setNetworkStatus", [](A* a, const S&, const N& n) { a->setNetworkStatus(n[0]); }},
      {"ping", [](A* a, const S&, const N&) { a->ping(); }},
      {"dbg", [](A* a, const S& s, const N&) { a->dbg(s[0], s[1]); }},
  };
  return t;
}

// (pointer, length) of a string argument.
#define ZS(i) s[i].data(), static_cast<uint32_t>(s[i].size())

const Table<zelto_sdk_win::IZeltoAPI>& adapter_table() {
  using A = zelto_sdk_win::IZeltoAPI;
  using S = std::vector<std::string>;
  using N = std::vector<uint32_t>;
  static const Table<A> t = {
      {"login",
       [](A* a, const S& s, const N& n) { a->login(ZS(0), ZS(1), ZS(2), n[0], ZS(3)); }},
      {"logout", [](A* a, const S&, const N&) { a->logout(); }},
      {"channelJoin", [](A* a, const S& s, const N&) { a->channelJoin(ZS(0)); }},
      {"channelLeave", [](A* a, const S& s, const N&) { a->channelLeave(ZS(0)); }},
      {"channelQueryUserNum", [](A* a, const S& s, const N&) { a->channelQueryUserNum(ZS(0)); }},
      {"channelInviteUser",
       [](A* a, const S& s, const N& n) { a->channelInviteUser(ZS(0), ZS(1), n[0]); }},
      {"channelInvitePhone",
       [](A* a, const S& s, const N& n) { a->channelInvitePhone(ZS(0), ZS(1), n[0]); }},
      {"channelInviteAccept",
       [](A* a, const S& s, const N& n) { a->channelInviteAccept(ZS(0), ZS(1), n[0]); }},
      {"channelInviteRefuse",
       [](A* a, const S& s, const N& n) { a->channelInviteRefuse(ZS(0), ZS(1), n[0]); }},
      {"channelInviteEnd",
       [](A* a, const S& s, const N& n) { a->channelInviteEnd(ZS(0), ZS(1), n[0]); }},
      {"messageAppSend", [](A* a, const S& s, const N&) { a->messageAppSend(ZS(0), ZS(1)); }},
      {"messageInstantSend",
       [](A* a, const S& s, const N& n) { a->messageInstantSend(ZS(0), n[0], ZS(1), ZS(2)); }},
      {"messageChannelSend",
       [](A* a, const S& s, const N&) { a->messageChannelSend(ZS(0), ZS(1), ZS(2)); }},
      {"messageChannelSendType2",
       [](A* a, const S& s, const N&) { a->messageChannelSendType2(ZS(0), ZS(1), ZS(2)); }},
      {"messagePushSend",
       [](A* a, const S& s, const N& n) { a->messagePushSend(ZS(0), n[0], ZS(1), ZS(2)); }},
      {"messageChatSend",
       [](A* a, const S& s, const N& n) { a->messageChatSend(ZS(0), n[0], ZS(1), ZS(2)); }},
      {"messageDTMFSend",
       [](A* a, const S& s, const N& n) { a->messageDTMFSend(n[0], ZS(0), ZS(1)); }},
      {"setBackground", [](A* a, const S&, const N& n) { a->setBackground(n[0]); }},
      {"setNetworkStatus", [](A* a, const S&, const N& n) { a->setNetworkStatus(n[0]); }},
      {"ping", [](A* a, const S&, const N&) { a->ping(); }},
      {"dbg", [](A* a, const S& s, const N&) { a->dbg(ZS(0), ZS(1)); }},
  };
  return t;
}

#undef ZS

template <typename Api>
void dispatch(const Table<Api>& table, Api* api, const Command& cmd) {
  auto it = table.find(cmd.spec->name);
  if (it != table.end()) it->second(api, cmd.strs, cmd.nums);
}

}  // namespace

void CoreDriver::call(const Command& cmd) { dispatch(core_table(), api_, cmd); }

void AdapterDriver::call(const Command& cmd) { dispatch(adapter_table(), api_, cmd); }

}  // namespace zelto_cli
