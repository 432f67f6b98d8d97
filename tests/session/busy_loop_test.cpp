// A loop kept busy by our own work must not make a live link look dead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace {

namespace sdk = zeltosessionsdk;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
using zelto_test::World;

void busy_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The server answers a ping at once, then the loop is held up for longer than
// the ack time-out (a long task at the end of that turn): when the next tick
// comes, the answer is still unread in the socket.
TEST(BusyLoop, AnsweredPingWaitingInTheSocketKeepsTheLink) {
  World w;
  LogCapture log;
  auto& c = w.add_client();  // ping interval and ack time-out 300 ms
  ASSERT_TRUE(w.login(c, "app1", "busy"));
  const size_t accepted = w.link.accepted_connections();
  bool armed = true;
  bool stalled = false;
  w.link.set_frame_observer([&](const zelto_linkserver::Connection&,
                                const zelto_linkserver::Frame& f) {
    if (f.uri != sdk::PPlus::uri || !armed) return;
    armed = false;
    // Runs after this turn's handlers, so after the answer was written.
    mynet::post_task([&] {
      busy_for(std::chrono::milliseconds(800));
      stalled = true;
    });
  });
  const size_t answers = log.count("[if msg] recv ping");
  ASSERT_TRUE(run_until([&] { return stalled; }, 3000));
  ASSERT_TRUE(run_until([&] { return log.count("[if msg] recv ping") > answers; }, 2000));
  run_for(200);
  EXPECT_EQ(log.count("ping ack timeout"), 0u);
  EXPECT_EQ(w.link.accepted_connections(), accepted) << "no reconnect";
  EXPECT_EQ(c.cb.count("onReconnected"), 0u);
}

// The stamp of the first log line containing needle; 0 if none.
unsigned long long stamp_of(const LogCapture& log, const std::string& needle) {
  for (const auto& l : log.lines()) {
    if (l.find(needle) == std::string::npos) continue;
    unsigned long long t = 0;
    return std::sscanf(l.c_str(), "%llu", &t) == 1 ? t : 0;
  }
  return 0;
}

// The deadline of an unanswered ping passes while other input is still being
// read: the wait starts over from there, and a link that then moves nothing
// for a whole time-out is replaced.
TEST(BusyLoop, InputWithoutTheAnswerPostponesTheVerdictByOneTimeOut) {
  World w;
  LogCapture log;
  zelto::Settings s = w.settings();  // ping interval and ack time-out 300 ms
  auto& c = w.add_client(s);
  ASSERT_TRUE(w.login(c, "app1", "late"));
  w.link.set_answer_pings(false);
  bool armed = true;
  w.link.set_frame_observer([&](const zelto_linkserver::Connection& conn,
                                const zelto_linkserver::Frame& f) {
    if (f.uri != sdk::PPlus::uri || !armed) return;
    armed = false;
    const zelto_linkserver::ConnId id = conn.id;
    mynet::post_task([&w, id] {
      busy_for(std::chrono::milliseconds(400));  // past the deadline
      // A frame of no interest is waiting when the loop comes back.
      constexpr uint32_t kUnknownUri = 0x7F7F0004;
      sdk::PPlus other;
      w.link.send_packet(id, kUnknownUri, other);
    });
  });
  ASSERT_TRUE(run_until([&] { return log.contains("[if ---] ping ack timeout "); }, 3000));
  const unsigned long long later = stamp_of(log, "ping ack late, link still moving data");
  const unsigned long long timed_out = stamp_of(log, "[if ---] ping ack timeout ");
  ASSERT_NE(later, 0u) << "the input did not postpone the verdict";
  EXPECT_EQ(log.count("ping ack late, link still moving data"), 1u);
  EXPECT_GE(timed_out - later + 2, s.ping_ack_timeout_ms);
  EXPECT_LE(timed_out - later, s.ping_ack_timeout_ms + 40u);
  ASSERT_TRUE(run_until([&] { return c.cb.count("onReconnected") == 1; }, 3000));
}

}  // namespace
