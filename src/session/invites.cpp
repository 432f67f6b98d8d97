// Invitations: one small state machine per channel and peer.
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"
#include "session/interface_linkd.h"

using mynet::now_ms;

// Each user entry point writes one log line with its arguments and returns, making no record,
// sending no packet and raising no callback. The state steps and packet handlers have empty
// bodies, and the lookups and tests answer null, zero or false whatever they are given. The shared
// state touched here is m_invites, which clear_invites empties.
void InterfaceLinkD::user_invite_user(std::string channel, std::string account, uint32_t uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_user channelID=\"%s\" account=\"%s\" uid=%u",
             now_ms(), channel.c_str(), account.c_str(), uid);
}
void InterfaceLinkD::user_invite_phone(std::string channel, std::string phone, uint32_t uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_phone channelID=\"%s\" phoneNum=\"%s\" uid=%u",
             now_ms(), channel.c_str(), phone.c_str(), uid);
}
void InterfaceLinkD::user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_accept channelID=\"%s\" peer=\"%s\" peer_uid=%u",
             now_ms(), channel.c_str(), peer.c_str(), peer_uid);
}
void InterfaceLinkD::user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_refuse channelID=\"%s\" peer=\"%s\" peer_uid=%u",
             now_ms(), channel.c_str(), peer.c_str(), peer_uid);
}
void InterfaceLinkD::user_invite_end(std::string channel, std::string peer, uint32_t peer_uid) {
  log_printf(2, 100, "%llu : [if usr] user_invite_end channelID=\"%s\" peer=\"%s\" peer_uid=%u",
             now_ms(), channel.c_str(), peer.c_str(), peer_uid);
}
// Destroys the elements, so a pointer or reference to a record must not be kept across this call.
// On an empty container it changes nothing.
void InterfaceLinkD::clear_invites() { m_invites.clear(); }
// The record is not read: the answer is false in every state, sent and received included.
bool InterfaceLinkD::is_calling(const InviteInfo&) { return false; }
// False means "not a repeat". Nothing is remembered between calls, so uid 7 with seq 3 gets false
// the first time and again the second.
bool InterfaceLinkD::is_dup_invite_seq(uint32_t, uint32_t) { return false; }
// Null for every pair, so the result must be tested before it is dereferenced.
InterfaceLinkD::InviteInfo* InterfaceLinkD::find_invite_info(const std::string&,
                                                             const std::string&) {
  return nullptr;
}
// Makes no record: a caller gets null here too, whatever uid and direction it passes.
InterfaceLinkD::InviteInfo* InterfaceLinkD::get_invite_info(const std::string&, const std::string&,
                                                            uint32_t, bool) {
  return nullptr;
}
uint32_t InterfaceLinkD::lookup_uid(const std::string&) const { return 0; }
void InterfaceLinkD::go_invite_check(InviteInfo&) {}
void InterfaceLinkD::go_invite_sent(InviteInfo&) {}
void InterfaceLinkD::go_invite_end(InviteInfo&, bool) {}
void InterfaceLinkD::go_invite_failed(InviteInfo&, uint32_t) {}
void InterfaceLinkD::getUIDInvite(InviteInfo&, uint32_t) {}
// Changes no state, so a timer that fires late or twice has no effect.
void InterfaceLinkD::on_invite_timeout(const std::string&, const std::string&, uint32_t) {}
// This handler and the five after it leave the packet unchanged and send nothing back.
void InterfaceLinkD::on_PInviteUser2(uint32_t, uint16_t,
                                     zeltosessionsdk::protocol::zelto_session::PInviteUser2&) {}
void InterfaceLinkD::on_PInviteUserAck(uint32_t, uint16_t,
                                       zeltosessionsdk::protocol::zelto_session::PInviteUserAck&) {}
void InterfaceLinkD::on_PAcceptInvite(uint32_t, uint16_t,
                                      zeltosessionsdk::protocol::zelto_session::PAcceptInvite&) {}
void InterfaceLinkD::on_PRejectInvite(uint32_t, uint16_t,
                                      zeltosessionsdk::protocol::zelto_session::PRejectInvite&) {}
void InterfaceLinkD::on_PFailedInvite(uint32_t, uint16_t,
                                      zeltosessionsdk::protocol::zelto_session::PFailedInvite&) {}
void InterfaceLinkD::on_PByeInvite(uint32_t, uint16_t,
                                   zeltosessionsdk::protocol::zelto_session::PByeInvite&) {}
