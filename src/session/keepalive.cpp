// Keepalive and reconnection: PPlus pings on a timer armed for the next one
// or for the answer's deadline, reconnect episodes and relogin, the server's
// kick, and the application's nudges (background, network status, ping, dbg).
#include <algorithm>
#include <climits>

#include "link/conn_linkd.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/link_packets.h"
#include "report/report_sender.h"
#include "report/rp_event.h"
#include "session/client_stats.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk_codes.h"

using namespace zelto::session;

using mynet::now_ms;
namespace sdk = zeltosessionsdk;

namespace {
constexpr uint64_t kNever = ~uint64_t{0};
}  // namespace

uint64_t InterfaceLinkD::keepalive_due() {
  // Nothing to ping during a reconnect wait; its timeout would start an attempt early.
  if (m_state != kLogined || m_backoff_wait) return kNever;
  // The link counts as dead once the answer is more than the time-out late,
  // counted from when the ping reached the kernel (the deadline may move).
  if (!m_last_ping_acked) return ping_ack_deadline_ms() + 1;
  if (m_ping_interval == 0) return kNever;  // background: no periodic ping
  return m_last_ping_ms + m_ping_interval;
}

void InterfaceLinkD::arm_keepalive() {
  const uint64_t due = keepalive_due();
  if (due == kNever) {
    m_timer->cancel();
    return;
  }
  const unsigned long long now = now_ms();
  // One millisecond more: libuv's clock and now_ms tick apart by up to one,
  // and a timer a hair early would only have to be armed again.
  const uint64_t wait = due > now ? due - now + 1 : 0;
  m_timer->start(static_cast<int32_t>(std::min<uint64_t>(wait, INT32_MAX)), 1,
                 [this](mynet::Timer*) { on_keepalive_due(); });
}

void InterfaceLinkD::on_keepalive_due() {
  const uint64_t due = keepalive_due();
  if (due == kNever) return;
  if (now_ms() < due) {
    arm_keepalive();  // moved later since the timer was armed
    return;
  }
  if (!m_last_ping_acked) {
    judge_ping_ack();
    return;
  }
  send_ping();
}

void InterfaceLinkD::judge_ping_ack() {
  // Our own loop may have been too busy to read the answer: judge only once
  // this turn's input has been read (a task posted here runs after it).
  const uint32_t connid = m_connID;
  mynet::post_task(m_life.bind([this, connid] {
    if (m_state != kLogined || m_last_ping_acked) return;
    if (m_connID != connid) {
      arm_keepalive();  // the link changed meanwhile: judge the current one
      return;
    }
    if (link_still_alive_at_ack_deadline()) {
      arm_keepalive();  // the wait started over
      return;
    }
    const unsigned long long at = now_ms();
    log_printf(2, 100, "%llu : [if ---] ping ack timeout %u %llu %llu %u %u", at, m_connID, at,
               static_cast<unsigned long long>(m_last_ping_ms), m_last_ping_acked ? 1u : 0u,
               m_ping_ack_timeout);
    drop_link(true);
    m_conn->connect(m_connID);
    m_last_ping_acked = true;
    // The next ping is one interval after the repair began, not at once into
    // a link that is still connecting; the relogin pings on its own.
    m_last_ping_ms = at;
    arm_keepalive();
  }));
}

void InterfaceLinkD::send_ping() {
  if (!m_last_ping_acked) {
    ZLOG("if msg", "m_last_ping_acked = false, ignore send PPlus : uid=%u ", m_uid);
    return;
  }
  sdk::PPlus p;
  p.uid = m_uid;
  p.stamps = m_background ? sdk::PPlus::kBackground : 0;
  ZLOG("if msg", "send PPlus : [%s] uid=%u stamps=%u", kVersionText, p.uid, p.stamps);
  sendMsg(sdk::PPlus::uri, p);
  m_ping_sent_us = mynet::mono_us();
  m_last_ping_acked = false;
  m_last_ping_ms = now_ms();
  // The answer is awaited from the moment the ping reaches the kernel, which
  // may be long after now behind a backlog of frames.
  m_ping_pos = m_conn->queued_position();
  m_conn->watch_written(m_ping_pos);
  m_ack_wait_from_ms = m_last_ping_ms;
  m_ack_seen_written = m_conn->bytes_written_total();
  m_ack_seen_acked = m_conn->bytes_acked_total();
  m_ack_seen_received = m_conn->bytes_received();
  arm_keepalive();  // the answer's deadline
}

unsigned long long InterfaceLinkD::ping_ack_deadline_ms() {
  unsigned long long from = m_ack_wait_from_ms;
  const unsigned long long written = m_conn->watched_written_ms();
  if (written > from) from = written;
  return from + m_ping_ack_timeout;
}

bool InterfaceLinkD::link_still_alive_at_ack_deadline() {
  const uint64_t written = m_conn->bytes_written_total();
  const uint64_t acked = m_conn->bytes_acked_total();
  const uint64_t received = m_conn->bytes_received();
  // Once the ping is out, its own bytes are no sign of life: only what the
  // kernel took or the peer acknowledged after it, or anything read, counts.
  uint64_t seen_written = m_ack_seen_written;
  uint64_t seen_acked = m_ack_seen_acked;
  if (m_conn->watched_written_ms() != 0) {
    const uint64_t ping_end = written - m_conn->written_position() + m_ping_pos;
    if (ping_end > seen_written) seen_written = ping_end;
    if (ping_end > seen_acked) seen_acked = ping_end;
  }
  const uint64_t sent = written > seen_written ? written - seen_written : 0;
  const uint64_t taken = acked > seen_acked ? acked - seen_acked : 0;
  const uint64_t read = received - m_ack_seen_received;
  if (sent == 0 && taken == 0 && read == 0) return false;
  // Bytes still moving mean the link is alive and the answer waits behind
  // them (our writes, their reading, or ours): the wait starts over from here.
  ZLOG("if ---",
       "ping ack late, link still moving data (%llu bytes written, %llu "
       "taken by the peer, %llu received since): judged later",
       static_cast<unsigned long long>(sent), static_cast<unsigned long long>(taken),
       static_cast<unsigned long long>(read));
  m_ack_seen_written = written;
  m_ack_seen_acked = acked;
  m_ack_seen_received = received;
  m_ack_wait_from_ms = now_ms();
  return true;
}

void InterfaceLinkD::on_PPlus(uint32_t, uint16_t res, sdk::PPlus& p) {
  ZLOG("if msg", "recv ping : res=%u uid=%u stamps=%u", static_cast<unsigned>(res), p.uid,
       p.stamps);
  m_last_ping_acked = true;
  if (m_ping_sent_us != 0) {
    const uint64_t rtt = mynet::mono_us() - m_ping_sent_us;
    m_ping_sent_us = 0;
    ClientStats& s = *stats();
    s.ping_rtt_last_us.store(rtt, std::memory_order_relaxed);
    if (rtt > s.ping_rtt_max_us.load(std::memory_order_relaxed))
      s.ping_rtt_max_us.store(rtt, std::memory_order_relaxed);
    ClientStats::add(s.ping_rtt_sum_us, rtt);
    ClientStats::add(s.pings_answered);
  }
  arm_keepalive();  // the next ping, one interval after the last one
}

uint32_t InterfaceLinkD::backoff_wait(uint32_t attempt) {
  const zelto::Settings& s = m_settings;
  double wait = s.reconnect_wait_first_ms;
  const double factor = s.reconnect_wait_factor_pct / 100.0;
  for (uint32_t i = 1; i < attempt && wait < s.reconnect_wait_max_ms; ++i) wait *= factor;
  if (wait > s.reconnect_wait_max_ms) wait = s.reconnect_wait_max_ms;
  const uint32_t jitter = s.reconnect_jitter_pct > 100 ? 100 : s.reconnect_jitter_pct;
  if (jitter != 0) {
    std::uniform_real_distribution<double> spread(-(jitter / 100.0), jitter / 100.0);
    wait *= 1.0 + spread(m_backoff_rng);
  }
  uint32_t ms = wait < 0 ? 0 : static_cast<uint32_t>(wait);
  if (s.reconnect_delay) ms = s.reconnect_delay(attempt, ms);
  return ms;
}

bool InterfaceLinkD::reconnect_with_backoff(unsigned long long now) {
  const uint32_t max = m_settings.reconnect_attempts_max;
  if (max != 0 && m_reconnecting_n >= max) {
    report_reconnect(0, static_cast<uint32_t>(now - m_reconnect_start_ms));
    return false;
  }
  if (m_reconnecting_n == 0) m_reconnect_start_ms = now;
  ++m_reconnecting_n;
  const uint32_t attempt = m_reconnecting_n;
  const uint32_t wait = backoff_wait(attempt);
  ZLOG("if evt", "CB : onReconnecting n=%u (next attempt in %u ms)", attempt, wait);
  auto ev = newEvent("e_reconnecting");
  ev->setNumber("n", attempt);
  report(std::move(ev));
  // The lost link's ping is never answered; the relogin pings on its own.
  m_backoff_wait = true;
  m_last_ping_acked = true;
  arm_keepalive();
  cb().onReconnecting(attempt);
  const uint32_t link = m_connID;
  after(wait, [this, attempt, link] {
    if (m_reconnecting_n == attempt) m_backoff_wait = false;
    // Still the same wait: no relogin, logout or new attempt came between.
    if (m_state != kLogined || m_reconnecting_n != attempt || m_connID != link) return;
    next_attempt();
  });
  return true;
}

bool InterfaceLinkD::reconnecting() {
  const unsigned long long now = now_ms();
  if (m_settings.reconnect_backoff) return reconnect_with_backoff(now);
  if (m_reconnecting_n < m_reconnect_max && now - m_disconnected_ms < m_reconnect_window) {
    if (m_reconnecting_n == 0) m_reconnect_start_ms = now;
    ++m_reconnecting_n;
    ZLOG("if evt", "CB : onReconnecting n=%u", m_reconnecting_n);
    auto ev = newEvent("e_reconnecting");
    ev->setNumber("n", m_reconnecting_n);
    report(std::move(ev));
    cb().onReconnecting(m_reconnecting_n);
    ZLOG("if evt", "reconnecting m_reconnecting_n = %u", m_reconnecting_n);
    next_attempt();
    return true;
  }
  report_reconnect(0, static_cast<uint32_t>(now - m_reconnect_start_ms));
  return false;
}

void InterfaceLinkD::report_reconnect(uint32_t result, uint32_t elapsed_ms) {
  auto ev = newEvent("reconnect");
  ev->setNumber("_r", result)
      .setNumber("_e", elapsed_ms)
      .setNumber("n", m_reconnecting_n)
      .setText("platform", kPlatformText)
      .setText("ver", kVersionText);
  report(std::move(ev));
}

void InterfaceLinkD::go_reconnected() {
  ZLOG("if sta", "go reconnected");
  send_login();
  m_last_ping_ms = now_ms();
  arm_keepalive();
}

void InterfaceLinkD::go_relogined() {
  ZLOG("if sta", "go relogined");
  m_backoff_wait = false;
  enter_logined();
  resend_held_frames();  // before anything newer, the ping included
  send_ping();

  ZLOG("if evt", "CB : onReconnected n=%u fd=%u", m_reconnecting_n, link_fd());
  const uint32_t e = static_cast<uint32_t>(now_ms() - m_reconnect_start_ms);
  auto ev = newEvent("e_reconnected");
  ev->setNumber("n", m_reconnecting_n).setNumber("fd", link_fd()).setNumber("_e", e);
  report(std::move(ev));
  report_reconnect(1, e);
  m_reconnecting_n = 0;
  ClientStats::add(stats()->reconnections);
  cb().onReconnected(link_fd());
  m_channels.rejoin_channel();
}

void InterfaceLinkD::on_PKickUser(uint32_t, uint16_t res, sdk::PKickUser& p) {
  ZLOG("if msg", "recv PKickUser : uid=%u new_linkd=%u new_ip=%u ", p.uid, p.new_linkd, p.new_ip);
  auto ev = newLinkEvent("m_recv_kick");
  ev->setNumber("res", res);
  report(std::move(ev));
  go_closing(zelto_sdk::codes::kLogoutKicked, 0);
}

void InterfaceLinkD::user_set_background(bool is_background) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr", "user_set_background is_background=%u", is_background ? 1u : 0u);
  auto ev = newEvent("u_bg");
  ev->setNumber("bg", is_background ? 1 : 0);
  report(std::move(ev));
  m_background = is_background;
  m_ping_interval = is_background ? 0 : m_settings.ping_interval_ms;
  send_ping();
}

void InterfaceLinkD::user_setNetworkStatus(bool isvalid) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr", "user_setNetworkStatus isvalid=%u", isvalid ? 1u : 0u);
  auto ev = newEvent("u_sn");
  ev->setNumber("valid", isvalid ? 1 : 0);
  report(std::move(ev));
  if (isvalid) {
    send_ping();
    return;
  }
  drop_link(true);
  if (m_state == kConnecting || m_state == kConnected) {
    // Nothing else would ever move a login that lost its link this way (no
    // event of the new number is pending): start over on a new connection.
    ZLOG("if usr", "network status: reconnect in state=%u", m_state);
    m_conn->connect(m_connID);
  }
}

void InterfaceLinkD::user_ping() {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr", "%s user_ping", kVersionText);
  report(newEvent("u_ping"));
  send_ping();
}

void InterfaceLinkD::user_dbg(std::string a, std::string b) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr", "user_dbg a=\"%s\" b=\"%s\"", a.c_str(), b.c_str());
  auto ev = newEvent("u_dbg");
  ev->setText("a", a).setText("b", b);
  report(std::move(ev));
  if (a == "dbgip") m_conn->set_dbg_ip(b);  // refused (logged) unless empty or dotted IPv4
}

