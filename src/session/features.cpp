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
