// The engine's side of its features: the context it lends them (its session,
// sequence numbers, send path, reports, time-outs and uid lookups) and the
// entry points and packets it forwards to them.
#include <memory>
#include <string>
#include <utility>

#include "mynetlib/loop_thread_check.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk_codes.h"

class InterfaceLinkD::Context final : public FeatureContext {
 public:
  explicit Context(InterfaceLinkD& engine) : e_(engine) {}

  const std::string& vid() const override { return e_.vid; }
  const std::string& account() const override { return e_.account; }
  uint32_t uid() const override { return e_.m_uid; }
  bool in_session() const override {
    return e_.m_state != InterfaceLinkD::kClosed && e_.m_state != InterfaceLinkD::kClosing;
  }
  bool logged_in() const override { return e_.m_state == InterfaceLinkD::kLogined; }
  uint32_t login_attempt() const override { return e_.m_getuid_sid; }
  uint32_t conn_id() const override { return e_.m_connID; }
  uint32_t live_conn_id() const override {
    const auto& stream = e_.m_conn->kept_stream();
    return stream && !stream->closed() ? e_.m_connID : 0;
  }
  uint32_t next_seq() override { return e_.next_seq(); }
  void sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) override {
    e_.sendMsg(uri, packet);
  }
  void send_p2p_message(uint32_t to_uid, const std::string& to_account, std::string_view payload,
                        const char* type_name) override {
    e_.send_p2p_message(to_uid, to_account, payload, type_name);
  }
  uint32_t send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                              const std::string& channelName, uint32_t uri, const char* type_name,
                              const std::string& data) override {
    return e_.send_invite_packet(dest_uid, dest_account, channelName, uri, type_name, data);
  }
  std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) override {
    return e_.newEvent(name);
  }
  std::unique_ptr<zelto_report::RPEvent> newLinkEvent(const std::string& name) override {
    return e_.newLinkEvent(name);
  }
  void report(std::unique_ptr<zelto_report::RPEvent> ev) override { e_.report(std::move(ev)); }
  uint64_t after(uint32_t ms, std::function<void()> fn) override {
    return e_.after(ms, std::move(fn));
  }
  void cancel_after(uint64_t id) override { mynet::cancel_timeout(id); }
  void resolve_uid(const std::string& account, uint32_t timeout_ms,
                   std::function<void(bool, uint32_t, std::string)> handler) override {
    e_.resolve_uid(account, timeout_ms, std::move(handler));
  }
  UidCache& uids() override { return e_.m_uid_cache; }
  zelto_sdk::ICallBack& cb() override { return e_.cb(); }
  const zelto::Settings& settings() const override { return e_.m_settings; }
  bool strings_fit(session_limits::Op op,
                   std::initializer_list<const std::string*> args) override {
    return e_.strings_fit(op, args);
  }
  bool message_link_up(const char* op) override { return e_.message_link_up(op); }
  uint32_t link_down_code() const override {
    return e_.m_state == InterfaceLinkD::kLogined ? zelto_sdk::codes::kSendNoLink
                                                  : zelto_sdk::codes::kSendSessionEnded;
  }
  SendOutcomes* outcomes() override { return e_.send_outcomes(); }
  ClientStats* stats() override { return &e_.stats(); }

 private:
  InterfaceLinkD& e_;
};

std::unique_ptr<FeatureContext> InterfaceLinkD::new_context(InterfaceLinkD& engine) {
  return std::make_unique<Context>(engine);
}

void InterfaceLinkD::force_state(uint32_t state) {
  set_state(state);
  m_logined_once = false;
  m_ecode = state == kClosed ? 0 : zelto_sdk::codes::kLoginNoAnswer;
}

void InterfaceLinkD::force_logined(const std::string& vid_, const std::string& account_,
                                   uint32_t uid) {
  vid = vid_;
  account = account_;
  token = vid_;
  m_uid = uid;
  set_state(kLogined);
  m_logined_once = true;
  m_ecode = zelto_sdk::codes::kLogoutLinkLost;
  m_last_ping_acked = true;
  arm_keepalive();
}

// ---- channels ----

void InterfaceLinkD::user_channel_join(std::string channel) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_channels.user_channel_join(std::move(channel));
}
void InterfaceLinkD::user_channel_leave(std::string channel) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_channels.user_channel_leave(std::move(channel));
}
void InterfaceLinkD::user_channel_query_num(std::string channel, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_channels.user_channel_query_num(std::move(channel), std::move(msgID));
}
void InterfaceLinkD::on_PUserJoinMediaGroupRes(uint32_t uri, uint16_t res,
                                               zeltosessionsdk::PUserJoinMediaGroupRes& p) {
  m_channels.on_PUserJoinMediaGroupRes(uri, res, p);
}
void InterfaceLinkD::on_PUserJoinGroupNotify2(uint32_t uri, uint16_t res,
                                              zeltosessionsdk::PUserJoinGroupNotify2& p) {
  m_channels.on_PUserJoinGroupNotify2(uri, res, p);
}
void InterfaceLinkD::on_PUserLeaveGroupNotify2(uint32_t uri, uint16_t res,
                                               zeltosessionsdk::PUserLeaveGroupNotify2& p) {
  m_channels.on_PUserLeaveGroupNotify2(uri, res, p);
}
void InterfaceLinkD::on_GetChannelUserListRes(uint32_t uri, uint16_t res,
                                              zeltosessionsdk::GetChannelUserListRes& p) {
  m_channels.on_GetChannelUserListRes(uri, res, p);
}
void InterfaceLinkD::on_PGetChannelUserNumRes(
    uint32_t uri, uint16_t res, zeltosessionsdk::protocol::zelto_session::PGetChannelUserNumRes& p) {
  m_channels.on_PGetChannelUserNumRes(uri, res, p);
}

// ---- invitations ----

void InterfaceLinkD::user_invite_user(std::string channel, std::string peer, uint32_t uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_invitations.user_invite_user(std::move(channel), std::move(peer), uid);
}
void InterfaceLinkD::user_invite_phone(std::string channel, std::string phone, uint32_t uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_invitations.user_invite_phone(std::move(channel), std::move(phone), uid);
}
void InterfaceLinkD::user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_invitations.user_invite_accept(std::move(channel), std::move(peer), peer_uid);
}
void InterfaceLinkD::user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_invitations.user_invite_refuse(std::move(channel), std::move(peer), peer_uid);
}
void InterfaceLinkD::user_invite_end(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_invitations.user_invite_end(std::move(channel), std::move(peer), peer_uid);
}
void InterfaceLinkD::on_PInviteUser2(uint32_t uri, uint16_t res,
                                     zeltosessionsdk::protocol::zelto_session::PInviteUser2& p) {
  m_invitations.on_PInviteUser2(uri, res, p);
}
void InterfaceLinkD::on_PInviteUserAck(uint32_t uri, uint16_t res,
                                       zeltosessionsdk::protocol::zelto_session::PInviteUserAck& p) {
  m_invitations.on_PInviteUserAck(uri, res, p);
}
void InterfaceLinkD::on_PAcceptInvite(uint32_t uri, uint16_t res,
                                      zeltosessionsdk::protocol::zelto_session::PAcceptInvite& p) {
  m_invitations.on_PAcceptInvite(uri, res, p);
}
void InterfaceLinkD::on_PRejectInvite(uint32_t uri, uint16_t res,
                                      zeltosessionsdk::protocol::zelto_session::PRejectInvite& p) {
  m_invitations.on_PRejectInvite(uri, res, p);
}
void InterfaceLinkD::on_PFailedInvite(uint32_t uri, uint16_t res,
                                      zeltosessionsdk::protocol::zelto_session::PFailedInvite& p) {
  m_invitations.on_PFailedInvite(uri, res, p);
}
void InterfaceLinkD::on_PByeInvite(uint32_t uri, uint16_t res,
                                   zeltosessionsdk::protocol::zelto_session::PByeInvite& p) {
  m_invitations.on_PByeInvite(uri, res, p);
}

// ---- messaging ----

void InterfaceLinkD::user_send_app_msg(std::string msg, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_app_msg(std::move(msg), std::move(msgID));
}
void InterfaceLinkD::user_send_instant_msg(std::string account_, uint32_t uid, std::string msg,
                                           std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_instant_msg(std::move(account_), uid, std::move(msg), std::move(msgID));
}
void InterfaceLinkD::user_send_channel_msg(std::string channel, std::string msg, std::string msgID,
                                           uint32_t type) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_channel_msg(std::move(channel), std::move(msg), std::move(msgID), type);
}
void InterfaceLinkD::user_send_push_msg(std::string account_, uint32_t uid, std::string msg,
                                        std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_push_msg(std::move(account_), uid, std::move(msg), std::move(msgID));
}
void InterfaceLinkD::user_send_chat_msg(std::string account_, uint32_t uid, std::string msg,
                                        std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_chat_msg(std::move(account_), uid, std::move(msg), std::move(msgID));
}
void InterfaceLinkD::user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  m_messaging.user_send_dtmf_msg(uid, std::move(msg), std::move(msgID));
}
void InterfaceLinkD::on_PUserAppRouteMsgRes(uint32_t uri, uint16_t res,
                                            zeltosessionsdk::PUserAppRouteMsgRes& p) {
  m_messaging.on_PUserAppRouteMsgRes(uri, res, p);
}
void InterfaceLinkD::on_PChanMessage(uint32_t uri, uint16_t res,
                                     zeltosessionsdk::protocol::zelto_session::PChanMessage& p) {
  m_messaging.on_PChanMessage(uri, res, p);
}
void InterfaceLinkD::on_PChanMessageRes(
    uint32_t uri, uint16_t res, zeltosessionsdk::protocol::zelto_session::PChanMessageRes& p) {
  m_messaging.on_PChanMessageRes(uri, res, p);
}
void InterfaceLinkD::on_PP2PMessage(uint32_t uri, uint16_t res,
                                    zeltosessionsdk::protocol::zelto_session::PP2PMessage& p) {
  m_messaging.on_PP2PMessage(uri, res, p);
}
void InterfaceLinkD::on_PIMMessage(uint32_t uri, uint16_t res,
                                   zeltosessionsdk::protocol::zelto_session::PIMMessage& p) {
  m_messaging.on_PIMMessage(uri, res, p);
}
