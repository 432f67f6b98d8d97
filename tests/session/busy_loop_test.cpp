// A loop kept busy by our own work must not make a live link look dead.
#include <gtest/gtest.h>

#include <chrono>

#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "session/session_world.h"
#include "support/loop_harness.h"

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

}  // namespace
