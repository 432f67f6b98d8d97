// What the engine lends its features (channels, invitations, messaging): the
// session they run in, its send path, reports and time-outs (a small virtual
// interface the engine implements and tests can fake), and the session's real
// objects (uid cache, callbacks, settings, outcomes, counters), reached
// directly. Loop thread only; the context outlives every feature given it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "config/zelto_settings.h"
#include "mynetlib/loop_thread_check.h"
#include "report/rp_event.h"
#include "session/string_limits.h"
#include "zeltosdk/zeltosdk.h"

namespace zeltosessionsdk {
namespace sox {
struct Marshallable;
}
}  // namespace zeltosessionsdk

namespace zelto::session {

class SendOutcomes;
struct ClientStats;
class UidCache;

// The session's objects a feature uses as they are. Not owned; each outlives
// the context. outcomes and stats may be null (nobody asked for them).
struct SessionServices {
  UidCache* uids = nullptr;
  zelto_sdk::ICallBack* cb = nullptr;
  const zelto::Settings* settings = nullptr;
  SendOutcomes* outcomes = nullptr;
  ClientStats* stats = nullptr;
};

class FeatureContext {
 public:
  explicit FeatureContext(const SessionServices& services) : m_services(services) {}
  FeatureContext(const FeatureContext&) = delete;
  FeatureContext& operator=(const FeatureContext&) = delete;
  virtual ~FeatureContext() = default;

  // The session: vid and account as given to the login, uid 0 until known.
  virtual const std::string& vid() const = 0;
  virtual const std::string& account() const = 0;
  virtual uint32_t uid() const = 0;
  // False while no session is open (before a login, after its end): requests
  // that would wait for a server's answer are refused then.
  virtual bool in_session() const = 0;
  // True while logged in (also while a relogin is under way).
  virtual bool logged_in() const = 0;
  // Number of the current login attempt; a new user_login starts the next.
  virtual uint32_t login_attempt() const = 0;
  // Number of the current link; answers come only on the link that took the request.
  virtual uint32_t conn_id() const = 0;
  // conn_id() when the link is up to take a frame now, else 0.
  virtual uint32_t live_conn_id() const = 0;

  // Next request sequence number.
  virtual uint32_t next_seq() = 0;
  // Frames the packet (res 200) and hands it to the link.
  virtual void sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) = 0;
  // Wraps an already sealed frame into an envelope for the peer and sends it.
  virtual void send_p2p_message(uint32_t to_uid, const std::string& to_account,
                                std::string_view payload, const char* type_name) = 0;
  // Builds an invitation-layout packet from us to the peer with the next seq,
  // seals it under uri and sends it in an envelope; returns the inner seq.
  virtual uint32_t send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                                      const std::string& channelName, uint32_t uri,
                                      const char* type_name, const std::string& data) = 0;

  // A report event with the session's common keys; newLinkEvent adds the
  // current link's "ip" and "port". report hands it over (null is ignored).
  virtual std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) = 0;
  virtual std::unique_ptr<zelto_report::RPEvent> newLinkEvent(const std::string& name) = 0;
  virtual void report(std::unique_ptr<zelto_report::RPEvent> ev) = 0;

  // Runs fn on the loop thread after ms, unless the context is gone by then.
  // Returns an id for cancel_after (0 when it cannot be cancelled).
  virtual uint64_t after(uint32_t ms, std::function<void()> fn) = 0;
  // Drops a time-out of after whose wait has ended, so it wakes nobody.
  virtual void cancel_after(uint64_t /*id*/) {}
  // Looks account up at the account service with the session's vid; handler
  // runs once, later, on the loop thread, and not at all if the context is gone.
  using UidHandler = std::function<void(bool ok, uint32_t uid, std::string account)>;
  virtual void resolve_uid(const std::string& account, uint32_t timeout_ms, UidHandler handler) = 0;
  // False, logged with the parameter and why, when one of the operation's
  // strings cannot be carried; the operation is then not performed.
  virtual bool strings_fit(session_limits::Op op,
                           std::initializer_list<const std::string*> args) = 0;
  // True when a message handed to the link now reaches a logged-in server
  // session; otherwise logs that op is dropped for want of a link.
  virtual bool message_link_up(const char* op) = 0;
  // Why message_link_up said no: codes::kSendNoLink while logged in (the
  // link is being made again), else codes::kSendSessionEnded.
  virtual uint32_t link_down_code() const { return 0; }

  // ---- the session's objects ----
  // Uids known by vid + account, shared with the login.
  UidCache& uids() { return *m_services.uids; }
  // The application's callback object.
  zelto_sdk::ICallBack& cb() { return *m_services.cb; }
  const zelto::Settings& settings() const { return *m_services.settings; }
  // The outcomes beyond onMessageSent, when a client asked for them.
  SendOutcomes* outcomes() { return m_services.outcomes; }
  // The client's counters, when it keeps them.
  ClientStats* stats() { return m_services.stats; }
  // What the features' entry points assert (debug builds): the thread that
  // built the context, or the loop's once it runs.
  const mynet::LoopThreadCheck& loop_thread() const { return m_thread; }

 protected:
  // The owner points the outcomes and the counters elsewhere before the first operation.
  SessionServices& services() { return m_services; }

 private:
  SessionServices m_services;
  mynet::LoopThreadCheck m_thread;
};

}  // namespace zelto::session
