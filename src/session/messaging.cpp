// Messaging: application, chat, instant, DTMF, channel and push messages.
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"
#include "session/interface_linkd.h"

using mynet::now_ms;

void InterfaceLinkD::user_send_app_msg(std::string msg, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_app_msg msg=\"%s\" msgID=\"%s\"", now_ms(),
             msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_instant_msg(std::string account, uint32_t uid, std::string msg,
                                           std::string msgID) {
  log_printf(2, 100,
             "%llu : [if usr] user_send_instant_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
             now_ms(), account.c_str(), uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_channel_msg(std::string channel, std::string msg, std::string msgID,
                                           uint32_t type) {
  log_printf(2, 100,
             "%llu : [if usr] user_send_channel_msg channelID=\"%s\" msg=\"%s\" msgID=\"%s\" type=%u",
             now_ms(), channel.c_str(), msg.c_str(), msgID.c_str(), type);
}
void InterfaceLinkD::user_send_push_msg(std::string account, uint32_t uid, std::string msg,
                                        std::string msgID) {
  log_printf(2, 100,
             "%llu : [if usr] user_send_push_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
             now_ms(), account.c_str(), uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_chat_msg(std::string account, uint32_t uid, std::string msg,
                                        std::string msgID) {
  log_printf(2, 100,
             "%llu : [if usr] user_send_chat_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
             now_ms(), account.c_str(), uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_dtmf_msg uid=%u msg=\"%s\" msgID=\"%s\"",
             now_ms(), uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::send_instant_msg(uint32_t, const std::string&, const std::string&,
                                      const std::string&) {}
void InterfaceLinkD::sendMsgMessageDTMF(uint32_t, const std::string&, const std::string&) {}
void InterfaceLinkD::on_PUserAppRouteMsgRes(uint32_t, uint16_t,
                                            zeltosessionsdk::PUserAppRouteMsgRes&) {}
void InterfaceLinkD::on_PChanMessage(uint32_t, uint16_t,
                                     zeltosessionsdk::protocol::zelto_session::PChanMessage&) {}
void InterfaceLinkD::on_PChanMessageRes(
    uint32_t, uint16_t, zeltosessionsdk::protocol::zelto_session::PChanMessageRes&) {}
void InterfaceLinkD::on_PP2PMessage(uint32_t, uint16_t,
                                    zeltosessionsdk::protocol::zelto_session::PP2PMessage&) {}
void InterfaceLinkD::on_PIMMessage(uint32_t, uint16_t,
                                   zeltosessionsdk::protocol::zelto_session::PIMMessage&) {}
