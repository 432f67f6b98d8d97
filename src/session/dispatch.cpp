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

using mynet::now_ms;
namespace sdk = zeltosessionsdk;
namespace ss = zeltosessionsdk::protocol::zelto_session;

namespace {

// Decodes the body into a fresh packet and calls the handler with it.
template <typename Packet>
void deliver(InterfaceLinkD* self, void (InterfaceLinkD::*handler)(uint32_t, uint16_t, Packet&),
             uint32_t uri, uint16_t res, sdk::sox::Unpack& body) {
  Packet p;
  p.unmarshal(body);
  (self->*handler)(uri, res, p);
}

}  // namespace

void InterfaceLinkD::on_recv_data(std::string_view frame) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  ClientStats::add(m_stats->frames_in);
  dispatch(frame, 0);
}

void InterfaceLinkD::dispatch(std::string_view frame, uint32_t depth) {
  if (frame.empty()) {
    log_printf(1, 100, "%llu : [if rcv] on_recv_data data.size==0", now_ms());
    return;
  }
  if (frame.size() < sdk::kFrameHeaderSize) {
    log_printf(1, 100, "%llu : [if rcv] on_recv_data wrong data.size==%u", now_ms(),
               static_cast<unsigned>(frame.size()));
    go_closing(zelto_sdk::codes::kLogoutShortFrame, 0);
    return;
  }
  sdk::FrameHeader h;
  sdk::readFrameHeader(frame, h);
  sdk::sox::Unpack body = sdk::frameBody(frame);

  const uint32_t saved_depth = m_depth;
  m_depth = depth;
  switch (h.uri) {
    case sdk::PUserLoginAck::uri:
      deliver(this, &InterfaceLinkD::on_PUserLoginAck, h.uri, h.res, body);
      break;
    case sdk::PUserLoginRes::uri:
      deliver(this, &InterfaceLinkD::on_PUserLoginRes, h.uri, h.res, body);
      break;
    case sdk::PPlus::uri: deliver(this, &InterfaceLinkD::on_PPlus, h.uri, h.res, body); break;
    case sdk::PKickUser::uri:
      deliver(this, &InterfaceLinkD::on_PKickUser, h.uri, h.res, body);
      break;
    case sdk::PUserSvrMsgRes::uri:
      deliver(this, &InterfaceLinkD::on_PUserSvrMsgRes, h.uri, h.res, body);
      break;
    case sdk::PUserJoinMediaGroupRes::uri:
      deliver(this, &InterfaceLinkD::on_PUserJoinMediaGroupRes, h.uri, h.res, body);
      break;
    case sdk::PUserJoinGroupNotify2::uri:
      deliver(this, &InterfaceLinkD::on_PUserJoinGroupNotify2, h.uri, h.res, body);
      break;
    case sdk::PUserLeaveGroupNotify2::uri:
      deliver(this, &InterfaceLinkD::on_PUserLeaveGroupNotify2, h.uri, h.res, body);
      break;
    case sdk::GetChannelUserListRes::uri:
      deliver(this, &InterfaceLinkD::on_GetChannelUserListRes, h.uri, h.res, body);
      break;
    case ss::PGetChannelUserNumRes::uri:
      deliver(this, &InterfaceLinkD::on_PGetChannelUserNumRes, h.uri, h.res, body);
      break;
    case ss::PChanMessage::uri:
      deliver(this, &InterfaceLinkD::on_PChanMessage, h.uri, h.res, body);
      break;
    case ss::PChanMessageRes::uri:
      deliver(this, &InterfaceLinkD::on_PChanMessageRes, h.uri, h.res, body);
      break;
    case sdk::PUserAppRouteMsgRes::uri:
      deliver(this, &InterfaceLinkD::on_PUserAppRouteMsgRes, h.uri, h.res, body);
      break;
    case ss::PP2PMessage::uri:
      deliver(this, &InterfaceLinkD::on_PP2PMessage, h.uri, h.res, body);
      break;
    case ss::PP2PMessage2::uri:
      deliver(this, &InterfaceLinkD::on_PP2PMessage2, h.uri, h.res, body);
      break;
    case ss::PIMMessage::uri:
      deliver(this, &InterfaceLinkD::on_PIMMessage, h.uri, h.res, body);
      break;
    case ss::PInviteUser2::uri:
      deliver(this, &InterfaceLinkD::on_PInviteUser2, h.uri, h.res, body);
      break;
    case ss::PInviteUserAck::uri:
      deliver(this, &InterfaceLinkD::on_PInviteUserAck, h.uri, h.res, body);
      break;
    case ss::PAcceptInvite::uri:
      deliver(this, &InterfaceLinkD::on_PAcceptInvite, h.uri, h.res, body);
      break;
    case ss::PRejectInvite::uri:
      deliver(this, &InterfaceLinkD::on_PRejectInvite, h.uri, h.res, body);
      break;
    case ss::PFailedInvite::uri:
      deliver(this, &InterfaceLinkD::on_PFailedInvite, h.uri, h.res, body);
      break;
    case ss::PByeInvite::uri:
      deliver(this, &InterfaceLinkD::on_PByeInvite, h.uri, h.res, body);
      break;
    default:
      log_printf(1, 100, "%llu : [if rcv] size=%u uri=%d:%-4d res=%u len=%-4u ", now_ms(),
                 static_cast<unsigned>(frame.size()), sdk::uri_service(h.uri),
                 sdk::uri_number(h.uri), static_cast<unsigned>(h.res), h.len);
      break;
  }
  m_depth = saved_depth;
}

void InterfaceLinkD::on_PUserSvrMsgRes(uint32_t, uint16_t, sdk::PUserSvrMsgRes& p) {
  ZLOG("if msg",
       "recv PUserSvrMsgRes : seqId=%u nodeid=%u toUid=%u messageID=\"%s\" "
       "load.size=%u",
       p.seqId, p.nodeid, p.toUid, p.messageID.c_str(), static_cast<unsigned>(p.load.size()));
}
