// The session as the engine's features see it (the FeatureContext the engine
// implements beyond its own helpers), and the starting points tests and fuzz
// targets set without a link.
#include <string>

#include "mynetlib/event_loop.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk_codes.h"

using namespace zelto::session;

bool InterfaceLinkD::in_session() const { return m_state != kClosed && m_state != kClosing; }

uint32_t InterfaceLinkD::live_conn_id() const {
  const auto& stream = m_conn->kept_stream();
  return stream && !stream->closed() ? m_connID : 0;
}

uint32_t InterfaceLinkD::link_down_code() const {
  return m_state == kLogined ? zelto_sdk::codes::kSendNoLink : zelto_sdk::codes::kSendSessionEnded;
}

void InterfaceLinkD::cancel_after(uint64_t id) { mynet::cancel_timeout(id); }

void InterfaceLinkD::force_stateForTest(uint32_t state) {
  set_state(state);
  m_logined_once = false;
  m_ecode = state == kClosed ? 0 : zelto_sdk::codes::kLoginNoAnswer;
}

void InterfaceLinkD::force_loginedForTest(const std::string& vid_, const std::string& account_,
                                          uint32_t uid) {
  m_vid = vid_;
  m_account = account_;
  m_token = vid_;
  m_uid = uid;
  set_state(kLogined);
  m_logined_once = true;
  m_ecode = zelto_sdk::codes::kLogoutLinkLost;
  m_last_ping_acked = true;
  arm_keepalive();
}

