#include "session/interface_linkd.h"

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"

using mynet::now_ms;

namespace {
zelto_sdk::ICallBack g_null_callback;
}

InterfaceLinkD::InterfaceLinkD(zelto_sdk::ICallBack* cb, const zelto::Settings& settings)
    : m_cb(cb ? cb : &g_null_callback),
      m_settings(settings),
      m_ping_interval(settings.ping_interval_ms),
      m_ping_ack_timeout(settings.ping_ack_timeout_ms),
      m_reconnect_window(settings.reconnect_window_ms),
      m_reconnect_max(settings.reconnect_max),
      m_alive(std::make_shared<bool>(true)) {}

InterfaceLinkD::~InterfaceLinkD() { *m_alive = false; }

void InterfaceLinkD::user_login(std::string vid_, std::string account_, std::string token_,
                                uint32_t, std::string deviceID_) {
  log_printf(2, 100,
             "%llu : [if usr] user_login: [%s %u] vid=\"%s\" account=\"%s\" token=\"%s\" uid=%u "
             "deviceID=\"%s\" ",
             now_ms(), "0.9.5.282", 1000905282u, vid_.c_str(), account_.c_str(),
             token_.empty() ? "[empty]" : "*", 0u, deviceID_.c_str());
}
void InterfaceLinkD::user_logout() { log_printf(2, 100, "%llu : [if usr] user_logout", now_ms()); }
void InterfaceLinkD::user_set_background(bool) {}
void InterfaceLinkD::user_setNetworkStatus(bool) {}
void InterfaceLinkD::user_ping() {}
void InterfaceLinkD::user_dbg(std::string, std::string) {}
void InterfaceLinkD::on_ConnLinkD_connected(uint32_t) {}
void InterfaceLinkD::on_ConnLinkD_connectFailed(uint32_t) {}
void InterfaceLinkD::on_ConnLinkD_recvData(uint32_t, const std::string&) {}
void InterfaceLinkD::on_ConnLinkD_disconnected(uint32_t) {}
zelto_report::RPEvent* InterfaceLinkD::newEvent(const std::string&) { return nullptr; }
void InterfaceLinkD::on_recv_data(const std::string&) {}
void InterfaceLinkD::sendMsg(uint32_t, const zeltosessionsdk::sox::Marshallable&) {}
void InterfaceLinkD::report(zelto_report::RPEvent*) {}
std::string InterfaceLinkD::link_ip() const { return std::string(); }
uint32_t InterfaceLinkD::link_port() const { return 0; }
void InterfaceLinkD::after(uint32_t ms, std::function<void()> fn) {
  std::weak_ptr<bool> alive = m_alive;
  mynet::set_timeout(ms, [alive, fn = std::move(fn)]() {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}
void InterfaceLinkD::resolve_uid(const std::string&, uint32_t,
                                 std::function<void(bool, uint32_t, std::string)>) {}
void InterfaceLinkD::send_p2p_message(uint32_t, const std::string&, const std::string&,
                                      const char*) {}
uint32_t InterfaceLinkD::send_invite_packet(uint32_t, const std::string&, const std::string&,
                                            uint32_t, const char*, const std::string&) {
  return 0;
}
