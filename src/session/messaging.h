// Messaging: application, chat, instant, DTMF, channel and push messages, and
// the duplicate filter of received instant messages. Owned by the engine;
// the API calls its entry points and the engine's uri table its packet
// handlers. Loop thread only; ctx must outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/feature_context.h"
#include "session/im_dup_filter.h"

namespace zelto::session {

class Messaging {
 public:
  explicit Messaging(FeatureContext& ctx) : m_ctx(ctx) {}
  Messaging(const Messaging&) = delete;
  Messaging& operator=(const Messaging&) = delete;

  // Entry points.
  void user_send_app_msg(std::string msg, std::string msgID);
  void user_send_instant_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_channel_msg(std::string channel, std::string msg, std::string msgID, uint32_t type);
  void user_send_push_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_chat_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID);

  // Packet handlers, with the frame's uri and res.
  void on_PUserAppRouteMsgRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserAppRouteMsgRes& p);
  void on_PChanMessage(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PChanMessage& p);
  void on_PChanMessageRes(uint32_t uri, uint16_t res,
                          zeltosessionsdk::protocol::zelto_session::PChanMessageRes& p);
  void on_PP2PMessage(uint32_t uri, uint16_t res,
                      zeltosessionsdk::protocol::zelto_session::PP2PMessage& p);
  void on_PIMMessage(uint32_t uri, uint16_t res,
                     zeltosessionsdk::protocol::zelto_session::PIMMessage& p);

  // ---- for tests and fuzz targets ----
  // Forgets the message ids seen (fuzz targets start each input afresh).
  void resetForTest() { m_im_seen = ImDupFilter(); }
  const ImDupFilter& im_seenForTest() const { return m_im_seen; }

 private:
  // Seals and sends an instant message; its strings were checked by the caller.
  void send_instant_msg(uint32_t uid, const std::string& account, std::string msg,
                        const std::string& msgID);
  void sendMsgMessageDTMF(uint32_t uid, const std::string& msg, const std::string& msgID);
  // True when the strings fit and a link takes the message now; otherwise
  // the send's outcome (if asked for) says why, and false.
  bool can_send(session_limits::Op op, std::initializer_list<const std::string*> args,
                const char* name, const std::string& msgID);
  void sent_without_callback(const std::string& msgID);
  // Adds one message of kind (ClientStats::Kind) and its text's bytes.
  void count(bool out, uint32_t kind, size_t bytes);

  FeatureContext& m_ctx;
  ImDupFilter m_im_seen;  // instant message ids, bounded
};

}  // namespace zelto::session
