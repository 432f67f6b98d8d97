// The session engine: one per registered callback, living for the rest of the
// process. Every method runs on the loop thread, except the constructor, which
// runs on the thread of callbackSet before the loop starts; until the loop
// first runs, that thread may drive the engine too. Debug builds assert this
// at the entry points (user_*, on_ConnLinkD_*, on_recv_data), the features'
// included.
//
// Layout of the implementation:
//   interface_linkd.cpp   construction, send path, report helpers
//   login.cpp             user_login, the go-steps, logout, link events
//   keepalive.cpp         ping timer, pings, reconnection, kick, user nudges
//   dispatch.cpp          on_recv_data and the uri table: {uri, handler} rows
//                         whose handler is the engine's or a feature's own
//   p2p_envelope.cpp      send_p2p_message, send_invite_packet, envelope unwrap
//   features.cpp          the rest of FeatureContext, the test starting points
// The features own their state and their operations: Channels (channels.h),
// Invitations (invitations.h) and Messaging (messaging.h). The API calls
// their user_* operations on them (channels(), invitations(), messaging()),
// the uri table their packet handlers. The engine is their FeatureContext
// (feature_context.h): the session, send path, reports and time-outs, and
// the uid cache, callbacks, settings, outcomes and counters, which they
// reach as the objects they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "config/zelto_settings.h"
#include "link/conn_linkd.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/liveness.h"
#include "mynetlib/loop_thread_check.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "report/report_sender.h"
#include "report/rp_event.h"
#include "session/channels.h"
#include "session/feature_context.h"
#include "session/invitations.h"
#include "session/messaging.h"
#include "session/string_limits.h"
#include "session/uid_cache.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zelto::session {
class SendOutcomes;
struct ClientStats;
}  // namespace zelto::session

// The engine keeps its plain name outside zelto::session: it is what the
// log lines, the docs and every caller call it. Its features live inside.
class InterfaceLinkD : public conn_linkd::Conn_LinkD_Events,
                       private zelto::session::FeatureContext {
 public:
  using Channels = zelto::session::Channels;
  using ClientStats = zelto::session::ClientStats;
  using FeatureContext = zelto::session::FeatureContext;
  using Invitations = zelto::session::Invitations;
  using Messaging = zelto::session::Messaging;
  using SendOutcomes = zelto::session::SendOutcomes;
  using UidCache = zelto::session::UidCache;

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
  void on_ConnLinkD_recvData(uint32_t connID, std::string_view frame) override;
  void on_ConnLinkD_disconnected(uint32_t connID) override;
  // A new report event with the common keys; the caller adds keys and hands it to report().
  std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) override;

  // ---- inbound dispatch ----
  // One whole frame (header and body), from the link or from an envelope;
  // the bytes need to stay valid only during the call.
  void on_recv_data(std::string_view frame);
  // Envelopes inside envelopes are unwrapped at most this deep; deeper payloads are dropped.
  static constexpr uint32_t kMaxEnvelopeDepth = 8;
  // Uris a peer may put inside an envelope: invitations, instant messages and
  // further envelopes; everything else is the link server's to say.
  static bool is_peer_payload_uri(uint32_t uri);

  // ---- peer-to-peer envelopes ----
  // Wraps an already sealed frame into a PP2PMessage2 and sends it.
  void send_p2p_message(uint32_t to_uid, const std::string& to_account, std::string_view payload,
                        const char* type_name) override;
  // Builds an invitation-layout packet with the next seq, seals it under uri and
  // sends it in an envelope; returns the inner seq.
  uint32_t send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                              const std::string& channelName, uint32_t uri, const char* type_name,
                              const std::string& data) override;

  // Longest text a wire string carries; a longer one would arrive empty.
  static constexpr size_t kMaxWireString = 65535;

  // ---- the features: the API calls their operations on them ----
  Channels& channels() { return m_channels; }
  Invitations& invitations() { return m_invitations; }
  Messaging& messaging() { return m_messaging; }

  // ---- for the API object ----
  // Where the outcomes beyond onMessageSent go (null: nowhere, as for the
  // factories' object). Must outlive the engine or be reset first.
  void set_send_outcomes(SendOutcomes* outcomes) { services().outcomes = outcomes; }
  // Where the engine counts what it does (null: its own counters). Before the
  // first operation; must outlive the engine.
  void set_stats(ClientStats* stats);
  // Sends the report events that wait now, instead of after their gathering
  // delay: a stopping client would not be there for it.
  void flush_reports();
  // Frames queued on the kept link that the kernel has not taken yet.
  bool writes_pending() const;

  // ---- for tests and fuzz targets: observers ----
  const UidCache& uid_cacheForTest() const { return m_uid_cache; }
  const conn_linkd::Conn_LinkD& connForTest() const { return *m_conn; }
  uint32_t stateForTest() const { return m_state; }
  uint32_t connIDForTest() const { return m_connID; }
  uint32_t seqForTest() const { return m_seq; }
  bool last_ping_ackedForTest() const { return m_last_ping_acked; }
  uint32_t ping_intervalForTest() const { return m_ping_interval; }
  uint32_t ping_ack_timeoutForTest() const { return m_ping_ack_timeout; }
  uint32_t reconnect_windowForTest() const { return m_reconnect_window; }
  uint32_t reconnect_maxForTest() const { return m_reconnect_max; }
  uint32_t reconnecting_nForTest() const { return m_reconnecting_n; }
  uint64_t disconnected_msForTest() const { return m_disconnected_ms; }
  bool login_answeredForTest() const { return m_login_answered; }
  size_t report_queue_sizeForTest() const { return m_reporter->queue_size(); }

  // ---- for tests and fuzz targets: starting points no link is needed for ----
  // An unfinished login (checking, connecting, connected) or closed, with the
  // close reason that state carries.
  void force_stateForTest(uint32_t state);
  // A logged-in session of vid and account with uid, without a link.
  void force_loginedForTest(const std::string& vid, const std::string& account, uint32_t uid);
  // The connection number (0 makes every send a logged drop).
  void set_connIDForTest(uint32_t id) { m_connID = id; }
  // Uids known before the test's step (as a lookup or a peer would have
  // left them), or forgotten between fuzz inputs.
  UidCache& mutable_uid_cacheForTest() { return m_uid_cache; }

 private:
  // ---- the session as its features see it (FeatureContext, features.cpp) ----
  const std::string& vid() const override { return m_vid; }
  const std::string& account() const override { return m_account; }
  uint32_t uid() const override { return m_uid; }
  bool in_session() const override;
  bool logged_in() const override { return m_state == kLogined; }
  uint32_t login_attempt() const override { return m_getuid_sid; }
  uint32_t conn_id() const override { return m_connID; }
  uint32_t live_conn_id() const override;
  uint32_t link_down_code() const override;
  void cancel_after(uint64_t id) override;

  // ---- shared helpers (session core and the features) ----
  // Frames the packet (res 200) and hands it to the link; dropped when m_connID is 0.
  void sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) override;
  // Hands a finished event to the reporter. Null is ignored.
  void report(std::unique_ptr<zelto_report::RPEvent> ev) override;
  // newEvent plus "ip" and "port" of the current link.
  std::unique_ptr<zelto_report::RPEvent> newLinkEvent(const std::string& name) override;
  // Remote address of the current link: empty text / 0 when there is none.
  std::string link_ip() const;
  uint32_t link_port() const;
  // Socket number reported to callbacks; always 0.
  uint32_t link_fd() const { return 0; }
  // Runs fn on the loop thread after ms; does nothing if the engine is gone by then.
  uint64_t after(uint32_t ms, std::function<void()> fn) override;
  // getUID through the link connector with this session's vid; the handler runs
  // once, on the loop thread, and not at all if the engine is gone.
  void resolve_uid(const std::string& account, uint32_t timeout_ms, UidHandler handler) override;
  // Next request sequence number (post-increment of m_seq).
  uint32_t next_seq() override { return m_seq++; }
  // The check every operation makes first: false, logged with the parameter
  // and why, when one of its strings cannot be carried; the operation is then
  // not performed.
  bool strings_fit(zelto::session::session_limits::Op op, std::initializer_list<const std::string*> args) override;
  // True when a message handed to the link now reaches a logged-in server
  // session; otherwise logs that op is dropped for want of a link.
  bool message_link_up(const char* op) override;

  // Version text and platform name carried by log lines and reports.
  static constexpr const char* kVersionText = ZELTOSDK_VERSION_STRING;
  static constexpr const char* kPlatformText = "win_r";

  // Connection numbers: drop_link makes the current number stale and closes its
  // attempt (dead: given up as dead, closed with a reset); next_attempt starts
  // a new one.
  void drop_link(bool dead = false);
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
  // Sends PUserLogout and closes the session as the user's logout does (101
  // or 203); the session must not be closed already.
  void end_session_by_user();
  void go_closed();
  void on_PUserLoginAck(uint32_t uri, uint16_t res, zeltosessionsdk::PUserLoginAck& p);
  void on_PUserLoginRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserLoginRes& p);
  void on_PUserSvrMsgRes(uint32_t uri, uint16_t res, zeltosessionsdk::PUserSvrMsgRes& p);
  void on_PP2PMessage2(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PP2PMessage2View& p);

  // Keepalive and reconnection. The keepalive timer is armed for the one thing
  // due next: the deadline of an unanswered ping, else the next ping (none in
  // the background or outside logined). Re-armed wherever that time changes.
  uint64_t keepalive_due();  // now_ms time; ~0 for nothing
  void arm_keepalive();
  void on_keepalive_due();
  // At the deadline of an unanswered ping: decides whether the link is dead
  // (then replaces it) or only behind (then judges again later).
  void judge_ping_ack();
  void send_ping();
  // When the wait for the last ping's answer runs out: ping_ack_timeout after
  // the ping reached the kernel, or after the last judgement that found the
  // link alive.
  unsigned long long ping_ack_deadline_ms();
  // Asked once that wait has run out without an answer: true (logged, and the
  // wait starts over) when the link still moved bytes since the ping or the
  // last judgement, either way; false when it is dead.
  bool link_still_alive_at_ack_deadline();
  // Frames the lost link did not write go out on the new one, once the
  // relogin is answered; its pings and logins are left out.
  void resend_held_frames();
  // Frames held from a lost link are dropped, logged with their count.
  void drop_held_frames(const char* why);
  bool reconnecting();
  // The reconnect policy's step: the next attempt after its wait, or false
  // once the attempts are used up.
  bool reconnect_with_backoff(unsigned long long now);
  uint32_t backoff_wait(uint32_t attempt);
  void report_reconnect(uint32_t result, uint32_t elapsed_ms);  // the "reconnect" summary
  void go_reconnected();
  void go_relogined();
  void on_PPlus(uint32_t uri, uint16_t res, zeltosessionsdk::PPlus& p);
  void on_PKickUser(uint32_t uri, uint16_t res, zeltosessionsdk::PKickUser& p);

  // Dispatch with the envelope depth of the frame.
  void dispatch(std::string_view frame, uint32_t depth);
  // The uri table (dispatch.cpp): a row decodes the body and calls the
  // handler on the object that owns it, the engine or one of its features.
  struct Route {
    uint32_t uri;
    void (*deliver)(InterfaceLinkD& e, uint32_t uri, uint16_t res,
                    zeltosessionsdk::sox::Unpack& body);
  };
  static const Route kRoutes[];
  template <auto Handler>
  static void deliver(InterfaceLinkD& e, uint32_t uri, uint16_t res,
                      zeltosessionsdk::sox::Unpack& body);
  // The engine or the feature of that type.
  template <typename Part>
  Part& part();

  // "[empty]" or "*": the token never reaches a log line or a report.
  const char* masked_token() const;
  uint32_t rnd();

  std::unique_ptr<zelto_report::ReportSender> m_reporter;  // created before the connector
  std::unique_ptr<conn_linkd::Conn_LinkD> m_conn;
  zelto::Settings m_settings;

  std::string m_vid;
  std::string m_account;
  std::string m_token;
  std::string m_device_id;
  uint32_t m_uid = 0;
  uint32_t m_seq = 0;
  uint32_t m_connID = 1;
  uint32_t m_ecode = 0;
  uint64_t m_last_ping_ms = 0;
  bool m_last_ping_acked = true;
  uint64_t m_ping_pos = 0;            // stream position past the last ping
  uint64_t m_ack_wait_from_ms = 0;    // the ping, or the last judgement that found the link alive
  uint64_t m_ack_seen_written = 0;    // link byte counters at that time
  uint64_t m_ack_seen_acked = 0;
  uint64_t m_ack_seen_received = 0;
  uint32_t m_ping_interval;
  uint32_t m_ping_ack_timeout;
  uint32_t m_reconnect_window;
  uint32_t m_reconnect_max;
  std::minstd_rand m_backoff_rng;  // the reconnect policy's jitter, seeded per engine
  uint64_t m_disconnected_ms = 0;
  uint32_t m_reconnecting_n = 0;
  // A reconnect policy's wait runs: the only attempt is the one at its end.
  bool m_backoff_wait = false;
  bool m_logined_once = false;
  uint32_t m_state = kClosed;
  uint32_t m_getuid_sid = 0;
  bool m_login_answered = false;
  uint32_t m_login_seq = 0;  // seqid of the last PUserLogin, which its answer echoes
  // The connect race started while checking (0: none) and whether its link is up.
  uint32_t m_early_conn = 0;
  bool m_early_up = false;
  bool m_background = false;
  UidCache m_uid_cache;
  mynet::TimerPtr m_timer;                      // the keepalive timer
  uint64_t m_login_start_ms = 0;
  uint64_t m_reconnect_start_ms = 0;
  uint32_t m_event_n = 0;

  uint32_t m_depth = 0;  // envelope nesting of the frame being dispatched
  mynet::Liveness m_life;  // time-outs and lookups are bound to it; ended first

  std::unique_ptr<ClientStats> m_own_stats;
  uint64_t m_ping_sent_us = 0;
  // The running login's time-outs, cancelled once their wait is over.
  uint64_t m_check_timeout = 0;
  uint64_t m_login_timeout = 0;  // the unanswered ping's send time; 0 when none
  void set_state(uint32_t state);
  // The features, after everything they read.
  Channels m_channels;
  Invitations m_invitations;
  Messaging m_messaging;
};
