// Inbound dispatch: every received frame is decoded by its uri and handed to
// its handler; frames that fit nowhere are logged and dropped.
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/uri_format.h"
#include "session/client_stats.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk_codes.h"

using namespace zelto::session;

using mynet::now_ms;
namespace sdk = zeltosessionsdk;
namespace ss = zeltosessionsdk::protocol::zelto_session;

namespace {

// The packet and the object a handler belongs to, from its member pointer.
template <typename Handler>
struct HandlerOf;
// Matches only a non-const member function that returns void and takes (uint32_t, uint16_t,
// Packet&). The primary template has no definition, so a route to a handler of any other shape
// fails to compile instead of being called wrongly.
template <typename Owner, typename Packet>
struct HandlerOf<void (Owner::*)(uint32_t, uint16_t, Packet&)> {
  using owner = Owner;
  using packet = Packet;
};

}  // namespace

// Decodes the body into a fresh packet and calls the handler on its owner.
template <auto Handler>
void InterfaceLinkD::deliver(InterfaceLinkD& e, uint32_t uri, uint16_t res,
                             sdk::sox::Unpack& body) {
  using Of = HandlerOf<decltype(Handler)>;
  // Lives on the stack for this one call: no field carries over from an earlier frame, and a
  // handler must copy or move out whatever it keeps after it returns.
  typename Of::packet p;
  p.unmarshal(body);
  (e.part<typename Of::owner>().*Handler)(uri, res, p);
}

// These specializations must stand above kRoutes, whose rows instantiate deliver and through it
// part for each owner. A route to a handler of a new class needs its own specialization here
// first.
template <>
InterfaceLinkD& InterfaceLinkD::part<InterfaceLinkD>() {
  return *this;
}
template <>
Channels& InterfaceLinkD::part<Channels>() {
  return m_channels;
}
template <>
Messaging& InterfaceLinkD::part<Messaging>() {
  return m_messaging;
}
template <>
Invitations& InterfaceLinkD::part<Invitations>() {
  return m_invitations;
}

// One row per packet received: its uri and the handler on the object that owns it.
const InterfaceLinkD::Route InterfaceLinkD::kRoutes[] = {
    {sdk::PUserLoginAck::uri, &deliver<&InterfaceLinkD::on_PUserLoginAck>},
    {sdk::PUserLoginRes::uri, &deliver<&InterfaceLinkD::on_PUserLoginRes>},
    {sdk::PPlus::uri, &deliver<&InterfaceLinkD::on_PPlus>},
    {sdk::PKickUser::uri, &deliver<&InterfaceLinkD::on_PKickUser>},
    {sdk::PUserSvrMsgRes::uri, &deliver<&InterfaceLinkD::on_PUserSvrMsgRes>},
    {sdk::PUserJoinMediaGroupRes::uri, &deliver<&Channels::on_PUserJoinMediaGroupRes>},
    {sdk::PUserJoinGroupNotify2::uri, &deliver<&Channels::on_PUserJoinGroupNotify2>},
    {sdk::PUserLeaveGroupNotify2::uri, &deliver<&Channels::on_PUserLeaveGroupNotify2>},
    {sdk::GetChannelUserListRes::uri, &deliver<&Channels::on_GetChannelUserListRes>},
    {ss::PGetChannelUserNumRes::uri, &deliver<&Channels::on_PGetChannelUserNumRes>},
    {ss::PChanMessage::uri, &deliver<&Messaging::on_PChanMessage>},
    {ss::PChanMessageRes::uri, &deliver<&Messaging::on_PChanMessageRes>},
    {sdk::PUserAppRouteMsgRes::uri, &deliver<&Messaging::on_PUserAppRouteMsgRes>},
    {ss::PP2PMessage::uri, &deliver<&Messaging::on_PP2PMessage>},
    {ss::PP2PMessage2::uri, &deliver<&InterfaceLinkD::on_PP2PMessage2>},
    {ss::PIMMessage::uri, &deliver<&Messaging::on_PIMMessage>},
    {ss::PInviteUser2::uri, &deliver<&Invitations::on_PInviteUser2>},
    {ss::PInviteUserAck::uri, &deliver<&Invitations::on_PInviteUserAck>},
    {ss::PAcceptInvite::uri, &deliver<&Invitations::on_PAcceptInvite>},
    {ss::PRejectInvite::uri, &deliver<&Invitations::on_PRejectInvite>},
    {ss::PFailedInvite::uri, &deliver<&Invitations::on_PFailedInvite>},
    {ss::PByeInvite::uri, &deliver<&Invitations::on_PByeInvite>},
};

// Counts the frame before any check, so empty, short and unrouted frames are in frames_in too. A
// frame passed straight to dispatch is not counted here.
void InterfaceLinkD::on_recv_data(std::string_view frame) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ClientStats::add(stats()->frames_in);
  dispatch(frame, 0);
}

// depth is 0 for a frame from the link. Handlers take no depth argument, so it reaches them
// through m_depth.
void InterfaceLinkD::dispatch(std::string_view frame, uint32_t depth) {
  // An empty frame is only logged and the session goes on, unlike one of 1 to kFrameHeaderSize - 1
  // bytes, which closes it below.
  if (frame.empty()) {
    log_printf(1, 100, "%llu : [if rcv] on_recv_data data.size==0", now_ms());
    return;
  }
  // Must come before readFrameHeader and frameBody, which work on a frame that holds a whole
  // header.
  if (frame.size() < sdk::kFrameHeaderSize) {
    log_printf(1, 100, "%llu : [if rcv] on_recv_data wrong data.size==%u", now_ms(),
               static_cast<unsigned>(frame.size()));
    go_closing(zelto_sdk::codes::kLogoutShortFrame, 0);
    return;
  }
  sdk::FrameHeader h;
  sdk::readFrameHeader(frame, h);
  sdk::sox::Unpack body = sdk::frameBody(frame);

  // Kept because a handler may call dispatch again: after an inner call with depth 1 returns, the
  // outer handler sees its own 0 again.
  const uint32_t saved_depth = m_depth;
  m_depth = depth;
  const Route* route = nullptr;
  // The first row with the uri wins, so a second row for the same uri would never be reached.
  for (const Route& r : kRoutes) {
    if (r.uri == h.uri) {
      route = &r;
      break;
    }
  }
  if (route) {
    route->deliver(*this, h.uri, h.res, body);
  } else {
    // A uri with no row is no error: the session stays up and the frame's body is left undecoded.
    log_printf(1, 100, "%llu : [if rcv] size=%u uri=%d:%-4d res=%u len=%-4u ", now_ms(),
               static_cast<unsigned>(frame.size()), sdk::uri_service(h.uri), sdk::uri_number(h.uri),
               static_cast<unsigned>(h.res), h.len);
  }
  // Both early returns come before m_depth is changed, so they need no restore.
  m_depth = saved_depth;
}

// Only logs the message, giving the size of its load and not the content; no session state
// changes.
void InterfaceLinkD::on_PUserSvrMsgRes(uint32_t, uint16_t, sdk::PUserSvrMsgRes& p) {
  ZLOG("if msg",
       "recv PUserSvrMsgRes : seqId=%u nodeid=%u toUid=%u messageID=\"%s\" "
       "load.size=%u",
       p.seqId, p.nodeid, p.toUid, p.messageID.c_str(), static_cast<unsigned>(p.load.size()));
}

