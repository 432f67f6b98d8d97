// Read access to a session engine's private state, for assertions, and a
// few setters for tests that must start from a given state.
#pragma once

#include <cstdint>
#include <string>

#include "session/interface_linkd.h"

struct InterfaceLinkDTestAccess {
  static uint32_t state(const InterfaceLinkD& e) { return e.m_state; }
  static uint32_t uid(const InterfaceLinkD& e) { return e.m_uid; }
  static uint32_t connID(const InterfaceLinkD& e) { return e.m_connID; }
  static uint32_t seq(const InterfaceLinkD& e) { return e.m_seq; }
  static uint32_t ecode(const InterfaceLinkD& e) { return e.m_ecode; }
  static bool logined_once(const InterfaceLinkD& e) { return e.m_logined_once; }
  static bool last_ping_acked(const InterfaceLinkD& e) { return e.m_last_ping_acked; }
  static bool login_answered(const InterfaceLinkD& e) { return e.m_login_answered; }
  static uint32_t ping_interval(const InterfaceLinkD& e) { return e.m_ping_interval; }
  static uint32_t ping_ack_timeout(const InterfaceLinkD& e) { return e.m_ping_ack_timeout; }
  static uint32_t reconnect_window(const InterfaceLinkD& e) { return e.m_reconnect_window; }
  static uint32_t reconnect_max(const InterfaceLinkD& e) { return e.m_reconnect_max; }
  static uint32_t reconnecting_n(const InterfaceLinkD& e) { return e.m_reconnecting_n; }
  static uint32_t event_n(const InterfaceLinkD& e) { return e.m_event_n; }
  static const std::string& token(const InterfaceLinkD& e) { return e.token; }
  static const std::string& vid(const InterfaceLinkD& e) { return e.vid; }
  static const std::map<std::string, uint32_t>& uid_cache(const InterfaceLinkD& e) {
    return e.m_uid_cache;
  }
  static std::map<std::string, uint32_t>& uid_cache(InterfaceLinkD& e) { return e.m_uid_cache; }
  static conn_linkd::Conn_LinkD& conn(InterfaceLinkD& e) { return *e.m_conn; }
  static zelto_report::ReportSender& reporter(InterfaceLinkD& e) { return *e.m_reporter; }

  static uint64_t disconnected_ms(const InterfaceLinkD& e) { return e.m_disconnected_ms; }

  // Puts an engine into a state of an unfinished login (checking, connecting,
  // connected) or closed, with the close reason that state carries.
  static void force_state(InterfaceLinkD& e, uint32_t state) {
    e.m_state = state;
    e.m_logined_once = false;
    e.m_ecode = state == InterfaceLinkD::kClosed ? 0 : 201;
  }
  static void set_connID(InterfaceLinkD& e, uint32_t id) { e.m_connID = id; }

  // Puts an engine straight into a logged-in session without a link.
  static void force_logined(InterfaceLinkD& e, const std::string& vid, const std::string& account,
                            uint32_t uid) {
    e.vid = vid;
    e.account = account;
    e.token = vid;
    e.m_uid = uid;
    e.m_state = InterfaceLinkD::kLogined;
    e.m_logined_once = true;
    e.m_ecode = 102;
    e.m_last_ping_acked = true;
  }
};
