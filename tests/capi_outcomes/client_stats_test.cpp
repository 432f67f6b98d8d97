// zeltosdk_client_stats after a known exchange with the development servers:
// every counter matches what was sent, received and refused, and what the
// link server itself counted for the connection.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "proxied_servers_world.h"
#include "testsupport/loop_harness.h"

using capi_test::Client;
using capi_test::CWorld;
using capi_test::wait_for;

namespace {

// Drives two clients, amy and bob, through a scripted exchange and checks zeltosdk_client_stats
// against three independent sources: the texts sent, the callbacks recorded and the link server's
// own frame counts. The exchange is first brought to rest, because counters on two ends of a
// connection agree only when no frame is under way. A second test gives the call a smaller struct
// size and checks that nothing past that size is written.
uint64_t bytes_of(const std::vector<std::string>& texts) {
  uint64_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// The texts of the recorded events of that name, argument i.
std::vector<std::string> texts(const Client& c, const char* name, size_t i) {
  // i must be a valid index into the strings stored for that event name: app_received holds its
  // text at 0, instant_received the account at 0 and the text at 1.
  std::vector<std::string> out;
  for (const auto& e : c.of(name)) out.push_back(e.s[i]);
  return out;
}

class Stats : public ::testing::Test {
 protected:
  // Declared before world, so it is constructed first and destroyed after the clients and servers
  // are gone.
  zelto_test::LogCapture log;
  CWorld world;
};

}  // namespace

// The order matters: join, send, wait for every outcome, quieten the pings, and only then take the
// snapshot that all exact comparisons use.
TEST_F(Stats, CountersMatchAKnownExchange) {
  zeltosdk_options o = world.options(false);
  // Pings every 50 ms give several answers within the test; the bound of 8192 bytes below leaves
  // room for the real payloads (1359 bytes in all) but not for the 10000-byte one.
  o.ping_interval_ms = 50;
  o.ping_ack_timeout_ms = 2000;
  o.send_queue_max_bytes = 8192;
  Client& amy = world.add(o);
  EXPECT_EQ(amy.stats().state, static_cast<uint32_t>(ZELTOSDK_STATE_CLOSED));
  ASSERT_TRUE(amy.login(CWorld::kVid, "amy")) << amy.trace();
  Client* bob = world.logged_in("bob", world.options(false));
  ASSERT_TRUE(bob);
  ASSERT_TRUE(amy.join("room") && bob->join("room"));
  // A join callback only tells the client's side. The server's member table is checked too, so
  // that bob is a recipient of every channel message that follows.
  ASSERT_TRUE(wait_for([&] { return world.is_member("room", "amy") && world.is_member("room", "bob"); }));

  // The sizes are 1, 5, 17, 0, 2 and 1000, so 1025 bytes. The empty text must count as a message
  // while adding no bytes.
  const std::vector<std::string> channel = {"c", "ch-22", "channel message 3", "", "c5",
                                            std::string(1000, 'x')};
  const std::vector<std::string> instant = {"i1", "instant two", std::string(300, 'y')};
  const std::vector<std::string> app = {"app one", "a2"};
  int n = 0;
  // Gives each message its own id, s0 to s10. n ends as the number of messages sent through it,
  // which accepted relies on.
  auto id = [&] { return "s" + std::to_string(n++); };
  for (size_t i = 0; i < channel.size(); ++i) {
    const std::string m = id();
    // The first message takes the type2 entry point, and the totals below expect it under the same
    // channel kind as the others.
    auto* send = i == 0 ? zeltosdk_message_channel_send_type2 : zeltosdk_message_channel_send;
    ASSERT_EQ(send(amy.c(), "room", 4, channel[i].data(), channel[i].size(), m.data(), m.size()),
              ZELTOSDK_OK);
  }
  for (const auto& t : instant) {
    const std::string m = id();
    ASSERT_EQ(zeltosdk_message_instant_send(amy.c(), "bob", 3, 0, t.data(), t.size(), m.data(),
                                            m.size()),
              ZELTOSDK_OK);
  }
  for (const auto& t : app) {
    const std::string m = id();
    ASSERT_EQ(zeltosdk_message_app_send(amy.c(), t.data(), t.size(), m.data(), m.size()),
              ZELTOSDK_OK);
  }
  ASSERT_EQ(zeltosdk_message_push_send(amy.c(), "bob", 3, 0, "push!", 5, "p", 1), ZELTOSDK_OK);
  ASSERT_EQ(zeltosdk_message_chat_send(amy.c(), "bob", 3, 0, "chat", 4, "c", 1), ZELTOSDK_OK);
  ASSERT_EQ(zeltosdk_message_dtmf_send(amy.c(), 7, "1#9", 3, "d", 1), ZELTOSDK_OK);
  // 11 messages from the loops plus the push, chat and dtmf ones make 14. The refused sends
  // further down are not included, as they must produce no outcome callback.
  const size_t accepted = static_cast<size_t>(n) + 3;
  // The last one repeats the one before (same msg_id): amy drops it.
  for (const char* t : {"back to amy", "and again", "and again"}) {
    // Only "back to amy" starts with b and gets b1; both "and again" texts share b2, which makes
    // the third a duplicate.
    const char* bid = t[0] == 'b' ? "b1" : "b2";
    ASSERT_EQ(zeltosdk_message_instant_send(bob->c(), "amy", 3, 0, t, std::strlen(t), bid, 2),
              ZELTOSDK_OK);
  }
  // Refused at the call: over the send bound, and longer than the wire carries.
  const std::string big(10000, 'b'), huge(65536, 'h');
  // Each refusal is expected as a return value. The 65536-byte text also exceeds the 8192 bound,
  // so its result shows that the length limit is the one reported.
  EXPECT_EQ(zeltosdk_message_app_send(amy.c(), big.data(), big.size(), "r1", 2),
            ZELTOSDK_ERR_SEND_BOUND);
  EXPECT_EQ(zeltosdk_message_channel_send(amy.c(), "room", 4, huge.data(), huge.size(), "r2", 2),
            ZELTOSDK_ERR_TOO_LONG);

  // The app count is a lower bound since the server may echo more than the two app texts; the
  // exact number is compared later with what the callbacks recorded.
  ASSERT_TRUE(wait_for([&] {
    return amy.outcome_count() == accepted && bob->count("channel_received") == channel.size() &&
           bob->count("instant_received") == instant.size() && amy.count("instant_received") == 2 &&
           amy.count("app_received") >= app.size() && amy.stats().pings_answered >= 3 &&
           amy.stats().duplicates_dropped == 1;
  })) << amy.trace();
  // No more pings, the last one answered: nothing is in flight any more.
  const uint64_t pings = amy.stats().pings_answered;
  // The wait above saw at least 3 answers and this one wants another, which is why at least 4 can
  // be demanded below.
  ASSERT_EQ(zeltosdk_set_background(amy.c(), 1), ZELTOSDK_OK);
  ASSERT_TRUE(wait_for([&] { return amy.stats().pings_answered > pings; }));
  zelto_test::run_for(100);

  const zeltosdk_stats s = amy.stats();
  EXPECT_EQ(s.state, static_cast<uint32_t>(ZELTOSDK_STATE_LOGGED_IN));
  EXPECT_EQ(s.channels_joined, 1u);
  EXPECT_EQ(s.logins, 1u);
  EXPECT_EQ(s.reconnections, 0u);
  EXPECT_EQ(s.login_failures, 0u);
  // The initialisers are positional, so they must follow the numeric order of the kind constants.
  // The byte totals are 9, 313 and 1025, then 5, 4 and 3 for "push!", "chat" and "1#9".
  const uint64_t msgs_out[ZELTOSDK_KINDS] = {app.size(), instant.size(), channel.size(), 1, 1, 1};
  const uint64_t bytes_out[ZELTOSDK_KINDS] = {bytes_of(app), bytes_of(instant), bytes_of(channel),
                                              5, 4, 3};
  for (int k = 0; k < ZELTOSDK_KINDS; ++k) {
    EXPECT_EQ(s.msgs_out[k], msgs_out[k]) << "kind " << k;
    EXPECT_EQ(s.bytes_out[k], bytes_out[k]) << "kind " << k;
  }
  // What amy's callbacks got: the server's echoes of her app-routed
  // messages and bob's two instant messages.
  const std::vector<std::string> app_in = texts(amy, "app_received", 0);
  const std::vector<std::string> instant_in = texts(amy, "instant_received", 1);
  EXPECT_EQ(s.msgs_in[ZELTOSDK_KIND_APP], app_in.size());
  EXPECT_EQ(s.bytes_in[ZELTOSDK_KIND_APP], bytes_of(app_in));
  // Bob sent three, but the dropped duplicate must appear in neither the message nor the byte
  // count: 11 + 9 = 20 bytes.
  EXPECT_EQ(s.msgs_in[ZELTOSDK_KIND_INSTANT], 2u);
  EXPECT_EQ(s.bytes_in[ZELTOSDK_KIND_INSTANT], bytes_of(instant_in));
  EXPECT_EQ(bytes_of(instant_in), std::strlen("back to amy") + std::strlen("and again"));
  for (int k : {ZELTOSDK_KIND_CHANNEL, ZELTOSDK_KIND_PUSH, ZELTOSDK_KIND_CHAT, ZELTOSDK_KIND_DTMF})
    EXPECT_EQ(s.msgs_in[k] + s.bytes_in[k], 0u) << "kind " << k;

  EXPECT_GE(s.pings_answered, 4u);
  EXPECT_GT(s.ping_rtt_last_us, 0u);
  EXPECT_GT(s.ping_rtt_mean_us, 0u);
  EXPECT_LE(s.ping_rtt_last_us, s.ping_rtt_max_us);
  EXPECT_LE(s.ping_rtt_mean_us, s.ping_rtt_max_us);
  EXPECT_LT(s.ping_rtt_max_us, 1000000u) << "a loopback round trip";

  EXPECT_EQ(s.sends_refused_bound, 1u);
  EXPECT_EQ(s.sends_refused_too_long, 1u);
  // One sum covers four failure counters, so a mismatch here does not tell which of them moved.
  EXPECT_EQ(s.sends_failed_no_link + s.sends_failed_session_ended + s.sends_failed_stopped +
                s.sends_failed_too_long,
            0u);
  EXPECT_EQ(s.duplicates_dropped, 1u);
  EXPECT_EQ(s.send_bytes_held, 0u) << "everything was written";

  // Frames both ways, as the link server counted them on amy's connection.
  const zelto_linkserver::Connection* conn = world.servers.link.find_by_account("amy");
  ASSERT_NE(conn, nullptr);
  // The directions are crossed: what amy sent is what the server received on her connection.
  EXPECT_EQ(s.frames_out, conn->frames_in);
  EXPECT_EQ(s.frames_in, conn->frames_out);

  // bob's side of the same exchange.
  const zeltosdk_stats b = bob->stats();
  EXPECT_EQ(b.msgs_in[ZELTOSDK_KIND_CHANNEL], channel.size());
  EXPECT_EQ(b.bytes_in[ZELTOSDK_KIND_CHANNEL], bytes_of(channel));
  EXPECT_EQ(b.msgs_in[ZELTOSDK_KIND_INSTANT], instant.size());
  EXPECT_EQ(b.bytes_in[ZELTOSDK_KIND_INSTANT], bytes_of(instant));
  // The sender counts the repeated message as well; dropping it is the receiver's doing.
  EXPECT_EQ(b.msgs_out[ZELTOSDK_KIND_INSTANT], 3u);

  // The report events went to the report server.
  EXPECT_TRUE(wait_for([&] { return amy.stats().report_events_sent > 0; }));
  const zeltosdk_stats r = amy.stats();
  EXPECT_GE(r.report_events_queued, r.report_events_sent);

  // Stopped: the state says so and the counters stay readable.
  EXPECT_EQ(amy.stop(), ZELTOSDK_OK);
  const zeltosdk_stats after = amy.stats();
  EXPECT_EQ(after.state, static_cast<uint32_t>(ZELTOSDK_STATE_STOPPED));
  for (int k = 0; k < ZELTOSDK_KINDS; ++k) EXPECT_EQ(after.msgs_out[k], msgs_out[k]);
  EXPECT_EQ(after.logins, 1u);
  EXPECT_EQ(after.sends_refused_bound, 1u);
}

// A caller that knows fewer fields (an older header) gets those and no more.
TEST_F(Stats, ShorterStructGetsOnlyTheFieldsItKnows) {
  Client* amy = world.logged_in("amy", world.options(false));
  ASSERT_TRUE(amy && amy->join("room"));
  zeltosdk_stats s;
  // The pattern makes any write past the declared size visible. size has to be set after the fill,
  // or it would be overwritten.
  std::memset(&s, 0xAB, sizeof(s));
  s.size = offsetof(zeltosdk_stats, msgs_out);
  ASSERT_EQ(zeltosdk_client_stats(amy->c(), &s), ZELTOSDK_OK);
  EXPECT_EQ(s.size, offsetof(zeltosdk_stats, msgs_out));
  EXPECT_EQ(s.state, static_cast<uint32_t>(ZELTOSDK_STATE_LOGGED_IN));
  EXPECT_EQ(s.channels_joined, 1u);
  unsigned char untouched[sizeof(s)];
  std::memset(untouched, 0xAB, sizeof(untouched));
  // Compares the tail, from the first byte after the declared size to the end of the struct, with
  // the same pattern.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&s) + s.size, untouched,
                        sizeof(s) - s.size),
            0);
  EXPECT_EQ(zeltosdk_client_stats(nullptr, &s), ZELTOSDK_ERR_NO_CLIENT);
  EXPECT_EQ(zeltosdk_client_stats(amy->c(), nullptr), ZELTOSDK_ERR_INVALID);
}
