// Every operation and callback of the C interface against the development
// server, as one table played in order by two clients, alice and bob: what
// each call returns and which callbacks (with their arguments) it brings, on
// either side, in the server's output or in alice's log. The refusals at the
// call close the table: a null client, a null pointer with a length, a text
// too long for the wire, and every operation after stop.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capi_ops.h"
#include "devserver_child_world.h"

namespace capi_test {
namespace {

// Stand-ins in expected numbers, resolved when matched.
constexpr uint32_t kAny = 0xFFFFFFFFu;
constexpr uint32_t kAliceUid = 0xFFFFFF01u;
constexpr uint32_t kBobUid = 0xFFFFFF02u;

enum class Where { alice, bob, server, alice_log };

struct Expect {
  Where where;
  std::string cb;              // the event name; for server and log: a text the line contains
  std::vector<std::string> s;  // expected strings, all of them, in order
  std::vector<uint32_t> n;     // expected numbers, all of them, in order
};

struct Pair {
  DevServer* server;
  zeltosdk_client* alice;
  zeltosdk_client* bob;
  Recorder* ra;
  Recorder* rb;
  uint32_t alice_uid = 0, bob_uid = 0;
};

struct Row {
  std::string name;
  std::function<int(Pair&)> call;  // returns the first result that is not ZELTOSDK_OK
  int result;
  std::vector<Expect> expect;
};

int all_ok(std::initializer_list<int> results) {
  for (int r : results)
    if (r != ZELTOSDK_OK) return r;
  return ZELTOSDK_OK;
}

// zeltosdk_* calls with std::string arguments.
int join(zeltosdk_client* c, const std::string& ch) {
  return zeltosdk_channel_join(c, ch.data(), ch.size());
}
int leave(zeltosdk_client* c, const std::string& ch) {
  return zeltosdk_channel_leave(c, ch.data(), ch.size());
}
int chan_send(zeltosdk_client* c, const std::string& ch, const std::string& m,
              const std::string& id, bool type2 = false) {
  return (type2 ? zeltosdk_message_channel_send_type2 : zeltosdk_message_channel_send)(
      c, ch.data(), ch.size(), m.data(), m.size(), id.data(), id.size());
}
using PeerOp = int (*)(zeltosdk_client*, const char*, size_t, const char*, size_t, uint32_t);
int peer_op(PeerOp op, zeltosdk_client* c, const std::string& ch, const std::string& peer,
            uint32_t uid) {
  return op(c, ch.data(), ch.size(), peer.data(), peer.size(), uid);
}
using MsgOp = int (*)(zeltosdk_client*, const char*, size_t, uint32_t, const char*, size_t,
                      const char*, size_t);
int msg_op(MsgOp op, zeltosdk_client* c, const std::string& to, uint32_t uid,
           const std::string& m, const std::string& id) {
  return op(c, to.data(), to.size(), uid, m.data(), m.size(), id.data(), id.size());
}
int dbg(zeltosdk_client* c, const std::string& a, const std::string& b) {
  return zeltosdk_dbg(c, a.data(), a.size(), b.data(), b.size());
}

std::vector<Row> operation_rows() {
  const std::string dtmf_text = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"12#\"}}";
  return {
      {"alice logs in", [](Pair& p) { return login(p.alice, "capi", "alice"); }, ZELTOSDK_OK,
       {{Where::alice, "login_success", {}, {kAny, kAny}}}},
      {"bob logs in", [](Pair& p) { return login(p.bob, "capi", "bob"); }, ZELTOSDK_OK,
       {{Where::bob, "login_success", {}, {kAny, kAny}}}},
      {"alice joins", [](Pair& p) { return join(p.alice, "room"); }, ZELTOSDK_OK,
       {{Where::alice, "channel_joined", {"room"}, {}},
        {Where::alice, "channel_user_joined", {"alice"}, {kAliceUid}},
        {Where::alice, "channel_user_list", {"alice"}, {1, kAliceUid}}}},
      {"bob joins and alice sees him", [](Pair& p) { return join(p.bob, "room"); }, ZELTOSDK_OK,
       {{Where::bob, "channel_joined", {"room"}, {}},
        {Where::bob, "channel_user_list", {"alice", "bob"}, {2, kAliceUid, kBobUid}},
        {Where::alice, "channel_user_joined", {"bob"}, {kBobUid}}}},
      {"user count",
       [](Pair& p) { return zeltosdk_channel_query_user_num(p.alice, "room", 4); }, ZELTOSDK_OK,
       {{Where::alice, "channel_query_user_num_result", {"room"}, {0, 2}}}},
      {"channel message", [](Pair& p) { return chan_send(p.alice, "room", "hello room", "c1"); },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"c1"}, {}},
        {Where::bob, "message_channel_receive", {"room", "alice", "hello room"}, {kAliceUid}}}},
      {"channel message of type 2",
       [](Pair& p) { return chan_send(p.bob, "room", "type two", "c2", true); }, ZELTOSDK_OK,
       {{Where::bob, "message_sent", {"c2"}, {}},
        {Where::alice, "message_channel_receive", {"room", "bob", "type two"}, {kBobUid}}}},
      {"instant message by uid",
       [](Pair& p) {
         return msg_op(zeltosdk_message_instant_send, p.alice, "bob", p.bob_uid, "psst", "i1");
       },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"i1"}, {}},
        {Where::bob, "message_instant_receive", {"alice", "psst"}, {kAliceUid}}}},
      {"instant message by name",
       [](Pair& p) {
         return msg_op(zeltosdk_message_instant_send, p.bob, "alice", 0, "by name", "i2");
       },
       ZELTOSDK_OK,
       {{Where::bob, "message_sent", {"i2"}, {}},
        {Where::alice, "message_instant_receive", {"bob", "by name"}, {kBobUid}}}},
      {"dtmf digits",
       [](Pair& p) { return zeltosdk_message_dtmf_send(p.alice, p.bob_uid, "12#", 3, "d1", 2); },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"d1"}, {}},
        {Where::bob, "message_instant_receive", {"alice", dtmf_text}, {kAliceUid}}}},
      {"application message, echoed",
       [](Pair& p) { return zeltosdk_message_app_send(p.alice, "app text", 8, "a1", 2); },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"a1"}, {}},
        {Where::alice, "message_app_received", {"app text"}, {}}}},
      {"chat message, echoed",
       [](Pair& p) {
         return msg_op(zeltosdk_message_chat_send, p.alice, "bob", p.bob_uid, "chat text", "h1");
       },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"h1"}, {}},
        {Where::alice, "message_app_received", {"chat text"}, {}},
        {Where::server, "chat     alice", {}, {}}}},
      {"push message",
       [](Pair& p) {
         return msg_op(zeltosdk_message_push_send, p.alice, "bob", p.bob_uid, "push text", "p1");
       },
       ZELTOSDK_OK,
       {{Where::alice, "message_sent", {"p1"}, {}},
        {Where::server, "push     alice -> bob", {}, {}}}},
      {"counters while logged in",
       [](Pair& p) {
         zeltosdk_stats st{};
         st.size = sizeof(st);
         const int r = zeltosdk_client_stats(p.alice, &st);
         EXPECT_EQ(st.state, ZELTOSDK_STATE_LOGGED_IN);
         EXPECT_EQ(st.logins, 1u);
         EXPECT_EQ(st.channels_joined, 1u);
         EXPECT_EQ(st.msgs_out[ZELTOSDK_KIND_CHANNEL], 1u);
         EXPECT_EQ(st.bytes_out[ZELTOSDK_KIND_CHANNEL], 10u);  // "hello room"
         EXPECT_EQ(st.msgs_out[ZELTOSDK_KIND_PUSH], 1u);
         EXPECT_EQ(st.msgs_in[ZELTOSDK_KIND_CHANNEL], 1u);     // bob's "type two"
         EXPECT_EQ(st.msgs_in[ZELTOSDK_KIND_INSTANT], 1u);
         EXPECT_GT(st.frames_out, 0u);
         EXPECT_GT(st.frames_in, 0u);
         return r;
       },
       ZELTOSDK_OK, {}},
      {"alice invites bob",
       [](Pair& p) { return peer_op(zeltosdk_channel_invite_user, p.alice, "call1", "bob", 0); },
       ZELTOSDK_OK,
       {{Where::bob, "invite_received", {"call1", "alice"}, {kAliceUid}},
        {Where::alice, "invite_received_by_peer", {"call1", "bob"}, {kBobUid}}}},
      {"bob accepts",
       [](Pair& p) {
         return peer_op(zeltosdk_channel_invite_accept, p.bob, "call1", "alice", p.alice_uid);
       },
       ZELTOSDK_OK, {{Where::alice, "invite_accepted_by_peer", {"call1", "bob"}, {kBobUid}}}},
      {"alice ends the call",
       [](Pair& p) {
         return peer_op(zeltosdk_channel_invite_end, p.alice, "call1", "bob", p.bob_uid);
       },
       ZELTOSDK_OK,
       {{Where::alice, "invite_end", {"call1", "bob"}, {kBobUid}},
        {Where::bob, "invite_end_by_peer", {"call1", "alice"}, {kAliceUid}}}},
      {"alice invites bob again",
       [](Pair& p) {
         return peer_op(zeltosdk_channel_invite_user, p.alice, "call2", "bob", p.bob_uid);
       },
       ZELTOSDK_OK, {{Where::bob, "invite_received", {"call2", "alice"}, {kAliceUid}}}},
      {"bob refuses",
       [](Pair& p) {
         return peer_op(zeltosdk_channel_invite_refuse, p.bob, "call2", "alice", p.alice_uid);
       },
       ZELTOSDK_OK, {{Where::alice, "invite_refused_by_peer", {"call2", "bob"}, {kBobUid}}}},
      {"a phone nobody answers",
       [](Pair& p) {
         return peer_op(zeltosdk_channel_invite_phone, p.alice, "call3", "5550100", 0);
       },
       ZELTOSDK_OK, {{Where::alice, "invite_failed", {"call3", "5550100"}, {kAny, 700}}}},
      {"ping", [](Pair& p) { return zeltosdk_ping(p.alice); }, ZELTOSDK_OK,
       {{Where::alice_log, "user_ping", {}, {}}}},
      // Repeated state calls are coalesced to the latest value: one at a time.
      {"background", [](Pair& p) { return zeltosdk_set_background(p.alice, 1); }, ZELTOSDK_OK,
       {{Where::alice_log, "user_set_background is_background=1", {}, {}}}},
      {"foreground", [](Pair& p) { return zeltosdk_set_background(p.alice, 0); }, ZELTOSDK_OK,
       {{Where::alice_log, "user_set_background is_background=0", {}, {}}}},
      {"dbg", [](Pair& p) { return dbg(p.alice, "capi", "test"); }, ZELTOSDK_OK,
       {{Where::alice_log, "user_dbg a=\"capi\" b=\"test\"", {}, {}}}},
      // A link dropped this way is rebuilt at once, without on_reconnecting (that
      // one comes when the server goes away: see the stop tests).
      {"network lost: the link is rebuilt and the channel rejoined",
       [](Pair& p) { return zeltosdk_set_network_status(p.alice, 0); }, ZELTOSDK_OK,
       {{Where::alice, "reconnected", {}, {kAny}},
        {Where::alice, "channel_user_list", {"alice", "bob"}, {2, kAliceUid, kBobUid}},
        {Where::bob, "channel_user_joined", {"alice"}, {kAliceUid}}}},
      {"network back", [](Pair& p) { return zeltosdk_set_network_status(p.alice, 1); },
       ZELTOSDK_OK, {{Where::alice_log, "user_setNetworkStatus isvalid=1", {}, {}}}},
      {"bob leaves", [](Pair& p) { return leave(p.bob, "room"); }, ZELTOSDK_OK,
       {{Where::bob, "channel_leaved", {"room"}, {602}},
        {Where::alice, "channel_user_leaved", {"bob"}, {kBobUid}}}},
      {"alice logs out in the channel", [](Pair& p) { return zeltosdk_logout(p.alice); },
       ZELTOSDK_OK,
       {{Where::alice, "channel_leaved", {"room"}, {603}}, {Where::alice, "logout", {}, {101}}}},
      {"no session: join, count and invitation fail",
       [](Pair& p) {
         return all_ok({join(p.alice, "room"), zeltosdk_channel_query_user_num(p.alice, "room", 4),
                        peer_op(zeltosdk_channel_invite_user, p.alice, "call4", "bob", 0)});
       },
       ZELTOSDK_OK,
       {{Where::alice, "channel_join_failed", {"room"}, {901}},
        {Where::alice, "channel_query_user_num_result", {"room"}, {901, 0}},
        // (an invitation is not refused at once: it fails when its time is up)
        {Where::alice, "invite_failed", {"call4", "bob"}, {kBobUid, kAny}}}},
      {"a message without a session fails after it was accepted",
       [](Pair& p) { return chan_send(p.alice, "room", "too late", "f1"); }, ZELTOSDK_OK,
       {{Where::alice, "message_failed", {"f1"}, {ZELTOSDK_SEND_SESSION_ENDED}}}},
      {"a login cancelled by logout",
       [](Pair& p) {
         return all_ok({login(p.alice, "capi", "alice"), zeltosdk_logout(p.alice)});
       },
       ZELTOSDK_OK, {{Where::alice, "login_failed", {}, {203}}}},
      {"bob logs out", [](Pair& p) { return zeltosdk_logout(p.bob); }, ZELTOSDK_OK,
       {{Where::bob, "logout", {}, {101}}}},
  };
}

// Every operation refused at the call: on a null client, with a null pointer
// and a length in each of its string arguments, and on a stopped client.
std::vector<Row> refusal_rows(bool after_stop) {
  std::vector<Row> rows;
  static const Text kGood{"x", 1};
  for (const OpEntry& op : all_ops()) {
    if (after_stop) {
      rows.push_back({std::string("after stop: ") + op.name,
                      [&op](Pair& p) {
                        Text t[4] = {kGood, kGood, kGood, kGood};
                        return op.call(p.alice, t);
                      },
                      ZELTOSDK_ERR_NO_CLIENT,
                      {}});
      continue;
    }
    rows.push_back({std::string("null client: ") + op.name,
                    [&op](Pair&) {
                      Text t[4] = {kGood, kGood, kGood, kGood};
                      return op.call(nullptr, t);
                    },
                    ZELTOSDK_ERR_NO_CLIENT,
                    {}});
    for (int i = 0; i < op.texts; ++i)
      rows.push_back({std::string("null text with a length: ") + op.name + " #" +
                          std::to_string(i),
                      [&op, i](Pair& p) {
                        Text t[4] = {kGood, kGood, kGood, kGood};
                        t[i] = Text{nullptr, 3};
                        return op.call(p.bob, t);
                      },
                      ZELTOSDK_ERR_INVALID,
                      {}});
  }
  if (after_stop) {
    rows.push_back({"after stop: the counters are still there",
                    [](Pair& p) {
                      zeltosdk_stats st{};
                      st.size = sizeof(st);
                      const int r = zeltosdk_client_stats(p.alice, &st);
                      EXPECT_EQ(st.state, ZELTOSDK_STATE_STOPPED);
                      EXPECT_EQ(st.logins, 1u);
                      return r;
                    },
                    ZELTOSDK_OK,
                    {}});
  } else {
    rows.push_back({"null client: client_stats",
                    [](Pair&) {
                      zeltosdk_stats st{};
                      st.size = sizeof(st);
                      return zeltosdk_client_stats(nullptr, &st);
                    },
                    ZELTOSDK_ERR_NO_CLIENT,
                    {}});
    rows.push_back({"null counters: client_stats",
                    [](Pair& p) { return zeltosdk_client_stats(p.bob, nullptr); },
                    ZELTOSDK_ERR_INVALID,
                    {}});
  }
  return rows;
}

class CapiOperations : public ::testing::Test {
 protected:
  // Waits for one expectation; matched events are consumed.
  bool met(const Expect& e, size_t from_a, size_t from_b) {
    if (e.where == Where::server) return server.wait_for_output(e.cb, 5000);
    if (e.where == Where::alice_log) return ra.wait_log(e.cb, 5000);
    Recorder& r = e.where == Where::alice ? ra : rb;
    std::set<long>& used = e.where == Where::alice ? used_a : used_b;
    const long at = r.wait_match(e.where == Where::alice ? from_a : from_b,
                                 [&](size_t i, const Event& ev) {
                                   if (ev.name != e.cb || ev.s != e.s || ev.n.size() != e.n.size())
                                     return false;
                                   if (used.count(static_cast<long>(i))) return false;
                                   for (size_t k = 0; k < e.n.size(); ++k) {
                                     uint32_t want = e.n[k];
                                     if (want == kAny) continue;
                                     if (want == kAliceUid) want = pair.alice_uid;
                                     if (want == kBobUid) want = pair.bob_uid;
                                     if (ev.n[k] != want) return false;
                                   }
                                   return true;
                                 },
                                 5000);
    if (at >= 0) used.insert(at);
    return at >= 0;
  }

  static uint32_t uid_of(const Recorder& r) {
    const auto ok = r.of("login_success");
    return ok.empty() ? 0 : ok.front().n[0];
  }

  void play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const size_t from_a = ra.size(), from_b = rb.size();
      EXPECT_EQ(row.call(pair), row.result) << row.name;
      for (const Expect& e : row.expect)
        EXPECT_TRUE(met(e, from_a, from_b))
            << row.name << ": no " << e.cb << "\nalice: " << ra.trace(from_a)
            << "\nbob: " << rb.trace(from_b);
      if (pair.alice_uid == 0) pair.alice_uid = uid_of(ra);
      if (pair.bob_uid == 0) pair.bob_uid = uid_of(rb);
    }
  }

  DevServer server;
  Recorder ra, rb;
  std::set<long> used_a, used_b;
  Pair pair{};
};

TEST_F(CapiOperations, EveryOperationAndCallbackThenTheRefusals) {
  ASSERT_TRUE(server.ok()) << server.output();
  ra.keep_log = true;
  zeltosdk_options oa = options_for(server);
  oa.log_level = ZELTOSDK_LOG_INFO;  // to on_log: ping, dbg and background show only there
  const zeltosdk_options ob = options_for(server);
  const zeltosdk_callbacks ca = ra.callbacks(), cbb = rb.callbacks();
  zeltosdk_client* alice = zeltosdk_client_new(&oa, &ca, &ra);
  zeltosdk_client* bob = zeltosdk_client_new(&ob, &cbb, &rb);
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  pair = Pair{&server, alice, bob, &ra, &rb};

  play(operation_rows());
  ASSERT_NE(pair.alice_uid, 0u);
  EXPECT_NE(pair.alice_uid, pair.bob_uid);
  play(refusal_rows(false));
  EXPECT_EQ(zeltosdk_client_stop(alice, 5000), ZELTOSDK_OK);
  ra.mark_stopped();
  EXPECT_EQ(zeltosdk_client_stop(alice, 5000), ZELTOSDK_OK) << "a later stop: the first's state";
  play(refusal_rows(true));
  EXPECT_EQ(ra.late.load(), 0) << "callbacks after stop returned";
  EXPECT_EQ(ra.threads().size(), 1u) << "one loop thread per client";
  EXPECT_EQ(rb.threads().size(), 1u);
  zeltosdk_client_free(alice);
  zeltosdk_client_free(bob);
}

// A text longer than a wire string (65535 bytes) is refused at the call, for
// every message operation.
TEST(CapiRefusals, ATextLongerThanTheWireIsNotAccepted) {
  DevServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  Recorder r;
  const zeltosdk_options o = options_for(server);
  const zeltosdk_callbacks cb = r.callbacks();
  zeltosdk_client* c = zeltosdk_client_new(&o, &cb, &r);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(login(c, "capi", "longtext"), ZELTOSDK_OK);
  ASSERT_TRUE(r.wait_for("login_success"));
  const std::string fits(65535, 'x'), over(65536, 'x');
  for (const OpEntry& op : all_ops()) {
    const std::string name = op.name;
    if (name.rfind("message_", 0) != 0) continue;
    // The message text is the first argument of app and dtmf sends, else the second.
    const int at = name == "message_app_send" || name == "message_dtmf_send" ? 0 : 1;
    Text t[4] = {{"room", 4}, {"room", 4}, {"id", 2}, {"id", 2}};
    t[at] = Text{over.data(), over.size()};
    EXPECT_EQ(op.call(c, t), ZELTOSDK_ERR_TOO_LONG) << name;
  }
  EXPECT_EQ(zeltosdk_message_channel_send(c, "room", 4, fits.data(), fits.size(), "f", 1),
            ZELTOSDK_OK);
  EXPECT_EQ(zeltosdk_client_stop(c, 5000), ZELTOSDK_OK);
  zeltosdk_client_free(c);
}

// What needs no server: the helpers, and the options that new refuses.
TEST(CapiSetup, HelpersAndRefusedOptions) {
  EXPECT_TRUE(std::regex_match(zeltosdk_version(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
      << zeltosdk_version();
  const struct {
    uint32_t code;
    bool known;
  } codes[] = {{0, true},   {101, true},  {201, true},  {301, true},  {700, true},
               {901, true}, {902, true},  {903, true},  {904, true},  {905, true},
               {906, true}, {907, true},  {908, true},  {900, true},  {12345, false}};
  for (const auto& c : codes) {
    ASSERT_NE(zeltosdk_strerror(c.code), nullptr) << c.code;
    EXPECT_EQ(std::strcmp(zeltosdk_strerror(c.code), "unknown code") != 0, c.known) << c.code;
  }

  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  EXPECT_EQ(o.size, sizeof(o));
  EXPECT_EQ(o.loop_mode, ZELTOSDK_LOOP_OWN_THREAD);
  EXPECT_EQ(o.link_host, nullptr);
  o.log_level = ZELTOSDK_LOG_OFF;
  o.loop_mode = ZELTOSDK_LOOP_ATTACHED;  // without a loop
  EXPECT_EQ(zeltosdk_client_new(&o, nullptr, nullptr), nullptr);
  o.loop_mode = 7;
  EXPECT_EQ(zeltosdk_client_new(&o, nullptr, nullptr), nullptr);

  // Defaults everywhere, and an options struct of an older, shorter header:
  // both start and stop cleanly without having logged in.
  zeltosdk_client* c = zeltosdk_client_new(nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zeltosdk_client_stop(c, 5000), ZELTOSDK_OK);
  zeltosdk_client_free(c);
  zeltosdk_options_init(&o, offsetof(zeltosdk_options, loop_mode));
  o.loop_mode = ZELTOSDK_LOOP_ATTACHED;  // past size: ignored
  c = zeltosdk_client_new(&o, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zeltosdk_client_stop(c, 5000), ZELTOSDK_OK);
  zeltosdk_client_free(c);
  zeltosdk_client_free(nullptr);
}

// A log_fn takes the lines instead of on_log.
TEST(CapiSetup, LogLinesGoToLogFnBeforeOnLog) {
  DevServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  } lines;
  Recorder r;
  r.keep_log = true;
  zeltosdk_options o = options_for(server);
  o.log_level = ZELTOSDK_LOG_INFO;
  o.log_user = &lines;
  o.log_fn = [](void* user, const char* line, size_t len) {
    auto* l = static_cast<Lines*>(user);
    EXPECT_EQ(line[len], '\0');
    std::lock_guard<std::mutex> lock(l->mu);
    l->v.emplace_back(line, len);
  };
  const zeltosdk_callbacks cb = r.callbacks();
  zeltosdk_client* c = zeltosdk_client_new(&o, &cb, &r);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(login(c, "capi", "logger"), ZELTOSDK_OK);
  EXPECT_TRUE(r.wait_for("login_success"));
  EXPECT_EQ(zeltosdk_client_stop(c, 5000), ZELTOSDK_OK);
  zeltosdk_client_free(c);
  std::lock_guard<std::mutex> lock(lines.mu);
  bool login_line = false;
  for (const auto& l : lines.v) login_line |= l.find("user_login") != std::string::npos;
  EXPECT_TRUE(login_line) << lines.v.size() << " lines";
  EXPECT_EQ(r.log_count(""), 0u) << "on_log got lines beside log_fn";
}

}  // namespace
}  // namespace capi_test
