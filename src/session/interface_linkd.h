// The session engine: one per registered callback, living for the rest of the
// process. Every method runs on the loop thread, except the constructor, which
// runs on the thread of callbackSet before the loop starts.
//
// Layout of the implementation:
//   interface_linkd.cpp   construction, send path, report helpers
//   login.cpp             user_login, the go-steps, logout, link events
//   keepalive.cpp         periodic step, pings, reconnection, kick, user nudges
//   dispatch.cpp          on_recv_data and the uri table
//   p2p_envelope.cpp      send_p2p_message, send_invite_packet, envelope unwrap
//   channels.cpp, messaging.cpp, invites.cpp   the features block below
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "config/zelto_settings.h"
#include "link/conn_linkd.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/liveness.h"
#include "report/report_sender.h"
#include "report/rp_event.h"
#include "session/im_dup_filter.h"
#include "session/string_limits.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zeltosessionsdk {
namespace sox {
struct Marshallable;
}
struct PUserLoginAck;
struct PUserLoginRes;
struct PPlus;
struct PKickUser;
struct PUserSvrMsgRes;
struct PUserJoinMediaGroupRes;
struct PUserJoinGroupNotify2;
struct PUserLeaveGroupNotify2;
struct GetChannelUserListRes;
struct PUserAppRouteMsgRes;
namespace protocol {
namespace zelto_session {
struct PChanMessage;
struct PChanMessageRes;
struct PP2PMessage;
struct PP2PMessage2;
struct PIMMessage;
struct PInviteUser2;
struct PInviteUserAck;
struct PAcceptInvite;
struct PRejectInvite;
struct PFailedInvite;
struct PByeInvite;
struct PGetChannelUserNumRes;
}  // namespace zelto_session
}  // namespace protocol
}  // namespace zeltosessionsdk

// Tests and fuzz targets reach the private state through this (defined there).
struct InterfaceLinkDTestAccess;

class InterfaceLinkD : public conn_linkd::Conn_LinkD_Events {
 public:
  // Session states (m_state).
  enum State : uint32_t {
    kClosed = 0,
    kClosing = 1,
    kChecking = 2,
    kConnecting = 3,
    kConnected = 4,
    kLogined = 5,
  };

  // cb: not owned, must outlive the engine (null is replaced by a do-nothing
  // callback). settings: addresses and every time constant; copied.
  InterfaceLinkD(zelto_sdk::ICallBack* cb, const zelto::Settings& settings);
  InterfaceLinkD(const InterfaceLinkD&) = delete;
  InterfaceLinkD& operator=(const InterfaceLinkD&) = delete;
  // The library never destroys an engine (tests do): pending time-outs and
  // lookups of a destroyed one do nothing.
  ~InterfaceLinkD() override;

  // ---- entry points posted by the API object ----
  void user_login(std::string vid, std::string account, std::string token, uint32_t uid,
                  std::string deviceID);
  void user_logout();
  void user_set_background(bool is_background);
  void user_setNetworkStatus(bool isvalid);
  void user_ping();
  void user_dbg(std::string a, std::string b);

  // ---- link connector events (Conn_LinkD_Events) ----
  void on_ConnLinkD_connected(uint32_t connID) override;
  void on_ConnLinkD_connectFailed(uint32_t connID) override;
  void on_ConnLinkD_recvData(uint32_t connID, const std::string& frame) override;
  void on_ConnLinkD_disconnected(uint32_t connID) override;
  // A new report event with the common keys; the caller adds keys and hands it to report().
  std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) override;

  // ---- inbound dispatch ----
  // One whole frame (header and body), from the link or from an envelope.
  void on_recv_data(const std::string& frame);
  // Envelopes inside envelopes are unwrapped at most this deep; deeper payloads are dropped.
  static constexpr uint32_t kMaxEnvelopeDepth = 8;
  // Uris a peer may put inside an envelope: invitations, instant messages and
  // further envelopes; everything else is the link server's to say.
  static bool is_peer_payload_uri(uint32_t uri);

  // ---- shared helpers (used by every part of the engine) ----
  // Frames the packet (res 200) and hands it to the link; dropped when m_connID is 0.
  void sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet);
  // Hands a finished event to the reporter. Null is ignored.
  void report(std::unique_ptr<zelto_report::RPEvent> ev);
  // newEvent plus "ip" and "port" of the current link.
  std::unique_ptr<zelto_report::RPEvent> newLinkEvent(const std::string& name);
  // Remote address of the current link: empty text / 0 when there is none.
  std::string link_ip() const;
  uint32_t link_port() const;
  // Socket number reported to callbacks; always 0.
  uint32_t link_fd() const { return 0; }
  // Runs fn on the loop thread after ms; does nothing if the engine is gone by then.
  void after(uint32_t ms, std::function<void()> fn);
  // getUID through the link connector with this session's vid; the handler runs
  // once, on the loop thread, and not at all if the engine is gone.
  void resolve_uid(const std::string& account, uint32_t timeout_ms,
                   std::function<void(bool ok, uint32_t uid, std::string account)> handler);
  // The application's callback object (never null).
  zelto_sdk::ICallBack& cb() { return *m_cb; }
  const zelto::Settings& settings() const { return m_settings; }
  // Next request sequence number (post-increment of m_seq).
  uint32_t next_seq() { return m_seq++; }

  // ---- peer-to-peer envelopes ----
  // Wraps an already sealed frame into a PP2PMessage2 and sends it.
  void send_p2p_message(uint32_t to_uid, const std::string& to_account, const std::string& payload,
                        const char* type_name);
  // Builds an invitation-layout packet with the next seq, seals it under uri and
  // sends it in an envelope; returns the inner seq.
  uint32_t send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                              const std::string& channelName, uint32_t uri,
                              const char* type_name, const std::string& data);

  // ---- channels, messaging and invitations ----
  // Entry points.
  void user_channel_join(std::string channel);
  void user_channel_leave(std::string channel);
  void user_channel_query_num(std::string channel, std::string msgID);
  void user_invite_user(std::string channel, std::string account, uint32_t uid);
  void user_invite_phone(std::string channel, std::string phone, uint32_t uid);
  void user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_end(std::string channel, std::string peer, uint32_t peer_uid);
  void user_send_app_msg(std::string msg, std::string msgID);
  void user_send_instant_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_channel_msg(std::string channel, std::string msg, std::string msgID, uint32_t type);
  void user_send_push_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_chat_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID);

  // Called by the session core.
  void rejoin_channel();                   // after a relogin
  void close_channel(uint32_t logout_code);  // a logged-in session reached closed
  void clear_invites();                    // first login reached logined
  // A session closed (for any reason): its channel, rejoin and pending join
  // and queries do not carry over to the next one.
  void clear_channel_state();

  // Packet handlers (called by on_recv_data with the frame's uri and res).
  void on_PUserJoinMediaGroupRes(uint32_t uri, uint16_t res,
                                 zeltosessionsdk::PUserJoinMediaGroupRes& p);
  void on_PUserJoinGroupNotify2(uint32_t uri, uint16_t res, zeltosessionsdk::PUserJoinGroupNotify2& p);
  void on_PUserLeaveGroupNotify2(uint32_t uri, uint16_t res,
                                 zeltosessionsdk::PUserLeaveGroupNotify2& p);
  void on_GetChannelUserListRes(uint32_t uri, uint16_t res, zeltosessionsdk::GetChannelUserListRes& p);
  void on_PGetChannelUserNumRes(uint32_t uri, uint16_t res,
                                zeltosessionsdk::protocol::zelto_session::PGetChannelUserNumRes& p);
  void on_PChanMessage(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PChanMessage& p);
  void on_PChanMessageRes(uint32_t uri, uint16_t res,
                          zeltosessionsdk::protocol::zelto_session::PChanMessageRes& p);
  void on_PUserAppRouteMsgRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserAppRouteMsgRes& p);
  void on_PP2PMessage(uint32_t uri, uint16_t res,
                      zeltosessionsdk::protocol::zelto_session::PP2PMessage& p);
  void on_PIMMessage(uint32_t uri, uint16_t res,
                     zeltosessionsdk::protocol::zelto_session::PIMMessage& p);
  void on_PInviteUser2(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PInviteUser2& p);
  void on_PInviteUserAck(uint32_t uri, uint16_t res,
                         zeltosessionsdk::protocol::zelto_session::PInviteUserAck& p);
  void on_PAcceptInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PAcceptInvite& p);
  void on_PRejectInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PRejectInvite& p);
  void on_PFailedInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PFailedInvite& p);
  void on_PByeInvite(uint32_t uri, uint16_t res,
                     zeltosessionsdk::protocol::zelto_session::PByeInvite& p);

  // The record of one invitation.
  struct InviteInfo {
    enum State : uint32_t {
      check = 0,
      sent = 1,
      received = 2,
      failed = 3,
      acked = 4,
      accepted = 5,
      rejected = 6,
      end = 7,
    };
    std::string channel;
    std::string peer;
    uint32_t peer_uid = 0;
    uint32_t state = check;
    uint32_t id = 0;
    std::string key;
    bool isfromme = false;
  };

  // A user-count query waiting for its answer; number tells a query from a
  // later one with the same message id, so an old time-out leaves the new one be.
  struct PendingQuery {
    std::string channel;
    uint32_t number = 0;
    uint32_t session = 0;  // m_session_n when asked: answers match only in that session
  };

  // Longest text a wire string carries; a longer one would arrive empty.
  static constexpr size_t kMaxWireString = 65535;
  // Bounds of what peers can make us remember. Beyond them: finished invitation
  // records are forgotten oldest first and then new incoming invitations refused;
  // repeat-test entries and uids learnt from peers are forgotten oldest first.
  static constexpr size_t kMaxInvites = 4096;
  static constexpr size_t kMaxInviteBytes = 16u << 20;
  static constexpr size_t kMaxInviteSenders = 65536;
  static constexpr size_t kMaxPeerUids = 65536;
  static constexpr size_t kMaxPeerUidBytes = 16u << 20;

  // Internal steps.
  uint32_t channel_gid(const std::string& channel) const;
  void send_channel_join(uint32_t gid);
  void send_channel_leave(uint32_t gid);
  void finish_query(const std::string& channel, uint32_t ecode);  // 500 or 501, num 0
  void on_query_timeout(const std::string& msgID, uint32_t number);
  void on_join_timeout(uint32_t number);
  static bool is_calling(const InviteInfo& info);
  bool is_dup_invite_seq(uint32_t uid, uint32_t seq);
  InviteInfo* find_invite_info(const std::string& channel, const std::string& peer);
  InviteInfo* get_invite_info(const std::string& channel, const std::string& peer, uint32_t peer_uid,
                              bool isfromme);
  uint32_t lookup_uid(const std::string& account) const;
  // m_uid_cache[vid + peer] = uid for what a peer's packet says; bounded.
  void learn_peer_uid(const std::string& peer, uint32_t uid);
  // False when no record of bytes fits even after forgetting finished ones.
  bool make_room_for_invite(size_t bytes);
  // An invitation whose packets cannot be carried: onInviteFailed(704) at once, no record.
  void fail_unsendable_invite(const std::string& channel, const std::string& peer, uint32_t uid);
  // Ends old by the user when it is still calling (a new invitation replaces it).
  void end_if_calling(const std::string& channel, const std::string& peer, uint32_t uid,
                      InviteInfo* old);
  // The record in received, or null after the "ignore op" log lines.
  InviteInfo* received_invite(const std::string& channel, const std::string& peer);
  void go_invite_check(InviteInfo& info);
  void go_invite_sent(InviteInfo& info);
  void go_invite_end(InviteInfo& info, bool byPeer);
  void go_invite_failed(InviteInfo& info, uint32_t ecode);
  void getUIDInvite(InviteInfo& info, uint32_t retries);
  void on_invite_timeout(const std::string& channel, const std::string& peer, uint32_t id);
  // Seals and sends an instant message; its strings were checked by the caller.
  void send_instant_msg(uint32_t uid, const std::string& account, const std::string& msg,
                        const std::string& msgID);
  void sendMsgMessageDTMF(uint32_t uid, const std::string& msg, const std::string& msgID);
  // The check every operation makes first: false, logged with the parameter
  // and why, when one of its strings cannot be carried; the operation is then
  // not performed.
  bool strings_fit(session_limits::Op op, std::initializer_list<const std::string*> args);
  // True when a message handed to the link now reaches a logged-in server
  // session; otherwise logs that op is dropped for want of a link.
  bool message_link_up(const char* op);

  // Fields.
  std::string m_channel;
  bool m_joined = false;
  bool m_rejoining = false;
  bool m_join_pending = false;    // the last join is unanswered
  bool m_join_timed_out = false;  // the last join failed with its time-out
  uint32_t m_join_n = 0;          // numbers the joins for their time-outs
  uint32_t m_join_sid = 0;        // login attempt (m_getuid_sid) of the last join
  std::string m_join_channel;     // its channel, for the time-out's callback
  uint32_t m_session_n = 0;       // counts closed sessions
  std::map<std::string, PendingQuery> m_queries;           // message id -> query
  uint32_t m_query_n = 0;                                  // numbers the queries
  // (channel, peer) -> record: the pair, since channel + peer alone can collide.
  std::map<std::pair<std::string, std::string>, InviteInfo> m_invites;
  size_t m_invite_bytes = 0;                               // held by m_invites
  // uid -> (ms, seq) of the sender's last invitation packet
  RecentMap<uint32_t, std::pair<uint64_t, uint32_t>> m_invite_seen{kMaxInviteSenders};
  // The m_uid_cache keys that peers' packets wrote, oldest first out of both.
  RecentMap<std::string, bool> m_peer_uid_keys{kMaxPeerUids, kMaxPeerUidBytes};
  ImDupFilter m_im_seen;                                   // instant message ids, bounded
  uint32_t m_invite_id = 0;
  uint64_t m_last_invite_ms = 0;
  // ---- end of channels, messaging and invitations ----

 private:
  friend struct InterfaceLinkDTestAccess;

  // Version text and platform name carried by log lines and reports.
  static constexpr const char* kVersionText = ZELTOSDK_VERSION_STRING;
  static constexpr const char* kPlatformText = "win_r";

  // Connection numbers: drop_link makes the current number stale and closes its
  // attempt; next_attempt starts a new one.
  void drop_link();
  void next_attempt();
  // Reports a link event ("connID", and "mconnID" when asked); false, logged
  // "ignored", when connID is stale.
  bool link_event_is_current(const char* report_name, uint32_t connID, bool with_mconnID);

  // Login and session states.
  void go_checking();
  void resolve_account(uint32_t retries_left, uint32_t sid);
  void go_connecting();
  void go_connected();
  void send_login();
  void go_logined();
  void enter_logined();  // the field changes shared by go_logined and go_relogined
  void go_closing(uint32_t ecode_logout, uint32_t ecode_login);
  void go_closed();
  void on_PUserLoginAck(uint32_t uri, uint16_t res, zeltosessionsdk::PUserLoginAck& p);
  void on_PUserLoginRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserLoginRes& p);
  void on_PUserSvrMsgRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserSvrMsgRes& p);
  void on_PP2PMessage2(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PP2PMessage2& p);

  // Keepalive and reconnection.
  void on_tick();
  void send_ping();
  bool reconnecting();
  void report_reconnect(uint32_t result, uint32_t elapsed_ms);  // the "reconnect" summary
  void go_reconnected();
  void go_relogined();
  void on_PPlus(uint32_t uri, uint16_t res, zeltosessionsdk::PPlus& p);
  void on_PKickUser(uint32_t uri, uint16_t res, zeltosessionsdk::PKickUser& p);

  // Dispatch with the envelope depth of the frame.
  void dispatch(const std::string& frame, uint32_t depth);

  // "[empty]" or "*": the token never reaches a log line or a report.
  const char* masked_token() const;
  uint32_t rnd();

  std::unique_ptr<zelto_report::ReportSender> m_reporter;  // created before the connector
  std::unique_ptr<conn_linkd::Conn_LinkD> m_conn;
  zelto_sdk::ICallBack* m_cb;
  zelto::Settings m_settings;

  std::string vid;
  std::string account;
  std::string token;
  std::string deviceID;
  uint32_t m_uid = 0;
  uint32_t m_seq = 0;
  uint32_t m_connID = 1;
  uint32_t m_ecode = 0;
  uint64_t m_last_ping_ms = 0;
  bool m_last_ping_acked = true;
  uint32_t m_ping_interval;
  uint32_t m_ping_ack_timeout;
  uint32_t m_reconnect_window;
  uint32_t m_reconnect_max;
  uint64_t m_disconnected_ms = 0;
  uint32_t m_reconnecting_n = 0;
  bool m_logined_once = false;
  uint32_t m_state = kClosed;
  uint32_t m_getuid_sid = 0;
  bool m_login_answered = false;
  bool m_background = false;
  std::map<std::string, uint32_t> m_uid_cache;  // vid + account -> uid; never cleared
  mynet::TimerPtr m_timer;                      // the periodic step
  uint64_t m_login_start_ms = 0;
  uint64_t m_reconnect_start_ms = 0;
  uint32_t m_event_n = 0;

  uint32_t m_depth = 0;  // envelope nesting of the frame being dispatched
  mynet::Liveness m_life;  // last: ended first in the destructor
};
