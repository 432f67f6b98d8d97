// Channels: join, leave, rejoin, member notices and lists, user counts.
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"
#include "session/interface_linkd.h"

using mynet::now_ms;

void InterfaceLinkD::user_channel_join(std::string channel) {
  log_printf(2, 100, "%llu : [if usr] user_channel_join channelID=\"%s\"", now_ms(),
             channel.c_str());
}
void InterfaceLinkD::user_channel_leave(std::string channel) {
  log_printf(2, 100, "%llu : [if usr] user_channel_leave channelID=\"%s\"", now_ms(),
             channel.c_str());
}
void InterfaceLinkD::user_channel_query_num(std::string channel, std::string msgID) {
  log_printf(2, 100, "%llu : [if usr] user_channel_query_num channelID=\"%s\" msgID=\"%s\"",
             now_ms(), channel.c_str(), msgID.c_str());
}
void InterfaceLinkD::rejoin_channel() {}
void InterfaceLinkD::close_channel(uint32_t) {}
uint32_t InterfaceLinkD::channel_gid(const std::string&) const { return 0; }
void InterfaceLinkD::send_channel_leave(uint32_t) {}
void InterfaceLinkD::on_query_timeout(const std::string&) {}
void InterfaceLinkD::on_PUserJoinMediaGroupRes(uint32_t, uint16_t,
                                               zeltosessionsdk::PUserJoinMediaGroupRes&) {}
void InterfaceLinkD::on_PUserJoinGroupNotify2(uint32_t, uint16_t,
                                              zeltosessionsdk::PUserJoinGroupNotify2&) {}
void InterfaceLinkD::on_PUserLeaveGroupNotify2(uint32_t, uint16_t,
                                               zeltosessionsdk::PUserLeaveGroupNotify2&) {}
void InterfaceLinkD::on_GetChannelUserListRes(uint32_t, uint16_t,
                                              zeltosessionsdk::GetChannelUserListRes&) {}
void InterfaceLinkD::on_PGetChannelUserNumRes(
    uint32_t, uint16_t, zeltosessionsdk::protocol::zelto_session::PGetChannelUserNumRes&) {}
