// Every packet type of both catalogues with its uri and a factory, for tests
// and the fuzz target that treat all packets alike.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "protocol/link_packets.h"
#include "protocol/session_packets.h"

namespace proto_test {

// One row per packet type. The uri is stored beside the factory because a caller that holds just
// the base pointer has no T to ask for T::uri.
struct PacketKind {
  const char* name;
  uint32_t uri;
  std::function<std::unique_ptr<zeltosessionsdk::sox::Marshallable>()> make;
};

// T must derive from sox::Marshallable, have a static uri and be default constructible. The name
// is passed by hand since the template cannot spell its own argument.
template <class T>
PacketKind kind(const char* name) {
  return PacketKind{name, T::uri, [] { return std::make_unique<T>(); }};
}

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. A packet type missing here is skipped by every loop over the table.
inline const std::vector<PacketKind>& all_packet_kinds() {
  using namespace zeltosessionsdk;
  using namespace zeltosessionsdk::protocol::zelto_session;
  // Order matters a little: the hostile input test draws from one seeded generator across the
  // table, so a new entry in the middle changes the random bodies of those after it.
  static const std::vector<PacketKind> kinds = {
      kind<PUserLogin>("PUserLogin"),
      kind<PUserLoginAck>("PUserLoginAck"),
      kind<PUserLoginRes>("PUserLoginRes"),
      kind<PUserLogout>("PUserLogout"),
      kind<PPlus>("PPlus"),
      kind<PKickUser>("PKickUser"),
      kind<PUserSvrMsg>("PUserSvrMsg"),
      kind<PUserSvrMsgRes>("PUserSvrMsgRes"),
      kind<PUserJoinMediaGroup>("PUserJoinMediaGroup"),
      kind<PUserJoinMediaGroupRes>("PUserJoinMediaGroupRes"),
      kind<PUserLeaveMediaGroup>("PUserLeaveMediaGroup"),
      kind<PUserJoinGroupNotify2>("PUserJoinGroupNotify2"),
      kind<PUserLeaveGroupNotify2>("PUserLeaveGroupNotify2"),
      kind<GetChannelUserListRes>("GetChannelUserListRes"),
      kind<PUserAppRouteMsg>("PUserAppRouteMsg"),
      kind<PUserAppRouteMsgRes>("PUserAppRouteMsgRes"),
      kind<PInviteUser2>("PInviteUser2"),
      kind<PInviteUserAck>("PInviteUserAck"),
      kind<PAcceptInvite>("PAcceptInvite"),
      kind<PRejectInvite>("PRejectInvite"),
      kind<PByeInvite>("PByeInvite"),
      kind<PFailedInvite>("PFailedInvite"),
      kind<PPushMessage>("PPushMessage"),
      kind<PIMMessage>("PIMMessage"),
      kind<PP2PMessage2>("PP2PMessage2"),
      kind<PP2PMessage>("PP2PMessage"),
      kind<PChanMessage>("PChanMessage"),
      kind<PChanMessageRes>("PChanMessageRes"),
      kind<PGetChannelUserNum>("PGetChannelUserNum"),
      kind<PGetChannelUserNumRes>("PGetChannelUserNumRes"),
  };
  return kinds;
}

}  // namespace proto_test
