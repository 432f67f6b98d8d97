// Construction of the engine, the send path and the helpers shared by every
// part of it (reports, link address, guarded time-outs, account lookups).
#include "session/interface_linkd.h"
#include "mynetlib/zlog.h"

#include <ctime>
#include <random>

#include "link/conn_linkd.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "report/report_sender.h"
#include "report/rp_event.h"
#include "session/client_stats.h"

using namespace zelto::session;

using mynet::now_ms;

namespace {
// Overrides nothing, so the default bodies of ICallBack run; m_cb can then be dereferenced without
// a null test.
struct NullCallback final : zelto_sdk::ICallBack {};
NullCallback g_null_callback;
}

InterfaceLinkD::InterfaceLinkD(zelto_sdk::ICallBack* cb, const zelto::Settings& settings)
    : FeatureContext(SessionServices{&m_uid_cache, cb ? cb : &g_null_callback, &m_settings}),
      m_settings(settings),
      m_ping_interval(settings.ping_interval_ms),
      m_ping_ack_timeout(settings.ping_ack_timeout_ms),
      m_reconnect_window(settings.reconnect_window_ms),
      m_reconnect_max(settings.reconnect_max),
      m_backoff_rng(
          static_cast<uint32_t>(std::random_device()() ^ reinterpret_cast<uintptr_t>(this))),
      m_channels(*this),
      m_invitations(*this),
      m_messaging(*this) {
  m_reporter.reset(new zelto_report::ReportSender(m_settings));
  m_conn.reset(new conn_linkd::Conn_LinkD(this, m_reporter.get(), m_settings));
  // Armed once the session is logged in; the report sender keeps its own.
  m_timer = mynet::make_timer();
  set_stats(nullptr);
}

void InterfaceLinkD::set_stats(ClientStats* stats) {
  if (!stats) {
    if (!m_own_stats) m_own_stats.reset(new ClientStats());
    stats = m_own_stats.get();
  }
  services().stats = stats;
  m_reporter->count_into(&stats->report);
  stats->state.store(m_state, std::memory_order_relaxed);
}

void InterfaceLinkD::set_state(uint32_t state) {
  if (m_state == kChecking && state != kChecking) {
    mynet::cancel_timeout(m_check_timeout);
    m_check_timeout = 0;
  }
  if (state == kClosing || state == kClosed) {
    mynet::cancel_timeout(m_login_timeout);
    m_login_timeout = 0;
  }
  m_state = state;
  stats()->state.store(state, std::memory_order_relaxed);
}

// Only tests destroy an engine. The connector goes first (it reports into the
// reporter and cancels everything it has in flight).
InterfaceLinkD::~InterfaceLinkD() {
  // Ended before the members go, so a lookup handler or time-out that fires during the teardown
  // does nothing.
  m_life.end();
  m_timer.reset();
  m_conn.reset();
  m_reporter.reset();
}

std::unique_ptr<zelto_report::RPEvent> InterfaceLinkD::newEvent(const std::string& name) {
  ++m_event_n;
  auto ev = std::make_unique<zelto_report::RPEvent>();
  ev->setText("_n", name);
  ev->setNumber("nn", m_event_n);
  ev->setText("vid", m_vid);
  ev->setText("account", m_account);
  ev->setNumber("uid", m_uid);
  return ev;
}

void InterfaceLinkD::report(std::unique_ptr<zelto_report::RPEvent> ev) {
  if (ev) m_reporter->report(std::move(ev));
}

std::unique_ptr<zelto_report::RPEvent> InterfaceLinkD::newLinkEvent(const std::string& name) {
  std::unique_ptr<zelto_report::RPEvent> ev = newEvent(name);
  ev->setText("ip", link_ip());
  ev->setNumber("port", link_port());
  return ev;
}

std::string InterfaceLinkD::link_ip() const {
  const auto& s = m_conn->kept_stream();
  return s ? s->peer_address().ip : std::string();
}

uint32_t InterfaceLinkD::link_port() const {
  const auto& s = m_conn->kept_stream();
  return s ? s->peer_address().port : 0;
}

void InterfaceLinkD::sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) {
  if (m_connID == 0) {
    ZLOG("if msg", "sendMsg drop connID=0");
    return;
  }
  if (m_state == kChecking) {
    // A link raced during the account lookup carries PUserLogin first.
    ZLOG("if msg", "sendMsg drop: no login sent yet");
    return;
  }
  m_conn->send(zeltosessionsdk::buildFrameView(uri, packet));
  ClientStats::add(stats()->frames_out);
}

void InterfaceLinkD::resend_held_frames() {
  if (m_conn->held_frames() == 0) return;
  namespace sdk = zeltosessionsdk;
  m_conn->resend_held([](std::string_view frame) {
    sdk::FrameHeader h;
    if (!sdk::readFrameHeader(frame, h)) return true;
    switch (h.uri) {
      // The new link has sent its own login, and pings its own way.
      case sdk::PUserLogin::uri:
      case sdk::PPlus::uri:
      // The channels ask their joins again themselves after a relogin, and a
      // leave or a count of the old link's session means nothing to the new one.
      case sdk::PUserJoinMediaGroup::uri:
      case sdk::PUserLeaveMediaGroup::uri:
      case sdk::PUserSvrMsg::uri:
        return false;
      default:
        return true;
    }
  });
}

void InterfaceLinkD::drop_held_frames(const char* why) {
  const size_t bytes = m_conn->held_bytes();
  const size_t n = m_conn->drop_held();
  if (n == 0) return;
  ZLOG("if msg", "%zu frames (%zu bytes) of a lost link not sent: %s", n, bytes, why);
}

void InterfaceLinkD::drop_link(bool dead) {
  const uint32_t old = m_connID++;
  m_conn->disconnect(old, dead);  // its events now carry a stale number
}

// Counted up before connect so that events of the new attempt match m_connID; if drop_link left 8,
// the attempt runs as 9.
void InterfaceLinkD::next_attempt() {
  ++m_connID;
  m_conn->connect(m_connID);
}

uint64_t InterfaceLinkD::after(uint32_t ms, std::function<void()> fn) {
  return mynet::set_timeout(ms, m_life.bind(std::move(fn)));
}

void InterfaceLinkD::resolve_uid(const std::string& acc, uint32_t timeout_ms, UidHandler handler) {
  m_conn->getUID(m_vid, acc, timeout_ms, m_life.bind(std::move(handler)));
}

const char* InterfaceLinkD::masked_token() const { return m_token.empty() ? "[empty]" : "*"; }

uint32_t InterfaceLinkD::rnd() {
  // One per thread: engines of several clients may run on different threads.
  static thread_local std::mt19937 gen(static_cast<uint32_t>(std::time(nullptr)) ^
                                       std::random_device()());
  return static_cast<uint32_t>(gen());
}

bool InterfaceLinkD::strings_fit(session_limits::Op op,
                                 std::initializer_list<const std::string*> args) {
  const session_limits::Session s{m_vid, m_account, m_settings.account_host};
  const session_limits::Excess e = session_limits::check(op, s, args);
  if (!e) return true;
  ZLOG("if err", "%s not performed: %s of %zu bytes exceeds %zu", session_limits::op_name(op),
       e.what, e.size, e.limit);
  return false;
}

bool InterfaceLinkD::message_link_up(const char* op) {
  const auto& stream = m_conn->kept_stream();
  // Until the server has answered the (re)login, it would not take the message.
  if (m_state == kLogined && m_login_answered && stream && !stream->closed()) return true;
  ZLOG("if err", "%s not sent: no link to the server (state=%u)", op, m_state);
  return false;
}

void InterfaceLinkD::flush_reports() { m_reporter->flush(); }

bool InterfaceLinkD::writes_pending() const {
  return m_conn && m_conn->kept_stream() &&
         m_conn->queued_position() > m_conn->written_position();
}

