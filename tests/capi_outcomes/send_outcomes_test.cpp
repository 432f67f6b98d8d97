// Every way a message send of the C interface can end: refused at the call
// (its result, no callback) or accepted and then exactly one of
// on_message_sent and on_message_failed(code), with real servers wherever a
// link is involved. The statistics count each cause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proxied_servers_world.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/string_limits.h"
#include "testsupport/loop_harness.h"

namespace session_limits = zelto::session::session_limits;

using capi_test::Client;
using capi_test::CWorld;
using capi_test::kSent;
using capi_test::wait_for;

namespace {

enum class Kind { app, instant, channel, channel2, push, chat, dtmf };
const Kind kAllKinds[] = {Kind::app,  Kind::instant, Kind::channel, Kind::channel2,
                          Kind::push, Kind::chat,    Kind::dtmf};

int send(zeltosdk_client* c, Kind kind, const char* text, size_t len, const std::string& id,
         const std::string& peer = "bob") {
  const char* ch = "room";
  switch (kind) {
    case Kind::app: return zeltosdk_message_app_send(c, text, len, id.data(), id.size());
    case Kind::instant:
      return zeltosdk_message_instant_send(c, peer.data(), peer.size(), 0, text, len, id.data(),
                                           id.size());
    case Kind::channel:
      return zeltosdk_message_channel_send(c, ch, 4, text, len, id.data(), id.size());
    case Kind::channel2:
      return zeltosdk_message_channel_send_type2(c, ch, 4, text, len, id.data(), id.size());
    case Kind::push:
      return zeltosdk_message_push_send(c, peer.data(), peer.size(), 0, text, len, id.data(),
                                        id.size());
    case Kind::chat:
      return zeltosdk_message_chat_send(c, peer.data(), peer.size(), 0, text, len, id.data(),
                                        id.size());
    case Kind::dtmf: return zeltosdk_message_dtmf_send(c, 7, text, len, id.data(), id.size());
  }
  return -1;
}

// The longest text of an instant message to dest (or of a DTMF message, its
// digits) that the call accepts, knowing nothing of the session: with the
// session's own account in the sealed packet it no longer fits the wire.
size_t longest_accepted_at_call(Kind kind, const std::string& dest, const std::string& id) {
  const std::string none;
  const session_limits::Session no_session{none, none, none};
  auto fits = [&](size_t n) {
    if (kind == Kind::dtmf) {
      const std::string text = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"" + std::string(n, '1') +
                               "\"}}";
      return !session_limits::check(session_limits::Op::dtmf_msg, no_session, {&text, &id});
    }
    const std::string msg(n, 'x');
    return !session_limits::check(session_limits::Op::instant_msg, no_session, {&dest, &msg, &id});
  };
  size_t lo = 0, hi = 70000;  // fits(lo), !fits(hi)
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

// Where the client is when the sends are made.
enum class Stage {
  no_client,     // a null pointer
  not_logged_in, // a new client
  logged_in,
  tiny_bound,    // logged in, send_queue_max_bytes smaller than any send
  logged_out,    // logged in, then logout answered
  link_cut,      // logged in, the proxy cut the link, the next attempt far off
  stopping,      // logged in, stop called right after the sends
};

// The statistics counter a row adds one to per send, or none.
using Counter = uint64_t zeltosdk_stats::*;
const Counter kCauses[] = {&zeltosdk_stats::sends_refused_bound,
                           &zeltosdk_stats::sends_refused_too_long,
                           &zeltosdk_stats::sends_failed_no_link,
                           &zeltosdk_stats::sends_failed_session_ended,
                           &zeltosdk_stats::sends_failed_stopped,
                           &zeltosdk_stats::sends_failed_too_long};

enum class Text {
  short_text,
  null_with_length,  // a null pointer with a length
  over_wire,         // 65,536 bytes
  over_after_escape, // DTMF: fits before JSON escaping, not after it
  over_with_session, // fits the call's check, not once the session's account is in it
};

struct Row {
  const char* name;
  Stage stage;
  Text text;
  std::vector<Kind> kinds;
  int result;              // every call's result
  int64_t outcome;         // -1: none; kSent or the failure code
  Counter counter;         // +1 per send, the other causes unchanged (null: all unchanged)
};

const std::vector<Kind> kEvery(std::begin(kAllKinds), std::end(kAllKinds));

const Row kRows[] = {
    {"null client", Stage::no_client, Text::short_text, kEvery, ZELTOSDK_ERR_NO_CLIENT, -1,
     nullptr},
    {"null text with a length", Stage::logged_in, Text::null_with_length, kEvery,
     ZELTOSDK_ERR_INVALID, -1, nullptr},
    {"send bound full", Stage::tiny_bound, Text::short_text, kEvery, ZELTOSDK_ERR_SEND_BOUND, -1,
     &zeltosdk_stats::sends_refused_bound},
    {"too long at the call", Stage::logged_in, Text::over_wire, kEvery, ZELTOSDK_ERR_TOO_LONG, -1,
     &zeltosdk_stats::sends_refused_too_long},
    {"DTMF too long once escaped", Stage::logged_in, Text::over_after_escape, {Kind::dtmf},
     ZELTOSDK_ERR_TOO_LONG, -1, &zeltosdk_stats::sends_refused_too_long},
    {"too long with the session's account", Stage::logged_in, Text::over_with_session,
     {Kind::instant, Kind::dtmf}, ZELTOSDK_OK, ZELTOSDK_ERR_TOO_LONG,
     &zeltosdk_stats::sends_failed_too_long},
    {"before login", Stage::not_logged_in, Text::short_text, kEvery, ZELTOSDK_OK,
     ZELTOSDK_SEND_SESSION_ENDED, &zeltosdk_stats::sends_failed_session_ended},
    {"after logout", Stage::logged_out, Text::short_text, kEvery, ZELTOSDK_OK,
     ZELTOSDK_SEND_SESSION_ENDED, &zeltosdk_stats::sends_failed_session_ended},
    {"link cut, next attempt far off", Stage::link_cut, Text::short_text, kEvery, ZELTOSDK_OK,
     ZELTOSDK_SEND_NO_LINK, &zeltosdk_stats::sends_failed_no_link},
    {"logged in", Stage::logged_in, Text::short_text, kEvery, ZELTOSDK_OK, kSent, nullptr},
    // Sends queued before stop run before the stop's logout: they go out.
    {"queued right before stop", Stage::stopping, Text::short_text, kEvery, ZELTOSDK_OK, kSent,
     nullptr},
};

class CSendOutcomes : public ::testing::Test {
 protected:
  // Message frames the link server received on connection id.
  size_t messages_from(zelto_linkserver::ConnId id) const {
    namespace sess = zeltosessionsdk::protocol::zelto_session;
    size_t n = 0;
    for (const auto& r : world.servers.link.received())
      if (r.conn == id && (r.frame.uri == zeltosessionsdk::PUserAppRouteMsg::uri ||
                           r.frame.uri == sess::PChanMessage::uri ||
                           r.frame.uri == sess::PPushMessage::uri ||
                           r.frame.uri == sess::PP2PMessage2::uri))
        ++n;
    return n;
  }
  zelto_test::LogCapture log;
  CWorld world;
};

}  // namespace

TEST_F(CSendOutcomes, EveryRefusalAndFailureCause) {
  int n = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string account = "amy" + std::to_string(n++);
    zeltosdk_options o = world.options(true);
    o.reconnect_wait_first_ms = 60000;  // a cut link stays down for the row
    o.reconnect_wait_max_ms = 60000;
    if (row.stage == Stage::tiny_bound) o.send_queue_max_bytes = 64;
    Client* client = nullptr;
    if (row.stage != Stage::no_client) {
      client = &world.add(o);
      if (row.stage != Stage::not_logged_in) {
        ASSERT_TRUE(client->login(CWorld::kVid, account)) << client->trace();
      }
      if (row.stage == Stage::logged_out) {
        ASSERT_EQ(zeltosdk_logout(client->c()), ZELTOSDK_OK);
        ASSERT_TRUE(wait_for([&] { return client->count("logout") == 1; })) << client->trace();
      }
      if (row.stage == Stage::link_cut) {
        world.proxy.cut();
        ASSERT_TRUE(wait_for([&] { return client->count("reconnecting") == 1; }))
            << client->trace();
      }
    }
    zeltosdk_client* c = client ? client->c() : nullptr;
    const zelto_linkserver::Connection* conn = world.servers.link.find_by_account(account);
    const zelto_linkserver::ConnId conn_id = conn ? conn->id : 0;
    const zeltosdk_stats before = client ? client->stats() : zeltosdk_stats{};

    std::vector<std::string> ids;
    size_t accepted = 0;
    for (Kind kind : row.kinds) {
      const std::string id = std::string(row.name) + "#" + std::to_string(ids.size());
      ids.push_back(id);
      std::string text = "hello";
      const char* p = nullptr;
      size_t len = 5;
      switch (row.text) {
        case Text::short_text: p = text.data(); break;
        case Text::null_with_length: p = nullptr; break;
        case Text::over_wire: text.assign(65536, '1'); break;
        case Text::over_after_escape: text.assign(40000, '"'); break;  // each becomes \"
        case Text::over_with_session:
          text.assign(longest_accepted_at_call(kind, "bob", id), kind == Kind::dtmf ? '1' : 'x');
          break;
      }
      if (row.text != Text::short_text && row.text != Text::null_with_length) {
        p = text.data();
        len = text.size();
      }
      const int got = send(c, kind, p, len, id);
      EXPECT_EQ(got, row.result) << id;
      if (got == ZELTOSDK_OK) ++accepted;
    }
    if (row.stage == Stage::stopping) {
      EXPECT_EQ(client->stop(), ZELTOSDK_OK);
    }
    if (!client) continue;

    EXPECT_TRUE(wait_for([&] { return client->outcome_count() >= accepted; }, 3000))
        << client->trace();
    if (row.stage != Stage::stopping) zelto_test::run_for(100);  // nothing more arrives
    EXPECT_EQ(client->outcome_count(), accepted) << client->trace();
    for (const std::string& id : ids) {
      const std::vector<uint32_t> got = client->outcomes_of(id);
      if (row.outcome < 0) {
        EXPECT_TRUE(got.empty()) << id << ": " << client->trace();
      } else {
        EXPECT_EQ(got, std::vector<uint32_t>{static_cast<uint32_t>(row.outcome)})
            << id << ": " << client->trace();
      }
    }
    if (row.outcome == kSent) {
      // Sent means on the wire: the server read each one from the client's connection.
      EXPECT_TRUE(wait_for([&] { return messages_from(conn_id) == row.kinds.size(); }, 2000))
          << messages_from(conn_id) << " of " << row.kinds.size();
    }
    const zeltosdk_stats after = client->stats();
    for (size_t i = 0; i < sizeof(kCauses) / sizeof(kCauses[0]); ++i) {
      const Counter cause = kCauses[i];
      const uint64_t want = cause == row.counter ? row.kinds.size() : 0;
      EXPECT_EQ(after.*cause - before.*cause, want) << "cause #" << i << ": " << client->trace();
    }
    if (row.stage == Stage::stopping) {
      EXPECT_EQ(after.state, static_cast<uint32_t>(ZELTOSDK_STATE_STOPPED));
    } else {
      client->stop();
    }
  }
}

// A thread keeps sending every kind while the proxy cuts the link (which
// comes back), the session logs out and in again, and the client stops:
// every accepted send has exactly one outcome, each refused one none.
TEST_F(CSendOutcomes, EveryAcceptedSendHasExactlyOneOutcomeThroughCutLogoutAndStop) {
  zeltosdk_options o = world.options(true);
  o.reconnect_wait_first_ms = 100;
  o.reconnect_wait_max_ms = 200;
  Client& amy = world.add(o);
  ASSERT_TRUE(amy.login(CWorld::kVid, "amy")) << amy.trace();

  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, int>> results;  // the sender's own until joined
  std::thread sender([&] {
    for (size_t i = 0; !done.load() && i < 200000; ++i) {
      const std::string id = "m" + std::to_string(i);
      results.emplace_back(id, send(amy.c(), kAllKinds[i % 7], "hi", 2, id));
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  zelto_test::run_for(150);
  world.proxy.cut();
  EXPECT_TRUE(wait_for([&] { return amy.count("reconnected") == 1; }, 3000)) << amy.trace();
  zelto_test::run_for(100);
  EXPECT_EQ(zeltosdk_logout(amy.c()), ZELTOSDK_OK);
  EXPECT_TRUE(wait_for([&] { return amy.count("logout") == 1; }));
  zelto_test::run_for(50);
  EXPECT_TRUE(amy.login(CWorld::kVid, "amy")) << amy.trace();
  zelto_test::run_for(100);
  EXPECT_EQ(amy.stop(), ZELTOSDK_OK);
  const size_t at_stop = amy.outcome_count();
  zelto_test::run_for(50);
  done = true;
  sender.join();
  zelto_test::run_for(100);
  EXPECT_EQ(amy.outcome_count(), at_stop) << "an outcome after stop returned";

  std::map<int, size_t> by_result;
  std::map<uint32_t, size_t> by_outcome;
  size_t wrong = 0;
  for (const auto& r : results) {
    ++by_result[r.second];
    const std::vector<uint32_t> got = amy.outcomes_of(r.first);
    const size_t want = r.second == ZELTOSDK_OK ? 1 : 0;
    if (got.size() != want && ++wrong <= 5)
      ADD_FAILURE() << r.first << " (result " << r.second << ") has " << got.size()
                    << " outcomes";
    if (got.size() == 1) ++by_outcome[got[0]];
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(amy.outcomes().size(), by_result[ZELTOSDK_OK]) << "outcomes of ids never sent";
  // The run went through each state: sent, link down, no session, stopped.
  EXPECT_GT(by_outcome[kSent], 0u);
  EXPECT_GT(by_outcome[ZELTOSDK_SEND_NO_LINK], 0u);
  EXPECT_GT(by_outcome[ZELTOSDK_SEND_SESSION_ENDED], 0u);
  EXPECT_GT(by_result[ZELTOSDK_ERR_NO_CLIENT], 0u);
  for (const auto& o : by_outcome)
    EXPECT_TRUE(o.first == kSent || o.first == ZELTOSDK_SEND_NO_LINK ||
                o.first == ZELTOSDK_SEND_SESSION_ENDED || o.first == ZELTOSDK_SEND_STOPPED)
        << "outcome " << o.first << " x" << o.second;
  EXPECT_EQ(by_result.size(), by_result.count(ZELTOSDK_OK) + by_result.count(ZELTOSDK_ERR_NO_CLIENT))
      << "a result other than OK and NO_CLIENT";
}
