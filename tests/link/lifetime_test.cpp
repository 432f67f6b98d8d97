// The owner may destroy the connector from inside any of its events (an
// engine torn down by its own callback): nothing of it may be touched
// afterwards, and no further event may come.
#include <gtest/gtest.h>

#include "frame_bytes.h"
#include "link_fixture.h"

namespace link_test {
namespace {

constexpr const char* kIp = "127.0.0.51";

struct DestroyCase {
  const char* name;
  Call::Kind kind;      // the event that destroys the connector
  bool listen;          // does the debug address accept connections
  void (*after_connected)(Endpoint& server);  // what the server does once connected
};

class DestroyInsideEvent : public LinkTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyInsideEvent, NothingComesAfterwards) {
  ASSERT_TRUE(grid_.ok());
  const DestroyCase& c = GetParam();
  Endpoint& server = c.listen ? grid_.listen(kIp, 0) : grid_.at(kIp, 0);
  bool destroyed = false;
  events_.on_call = [&](const Call& call) {
    if (call.kind == c.kind && !destroyed) {
      destroyed = true;
      destroy_conn();
    }
  };
  conn().set_dbg_ip(kIp);
  conn().connect(3);  // one attempt, to kIp on the first port
  if (c.after_connected) {
    ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
    ASSERT_TRUE(zelto_test::run_until([&] { return server.accept_pending() == 1; }, 2000));
    c.after_connected(server);
  }
  ASSERT_TRUE(zelto_test::run_until([&] { return destroyed; }, 3000));
  const size_t calls = events_.calls.size();
  EXPECT_EQ(events_.calls.back().kind, c.kind);
  zelto_test::run_for(100);
  EXPECT_EQ(events_.calls.size(), calls);
  // A connection that was up is closed by the destruction.
  if (server.accepted() > 0) {
    EXPECT_TRUE(zelto_test::run_until([&] { return server.peer_closed(0); }, 2000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, DestroyInsideEvent,
    ::testing::Values(
        DestroyCase{"connected", Call::kConnected, true, nullptr},
        DestroyCase{"connect_failed", Call::kConnectFailed, false, nullptr},
        // Two frames in one chunk: the second is never handed to a dead owner.
        DestroyCase{"recv_data", Call::kRecv, true,
                    [](Endpoint& s) { s.write(0, frame(10, 'a') + frame(11, 'b')); }},
        DestroyCase{"disconnected", Call::kDisconnected, true,
                    [](Endpoint& s) { s.close_peer(0); }}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, DestroyInsideConnectFailedRaisedByDisconnect) {
  ASSERT_TRUE(grid_.ok());
  grid_.listen(kIp, 0);
  events_.on_call = [&](const Call&) { destroy_conn(); };
  conn().set_dbg_ip(kIp);
  conn().connect(3);
  conn().disconnect(3);  // raises connectFailed at once; the connector is gone after it
  ASSERT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].kind, Call::kConnectFailed);
  zelto_test::run_for(100);  // the attempt still connects and must be closed, unseen
  EXPECT_EQ(events_.calls.size(), 1u);
  Endpoint& server = grid_.at(kIp, 0);
  if (server.accept_pending() > 0) {
    EXPECT_TRUE(zelto_test::run_until([&] { return server.peer_closed(0); }, 2000));
  }
}

}  // namespace
}  // namespace link_test
