// Peer-to-peer envelopes: sealing a session packet into a PP2PMessage2 for
// the link server to relay, and unwrapping a received one.
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/zlog.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "protocol/uri_format.h"
#include "protocol/zelto_sess_packet.h"
#include "report/rp_event.h"
#include "session/interface_linkd.h"

using namespace zelto::session;

using mynet::now_ms;
namespace sdk = zeltosessionsdk;
namespace ss = zeltosessionsdk::protocol::zelto_session;

void InterfaceLinkD::send_p2p_message(uint32_t to_uid, const std::string& to_account,
                                      std::string_view payload, const char* type_name) {
  // The payload is read where it lies: the envelope's bytes are the same as
  // with a copied string.
  ss::PP2PMessage2View m;
  m.vid = m_vid;
  m.from_uid = m_uid;
  m.from_account = m_account;
  m.to_uid = to_uid;
  m.to_account = to_account;
  m.seq = next_seq();
  m.messageID = m_vid + ":" + m_account + ":" + to_account + ":" + type_name + ":" +
                std::to_string(static_cast<uint32_t>(now_ms()));
  m.payloadLen = static_cast<uint16_t>(payload.size());
  if (payload.size() > kMaxWireString) {
    // The wire string cannot hold it: it goes out empty, so say where it was lost.
    ZLOG("if err", "PP2PMessage2 payload of %zu bytes exceeds %zu, sent empty", payload.size(),
         kMaxWireString);
  }
  m.payload = payload;
  ZLOG("if msg",
       "send PP2PMessage2 : uid=%u account=\"%s\" to_uid=%u "
       "to_account=\"%s\" messageID=\"%s\" ",
       m.from_uid, m.from_account.c_str(), m.to_uid, m.to_account.c_str(), m.messageID.c_str());
  sendMsg(ss::PP2PMessage2::uri, m);
}

uint32_t InterfaceLinkD::send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                                            const std::string& channelName, uint32_t uri,
                                            const char* type_name, const std::string& data) {
  ss::InvitePacket p;
  p.source_uid = m_uid;
  p.source_cell = m_account;
  p.dest_uid = dest_uid;
  p.dest_cell = dest_account;
  p.channelName = channelName;
  p.seq = next_seq();
  p.data = data;
  ss::ZeltoSessPacket sealed;
  sealed.pack(uri, p);

  auto ev = newLinkEvent(std::string("m_send_") + type_name);
  ev->setText("peer", dest_account)
      .setNumber("peeruid", dest_uid)
      .setText("cName", channelName)
      .setNumber("seq", p.seq);
  report(std::move(ev));
  ZLOG("if msg",
       "send %s over p2p message : channelName = \"%s\" source_uid=%u "
       "source_cell=\"%s\" dest_uid=%u dest_cell=\"%s\" ",
       type_name, p.channelName.c_str(), p.source_uid, p.source_cell.c_str(), p.dest_uid,
       p.dest_cell.c_str());
  send_p2p_message(dest_uid, dest_account, sealed.bytes(), type_name);
  return p.seq;
}

void InterfaceLinkD::on_PP2PMessage2(uint32_t, uint16_t, ss::PP2PMessage2View& p) {
  ZLOG("if msg", "recv PP2PMessage2 : from_uid=%u from_account=\"%s\"", p.from_uid,
       p.from_account.c_str());
  // Each level is a nested call; a peer must not be able to nest them without bound.
  if (m_depth >= kMaxEnvelopeDepth) {
    log_printf(1, 100,
               "%llu : [if rcv] drop envelope nested deeper than %u levels : from_uid=%u "
               "payload.size=%u",
               now_ms(), kMaxEnvelopeDepth, p.from_uid, static_cast<unsigned>(p.payload.size()));
    return;
  }
  // Another client wrote this payload and the link server only relays it: let it
  // carry what clients say to each other, never what only the server may say
  // (a kick, a login answer, channel notices). A short payload is the peer's
  // garbage, not a broken link, so it is dropped instead of closing the session.
  if (p.payload.empty()) {
    dispatch(p.payload, m_depth + 1);  // only logged
    return;
  }
  sdk::FrameHeader inner;
  if (!sdk::readFrameHeader(p.payload, inner)) {
    log_printf(1, 100,
               "%llu : [if rcv] drop envelope payload of %u bytes, shorter than a frame header : "
               "from_uid=%u",
               now_ms(), static_cast<unsigned>(p.payload.size()), p.from_uid);
    return;
  }
  if (!is_peer_payload_uri(inner.uri)) {
    log_printf(1, 100,
               "%llu : [if rcv] drop envelope payload uri=%s : not a peer-to-peer packet : "
               "from_uid=%u from_account=\"%s\"",
               now_ms(), sdk::format_uri(inner.uri).c_str(), p.from_uid, p.from_account.c_str());
    return;
  }
  dispatch(p.payload, m_depth + 1);
}

bool InterfaceLinkD::is_peer_payload_uri(uint32_t uri) {
  switch (uri) {
    case ss::PInviteUser2::uri:
    case ss::PInviteUserAck::uri:
    case ss::PAcceptInvite::uri:
    case ss::PRejectInvite::uri:
    case ss::PByeInvite::uri:
    case ss::PFailedInvite::uri:
    case ss::PIMMessage::uri:
    case ss::PP2PMessage2::uri:  // nested envelopes, bounded above
      return true;
    default:
      return false;
  }
}

