#include "session/interface_linkd.h"

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"

using mynet::now_ms;

InterfaceLinkD::InterfaceLinkD(zelto_sdk::ICallBack* cb, const zelto::Settings& settings)
    : m_cb(cb), m_settings(settings) {}

void InterfaceLinkD::user_login(std::string vid, std::string account, std::string token,
                                uint32_t uid, std::string deviceID) {
  log_printf(2, 100, "%llu : [if usr] user_login vid=%s account=%s token=%s uid=%u deviceID=%s",
             now_ms(), vid.c_str(), account.c_str(), token.empty() ? "[empty]" : "[hidden]", uid,
             deviceID.c_str());
}
void InterfaceLinkD::user_logout() { log_printf(2, 100, "%llu : [if usr] user_logout", now_ms()); }
void InterfaceLinkD::user_channel_join(std::string channel) {
  log_printf(2, 100, "%llu : [if usr] user_channel_join channelID=\"%s\"", now_ms(), channel.c_str());
}
void InterfaceLinkD::user_channel_leave(std::string channel) {
  log_printf(2, 100, "%llu : [if usr] user_channel_leave channelID=\"%s\"", now_ms(), channel.c_str());
}
void InterfaceLinkD::user_channel_query_num(std::string channel, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_channel_query_num channelID=\"%s\" msgID=\"%s\"", now_ms(),
             channel.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_invite_user(std::string channel, std::string account, uint32_t uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_user %s %s %u", now_ms(), channel.c_str(),
             account.c_str(), uid);
}
void InterfaceLinkD::user_invite_phone(std::string channel, std::string phone, uint32_t uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_phone %s %s %u", now_ms(), channel.c_str(),
             phone.c_str(), uid);
}
void InterfaceLinkD::user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_accept %s %s %u", now_ms(), channel.c_str(),
             peer.c_str(), peer_uid);
}
void InterfaceLinkD::user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_refuse %s %s %u", now_ms(), channel.c_str(),
             peer.c_str(), peer_uid);
}
void InterfaceLinkD::user_invite_end(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_end %s %s %u", now_ms(), channel.c_str(),
             peer.c_str(), peer_uid);
}
void InterfaceLinkD::user_send_app_msg(std::string msg, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_app_msg %s %s", now_ms(), msg.c_str(),
             msgID.c_str());
}
void InterfaceLinkD::user_send_instant_msg(std::string account, uint32_t uid, std::string msg,
                                           std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_instant_msg %s %u %s %s", now_ms(),
             account.c_str(), uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_channel_msg(std::string channel, std::string msg, std::string msgID,
                                           uint32_t type) {
  log_printf(2, 100, "%llu : [if usr] user_send_channel_msg channelID=\"%s\" msg=\"%s\" msgID=\"%s\" type=%u",
             now_ms(), channel.c_str(), msg.c_str(), msgID.c_str(), type);
}
void InterfaceLinkD::user_send_push_msg(std::string account, uint32_t uid, std::string msg,
                                        std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_push_msg %s %u %s %s", now_ms(), account.c_str(),
             uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_chat_msg(std::string account, uint32_t uid, std::string msg,
                                        std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_chat_msg %s %u %s %s", now_ms(), account.c_str(),
             uid, msg.c_str(), msgID.c_str());
}
void InterfaceLinkD::user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_send_dtmf_msg %u %s %s", now_ms(), uid, msg.c_str(),
             msgID.c_str());
}
void InterfaceLinkD::user_set_background(bool is_background) {
  log_printf(2, 100, "%llu : [if usr] user_set_background is_background=%u", now_ms(),
             is_background ? 1u : 0u);
}
void InterfaceLinkD::user_setNetworkStatus(bool isvalid) {
  log_printf(2, 100, "%llu : [if usr] user_setNetworkStatus isvalid=%u", now_ms(),
             isvalid ? 1u : 0u);
}
void InterfaceLinkD::user_ping() { log_printf(2, 100, "%llu : [if usr] user_ping", now_ms()); }
void InterfaceLinkD::user_dbg(std::string a, std::string b) {
  log_printf(2, 100, "%llu : [if usr] user_dbg a=\"%s\" b=\"%s\"", now_ms(), a.c_str(), b.c_str());
}
