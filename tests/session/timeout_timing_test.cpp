// Every time-out of the library fires at its time: measured end to end against
// the loopback servers with shrunk settings, from the moment a time-out was
// armed (a log line's stamp, a callback's time, a datagram's build stamp) to
// the moment it acted. Nothing here steps on a fixed period any more, so a
// time-out that comes late shows as lateness, not as a multiple of a step.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace sdk = zeltosessionsdk;
using zelto_linkserver::LoginMode;
using zelto_test::LogCapture;
using zelto_test::run_until;
using zelto_test::World;

namespace {

// How late a time-out may act. The test loop wakes at least every 2 ms, so
// what is left is the machine's scheduling: 20 ms holds on a loaded 2-core
// machine for these sub-second timers, and a periodic step of the old kind
// (hundreds of ms) could never meet it.
constexpr long long kOnTimeToleranceMs = 20;
// How early: the clocks compared tick a millisecond apart, and a frame's trip
// through loopback is counted on one side only.
constexpr long long kEarlyToleranceMs = 3;

// The "%llu : " stamp of the nth (0-based) line containing needle; 0 if none.
unsigned long long stamp_of(const LogCapture& log, const std::string& needle, size_t nth = 0) {
  for (const auto& l : log.lines()) {
    if (l.find(needle) == std::string::npos) continue;
    if (nth-- > 0) continue;
    unsigned long long t = 0;
    return std::sscanf(l.c_str(), "%llu", &t) == 1 ? t : 0;
  }
  return 0;
}

struct Measured {
  long long expected_ms = 0;
  long long took_ms = -1;  // -1: the time-out never acted
};

struct Row {
  const char* name;
  std::function<Measured()> run;
};

Measured login_answer() {
  World w;
  LogCapture log;
  w.link.set_login_mode(LoginMode::kSilent);
  auto& c = w.add_client();
  c->user_login("app1", "t1", "t", 0, "d");
  if (!run_until([&] { return log.contains("[if msg] time out to login, reconnect"); }, 3000))
    return {400, -1};
  const auto sent = stamp_of(log, "[if msg] send PUserLogin");
  const auto fired = stamp_of(log, "[if msg] time out to login, reconnect");
  return {static_cast<long long>(w.settings().login_timeout_ms),
          static_cast<long long>(fired - sent)};
}

Measured account_lookup() {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.account_lookup_timeout_ms = 300;
  auto& c = w.add_client(s);
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  c->user_login("app1", "t2", "t", 0, "d");
  if (!run_until([&] { return log.contains("[ conn ] getUID onResult"); }, 3000)) return {300, -1};
  const auto asked = stamp_of(log, "[ conn ] getUID \"");
  const auto gave_up = stamp_of(log, "[ conn ] getUID onResult");
  c->user_logout();
  return {300, static_cast<long long>(gave_up - asked)};
}

Measured account_check() {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.account_check_ms = 450;
  s.account_lookup_timeout_ms = 5000;
  auto& c = w.add_client(s);
  w.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  c->user_login("app1", "t3", "t", 0, "d");
  if (!run_until([&] { return c.cb.terminal() == 1; }, 3000)) return {450, -1};
  const auto began = stamp_of(log, "[if sta] go checking");
  return {450, static_cast<long long>(c.cb.last("onLoginFailed")->at_ms - began)};
}

// A logged-in client of a world whose server ignores frames of uri.
struct Silenced {
  World w;
  zelto_test::Client* c = nullptr;
  explicit Silenced(uint32_t uri, const std::string& account) {
    c = &w.add_client();
    if (!w.login(*c, "app1", account)) c = nullptr;
    w.link.set_handler(uri, {});
  }
};

Measured join() {
  Silenced s(sdk::PUserJoinMediaGroup::uri, "t4");
  if (!s.c) return {500, -1};
  const auto asked = mynet::now_ms();
  (*s.c)->channels().user_channel_join("room");
  if (!run_until([&] { return s.c->cb.count("onChannelJoinFailed") == 1; }, 3000)) return {500, -1};
  return {static_cast<long long>(s.w.settings().join_timeout_ms),
          static_cast<long long>(s.c->cb.last("onChannelJoinFailed")->at_ms - asked)};
}

Measured query() {
  Silenced s(sdk::PUserSvrMsg::uri, "t5");
  if (!s.c) return {500, -1};
  const auto asked = mynet::now_ms();
  (*s.c)->channels().user_channel_query_num("room", "q1");
  if (!run_until([&] { return s.c->cb.count("onChannelQueryUserNumResult") == 1; }, 3000))
    return {500, -1};
  return {static_cast<long long>(s.w.settings().query_timeout_ms),
          static_cast<long long>(s.c->cb.last("onChannelQueryUserNumResult")->at_ms - asked)};
}

Measured invitation() {
  World w;
  auto& c = w.add_client();
  if (!w.login(c, "app1", "t6")) return {1000, -1};
  const auto asked = mynet::now_ms();
  c->invitations().user_invite_user("call", "nobody", 4242);  // not online: the server drops it
  if (!run_until([&] { return c.cb.count("onInviteFailed") == 1; }, 3000)) return {1000, -1};
  return {static_cast<long long>(w.settings().invite_timeout_ms),
          static_cast<long long>(c.cb.last("onInviteFailed")->at_ms - asked)};
}

Measured ping_interval() {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  if (!w.login(c, "app1", "t7")) return {300, -1};
  // The first ping comes with the login; the next ones each an interval later.
  if (!run_until([&] { return log.count("[if msg] send PPlus") >= 3; }, 3000)) return {300, -1};
  const auto second = stamp_of(log, "[if msg] send PPlus", 1);
  const auto third = stamp_of(log, "[if msg] send PPlus", 2);
  return {static_cast<long long>(w.settings().ping_interval_ms),
          static_cast<long long>(third - second)};
}

Measured ping_ack_timeout() {
  World w;
  LogCapture log;
  auto& c = w.add_client();
  if (!w.login(c, "app1", "t8")) return {301, -1};
  w.link.set_answer_pings(false);
  if (!run_until([&] { return log.contains("[if ---] ping ack timeout "); }, 3000))
    return {301, -1};
  const auto timed_out = stamp_of(log, "[if ---] ping ack timeout ");
  // The unanswered ping is the last one sent before the time-out.
  unsigned long long sent = 0;
  for (size_t i = 0;; ++i) {
    const auto t = stamp_of(log, "[if msg] send PPlus", i);
    if (t == 0 || t > timed_out) break;
    sent = t;
  }
  // "More than the time-out late": one millisecond past it.
  return {static_cast<long long>(w.settings().ping_ack_timeout_ms) + 1,
          static_cast<long long>(timed_out - sent)};
}

Measured reconnect_pacing() {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();
  s.connect_pacing_ms = 150;
  s.reconnect_window_ms = 5000;
  auto& c = w.add_client(s);
  if (!w.login(c, "app1", "t9")) return {151, -1};
  w.stop_link();  // every attempt is refused at once: only the pacing spaces them
  const std::string wait_line = " too close, wait";
  if (!run_until([&] { return c.cb.count("onReconnecting") >= 2; }, 3000)) return {151, -1};
  // A pass that came too soon names when the last one began and waits for
  // one millisecond more than what is left of the pacing.
  for (const auto& l : log.lines()) {
    if (l.find(wait_line) == std::string::npos) continue;
    unsigned long long at = 0;
    unsigned id = 0, last = 0;
    if (std::sscanf(l.c_str(), "%llu : [ conn ] %u last connect time %u", &at, &id, &last) != 3)
      continue;
    size_t nth = 0;
    for (unsigned long long t; (t = stamp_of(log, "[ conn ] DO _connect", nth)) != 0; ++nth) {
      if (t <= at) continue;
      const uint32_t waited = static_cast<uint32_t>(t) - last;
      return {151, static_cast<long long>(waited)};
    }
  }
  return {151, -1};
}

Measured report_batch() {
  World w;
  zelto::Settings s = w.settings();
  s.report_flush_delay_ms = 250;
  auto& c = w.add_client(s);
  if (!w.login(c, "app1", "t10")) return {250, -1};
  if (!run_until([&] { return c->report_queue_sizeForTest() == 0; }, 3000)) return {250, -1};
  const size_t before = w.report.datagrams().size();
  const auto queued = mynet::now_ms();
  c->user_dbg("x", "y");  // queues "u_dbg" and nothing else
  if (!run_until([&] { return w.report.datagrams().size() > before; }, 3000)) return {250, -1};
  const uint32_t stamp = w.report.datagrams()[before].stamp;
  return {250, static_cast<long long>(stamp - static_cast<uint32_t>(queued))};
}

Measured report_resend() {
  World w;
  w.report.set_silent(true);
  auto& c = w.add_client();
  if (!w.login(c, "app1", "t11")) return {200, -1};
  if (!run_until([&] { return w.report.datagrams().size() >= 3; }, 3000)) return {200, -1};
  const auto& ds = w.report.datagrams();
  return {static_cast<long long>(w.settings().report_resend_ms),
          static_cast<long long>(ds[2].stamp - ds[1].stamp)};
}

}  // namespace

TEST(TimeoutTiming, EveryTimeOutActsAtItsTime) {
  const Row rows[] = {
      {"login answer", login_answer},
      {"account lookup", account_lookup},
      {"account check", account_check},
      {"channel join", join},
      {"user-count query", query},
      {"invitation", invitation},
      {"ping interval", ping_interval},
      {"ping ack time-out", ping_ack_timeout},
      {"reconnect pacing", reconnect_pacing},
      {"report batch", report_batch},
      {"report resend", report_resend},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Measured m = row.run();
    if (m.took_ms < 0) {
      ADD_FAILURE() << "the time-out never acted";
      continue;
    }
    EXPECT_GE(m.took_ms, m.expected_ms - kEarlyToleranceMs) << "expected " << m.expected_ms;
    EXPECT_LE(m.took_ms, m.expected_ms + kOnTimeToleranceMs) << "expected " << m.expected_ms;
    std::printf("%-18s expected %5lld ms, acted after %5lld ms\n", row.name, m.expected_ms,
                m.took_ms);
  }
}
