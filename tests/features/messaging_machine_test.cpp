// Messaging on its own, against the fake context: what each send kind puts on
// the link and tells the application, the sends refused and their outcomes,
// and what received messages reach the application.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/zelto_log.h"
#include "protocol/channel_gid.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/client_stats.h"
#include "session/messaging.h"
#include "testsupport/fake_feature_context.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto_test {
namespace {

using zelto::session::Messaging;
namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;
namespace codes = zelto_sdk::codes;

// Given to the fake context as its describe hook, so that traces show packet names. A uri not
// listed appears as its number, which makes an unexpected packet easy to spot in a failed
// comparison.
std::string packet_name(const SentFrame& f) {
  switch (f.uri) {
    case sdk::PUserAppRouteMsg::uri: return "PUserAppRouteMsg";
    case sess::PChanMessage::uri: return "PChanMessage";
    case sess::PPushMessage::uri: return "PPushMessage";
    default: return "frame " + std::to_string(f.uri);
  }
}

// Taking the array by reference fixes its length at kKinds, so a counter array of another size
// does not compile. Comparing the sum with the one expected counter shows that nothing was counted
// under a wrong kind.
uint64_t total(const ClientStats::Counter (&by_kind)[ClientStats::kKinds]) {
  uint64_t n = 0;
  for (const auto& c : by_kind) n += c.load();
  return n;
}

class MessagingMachine : public ::testing::Test {
 protected:
  // The switch is not tied to one test object, so it is turned back after the last test for suites
  // that run later in the same process.
  static void SetUpTestSuite() { zelto_log::set_nolog(true); }
  static void TearDownTestSuite() { zelto_log::set_nolog(false); }
};

using Send = std::function<void(Messaging&, const std::string& text, const std::string& id)>;

struct SendKind {
  const char* name;
  // Also the index into the per-kind counter arrays, so it must match what the send call counts
  // under.
  uint32_t kind;  // ClientStats::Kind
  Send send;
};

// Two tests share this table. The addressee is always "bob" with uid 5 where the call takes one,
// while text and id come from the test.
const SendKind kSendKinds[] = {
    {"app", ClientStats::kApp,
     [](Messaging& m, const std::string& t, const std::string& id) { m.user_send_app_msg(t, id); }},
    {"chat", ClientStats::kChat,
     [](Messaging& m, const std::string& t, const std::string& id) {
       m.user_send_chat_msg("bob", 5, t, id);
     }},
    {"instant", ClientStats::kInstant,
     [](Messaging& m, const std::string& t, const std::string& id) {
       m.user_send_instant_msg("bob", 5, t, id);
     }},
    {"dtmf", ClientStats::kDtmf,
     [](Messaging& m, const std::string& t, const std::string& id) {
       m.user_send_dtmf_msg(5, t, id);
     }},
    {"channel", ClientStats::kChannel,
     [](Messaging& m, const std::string& t, const std::string& id) {
       m.user_send_channel_msg("room", t, id, 2);
     }},
    {"push", ClientStats::kPush,
     [](Messaging& m, const std::string& t, const std::string& id) {
       m.user_send_push_msg("bob", 5, t, id);
     }},
};

// Each kind's packet, field by field, and its one outcome: onMessageSent for
// app, instant and channel messages, the outcome recorder for the others.
TEST_F(MessagingMachine, EachSendKindPutsItsPacketOnTheLinkAndTellsItsOutcome) {
  struct Case {
    // Looks up the row of kSendKinds with the same name, so the two tables have to agree on their
    // names.
    const char* kind;
    std::vector<std::string> trace;
    std::function<void(const FakeFeatureContext&)> packet;
  };
  const Case cases[] = {
      {"app",
       {"PUserAppRouteMsg", "onMessageSent(\"m\")"},
       [](const FakeFeatureContext& c) {
         sdk::PUserAppRouteMsg p;
         ASSERT_TRUE(c.frames.at(0).as(&p));
         // The context's counter is set to 40 before the send, and the first number drawn is 40
         // itself. The sender 9, "me" and the vid "app" in these cases come from the fake's own
         // defaults.
         EXPECT_EQ(p.seqId, 40u);
         EXPECT_EQ(p.from, 9u);
         EXPECT_EQ(p.appid, 0u);
         EXPECT_EQ(p.load, "hello");
       }},
      {"chat",
       {"PUserAppRouteMsg", "outcome_sent(\"m\")"},
       [](const FakeFeatureContext& c) {
         sdk::PUserAppRouteMsg p;
         ASSERT_TRUE(c.frames.at(0).as(&p));
         EXPECT_EQ(p.seqId, 40u);
         EXPECT_EQ(p.appid, 1u);  // the routing service picks the addressee
         EXPECT_EQ(p.load, "hello");
       }},
      {"instant",
       {"envelope PIMMessage bob 5", "onMessageSent(\"m\")"},
       [](const FakeFeatureContext& c) {
         // The fake records the inner packet and its addressee in place of a sealed envelope, so
         // the PIMMessage can be read directly.
         sess::PIMMessage p;
         ASSERT_TRUE(c.envelopes.at(0).as(&p));
         EXPECT_EQ(p.source_uid, 9u);
         EXPECT_EQ(p.source_cell, "me");
         EXPECT_EQ(p.dest_uid, 5u);
         EXPECT_EQ(p.dest_cell, "bob");
         EXPECT_EQ(p.messageID, "m");
         EXPECT_EQ(p.seq, 40u);
         EXPECT_EQ(p.data, "hello");
       }},
      {"dtmf",
       {"envelope PIMMessage  5", "outcome_sent(\"m\")"},
       [](const FakeFeatureContext& c) {
         // The two blanks in the trace "envelope PIMMessage  5" are no slip: the empty account
         // stands between them.
         sess::PIMMessage p;
         ASSERT_TRUE(c.envelopes.at(0).as(&p));
         EXPECT_EQ(p.dest_uid, 5u);
         EXPECT_EQ(p.dest_cell, "");
         EXPECT_EQ(p.messageID, "m");
         EXPECT_EQ(p.data, R"({"message":{"cmd":"DTMF", "data":"hello"}})");
       }},
      {"channel",
       {"PChanMessage", "onMessageSent(\"m\")"},
       [](const FakeFeatureContext& c) {
         sess::PChanMessage p;
         ASSERT_TRUE(c.frames.at(0).as(&p));
         EXPECT_EQ(p.vid, "app");
         EXPECT_EQ(p.from, 9u);
         EXPECT_EQ(p.from_account, "me");
         EXPECT_EQ(p.to_uid, 0u);
         // The sid comes from the vid and the channel name together, so the same room under
         // another vid is worked out separately.
         EXPECT_EQ(p.sid, sdk::channel_gid("app", "room"));
         EXPECT_EQ(p.channelID, "room");
         EXPECT_EQ(p.seq, 40u);
         EXPECT_EQ(p.MsgType, 2u);
         EXPECT_EQ(p.MsgData, "hello");
       }},
      {"push",
       {"PPushMessage", "outcome_sent(\"m\")"},
       [](const FakeFeatureContext& c) {
         sess::PPushMessage p;
         ASSERT_TRUE(c.frames.at(0).as(&p));
         EXPECT_EQ(p.source_uid, 9u);
         EXPECT_EQ(p.dest_uid, 5u);
         EXPECT_EQ(p.seqID, 40u);
         EXPECT_EQ(p.attach_data, "hello");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    const SendKind* kind = nullptr;
    // The names are compared as strings, because comparing the two char pointers would compare
    // addresses.
    for (const SendKind& s : kSendKinds)
      if (std::string(s.name) == k.kind) kind = &s;
    ASSERT_NE(kind, nullptr);
    // A fresh context for each case keeps the packet at index 0 and the counters at zero before
    // the send.
    FakeFeatureContext c;
    c.describe = packet_name;
    c.seq = 40;
    Messaging m(c);
    kind->send(m, "hello", "m");
    // The trace also fixes the order: the packet goes out first, then the outcome is told.
    EXPECT_EQ(c.take(), k.trace);
    // Plain packets and envelopes are recorded in separate lists, so the sum shows that exactly
    // one thing was sent and not one of each.
    EXPECT_EQ(c.frames.size() + c.envelopes.size(), 1u);
    // A failed ASSERT inside the lambda leaves just the lambda, so the checks below still run.
    k.packet(c);
    // One number even for the enveloped kinds, which use two end to end: the envelope's own number
    // is not drawn by Messaging but by the context, and the fake draws none.
    EXPECT_EQ(c.seq, 41u);
    // Counted under its kind, with the text's bytes (a DTMF message: its digits).
    EXPECT_EQ(c.counters.msgs_out[kind->kind].load(), 1u);
    EXPECT_EQ(total(c.counters.msgs_out), 1u);
    EXPECT_EQ(c.counters.bytes_out[kind->kind].load(), 5u);
  }
}

// A send that cannot go out sends nothing, raises no onMessageSent, and its
// outcome says why; a text too long is refused before the link is looked at.
TEST_F(MessagingMachine, RefusedSendsTellWhyAndSendNothing) {
  struct Condition {
    const char* name;
    bool logged_in;
    bool link_up;
    size_t text_bytes;
    uint32_t code;
    // A pointer to a member, so each row can name the failure counter that has to rise.
    ClientStats::Counter ClientStats::*counter;
  };
  // 70000 bytes is over the 65535 a wire string can hold. The last row breaks two rules at once
  // and expects the length as the reason, which pins the order of the checks. In the second and
  // third rows the link is down both times, and the login state decides the code.
  const Condition conditions[] = {
      {"text too long", true, true, 70000, codes::kTextTooLong, &ClientStats::failed_too_long},
      {"no link while logged in", true, false, 5, codes::kSendNoLink,
       &ClientStats::failed_no_link},
      {"session ended", false, false, 5, codes::kSendSessionEnded,
       &ClientStats::failed_session_ended},
      {"text too long and no link", true, false, 70000, codes::kTextTooLong,
       &ClientStats::failed_too_long},
  };
  for (const Condition& cond : conditions) {
    for (const SendKind& kind : kSendKinds) {
      SCOPED_TRACE(std::string(cond.name) + ", " + kind.name);
      FakeFeatureContext c;
      c.logged_in_ = c.in_session_ = cond.logged_in;
      c.link_up = cond.link_up;
      Messaging m(c);
      kind.send(m, std::string(cond.text_bytes, '1'), "m");
      // The whole trace is this one entry, so a refused send raises no onMessageSent even for the
      // kinds that normally do.
      EXPECT_EQ(c.take(), (std::vector<std::string>{"outcome_failed(\"m\"," +
                                                    std::to_string(cond.code) + ")"}));
      EXPECT_TRUE(c.frames.empty());
      EXPECT_TRUE(c.envelopes.empty());
      // The parentheses are needed: without them the call to load() would bind to cond.counter
      // before the member pointer is applied.
      EXPECT_EQ((c.counters.*cond.counter).load(), 1u);
      EXPECT_EQ(total(c.counters.msgs_out), 0u);
      EXPECT_EQ(c.seq, 0u);
    }
  }

  // Without an outcome recorder or counters the refusal is only logged.
  FakeFeatureContext c;
  c.link_up = false;
  // Both helpers are optional, so each send path has to cope without them. They are switched off
  // before Messaging is built on the context.
  c.use_outcomes(false);
  c.use_stats(false);
  Messaging m(c);
  for (const SendKind& kind : kSendKinds) kind.send(m, "hello", "m");
  EXPECT_TRUE(c.take().empty());
  EXPECT_TRUE(c.frames.empty());
}

// ---- received messages ----

using Inbound = std::function<void(Messaging&)>;

// Builds a packet handler call to be run later. The text is captured by value because the argument
// may be a temporary that is gone by then.
Inbound app_res(const std::string& load) {
  return [load](Messaging& m) {
    sdk::PUserAppRouteMsgRes p;
    p.load = load;
    m.on_PUserAppRouteMsgRes(sdk::PUserAppRouteMsgRes::uri, 200, p);
  };
}
Inbound chan(const std::string& channel, const std::string& from, uint32_t uid,
             const std::string& data) {
  return [=](Messaging& m) {
    sess::PChanMessage p;
    p.channelID = channel;
    p.from_account = from;
    p.from = uid;
    p.MsgData = data;
    m.on_PChanMessage(sess::PChanMessage::uri, 200, p);
  };
}
// The same fields as chan but in the Res packet, which enters through a handler of its own.
Inbound chan_res(const std::string& channel, const std::string& from, uint32_t uid,
                 const std::string& data) {
  return [=](Messaging& m) {
    sess::PChanMessageRes p;
    p.channelID = channel;
    p.from_account = from;
    p.from = uid;
    p.MsgData = data;
    m.on_PChanMessageRes(sess::PChanMessageRes::uri, 200, p);
  };
}
Inbound p2p() {
  return [](Messaging& m) {
    sess::PP2PMessage p;
    p.from_uid = 5;
    m.on_PP2PMessage(sess::PP2PMessage::uri, 200, p);
  };
}
// Takes the data before the id, the other way round from the helper in message_test.cpp.
Inbound im(const std::string& from, uint32_t uid, const std::string& data, const std::string& id) {
  return [=](Messaging& m) {
    sess::PIMMessage p;
    p.source_cell = from;
    p.source_uid = uid;
    p.dest_uid = 9;
    p.dest_cell = "me";
    p.data = data;
    p.messageID = id;
    m.on_PIMMessage(sess::PIMMessage::uri, 200, p);
  };
}

TEST_F(MessagingMachine, ReceivedMessagesReachTheApplicationOnce) {
  struct Case {
    const char* name;
    std::vector<Inbound> packets;
    std::vector<std::string> trace;
    // Repeats dropped by the filter. Messages held back because of a hidden sender are not counted
    // here.
    uint64_t duplicates;
  };
  // In the last case h1 and h4 are passed on, h2 and h3 are hidden, and the second h2 is a
  // duplicate: two callbacks and a count of 1. The case before it changes sender and text but
  // keeps the id, and is still dropped.
  const Case cases[] = {
      {"an application message", {app_res("x")}, {"onMessageAppReceived(\"x\")"}, 0},
      {"a channel message, either packet",
       {chan("room", "bob", 5, "hi"), chan_res("hall", "eve", 6, "yo")},
       {"onMessageChannelReceive(\"room\",\"bob\",5,\"hi\")",
        "onMessageChannelReceive(\"hall\",\"eve\",6,\"yo\")"},
       0},
      {"a PP2PMessage is only logged", {p2p()}, {}, 0},
      {"instant messages with their own ids",
       {im("bob", 5, "one", "i1"), im("bob", 5, "one", "i2")},
       {"onMessageInstantReceive(\"bob\",5,\"one\")", "onMessageInstantReceive(\"bob\",5,\"one\")"},
       0},
      {"an instant message delivered twice",
       {im("bob", 5, "one", "i1"), im("eve", 6, "two", "i1")},
       {"onMessageInstantReceive(\"bob\",5,\"one\")"},
       1},
      {"senders of the hidden range are not passed on, and their ids still count",
       {im("s", 2999999999u, "a", "h1"), im("s", 3000000000u, "b", "h2"),
        im("s", 3999999999u, "c", "h3"), im("s", 4000000000u, "d", "h4"),
        im("s", 3000000000u, "b", "h2")},
       {"onMessageInstantReceive(\"s\",2999999999,\"a\")",
        "onMessageInstantReceive(\"s\",4000000000,\"d\")"},
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeFeatureContext c;
    Messaging m(c);
    // The packets of a case go through the same Messaging in order, because the duplicate filter
    // depends on what came before.
    for (const Inbound& in : k.packets) in(m);
    EXPECT_EQ(c.take(), k.trace);
    EXPECT_EQ(c.counters.duplicates_dropped.load(), k.duplicates);
    // Incoming messages are counted when they reach the application, so duplicates, hidden senders
    // and the PP2PMessage leave the total alone.
    EXPECT_EQ(total(c.counters.msgs_in), k.trace.size());
    EXPECT_TRUE(c.frames.empty());
  }
}

// A received instant message teaches the sender's uid, as a peer's word, even
// when the message itself is not passed on; a repeat teaches nothing.
TEST_F(MessagingMachine, InstantMessagesTeachTheSendersUid) {
  FakeFeatureContext c;
  Messaging m(c);
  // im() just builds the call, and the second pair of parentheses runs it on m.
  im("bob", 5, "hi", "i1")(m);
  im("ghost", 3000000001u, "boo", "i2")(m);
  // The repeated id stops the packet before the uid is looked at, so bob stays at 5 and does not
  // become 77.
  im("bob", 77, "again", "i1")(m);  // a repeat
  // find gives a pointer that is null for an unknown key, so it is checked before the value is
  // read. The key is the vid "app" followed directly by the account.
  ASSERT_NE(c.uids().find("appbob"), nullptr);
  EXPECT_EQ(*c.uids().find("appbob"), 5u);
  EXPECT_NE(c.uids().peer_keys().find("appbob"), nullptr);
  ASSERT_NE(c.uids().find("appghost"), nullptr);
  EXPECT_EQ(*c.uids().find("appghost"), 3000000001u);
  EXPECT_EQ(m.im_seenForTest().count("i1"), 2u);
  // Just the two bytes of "hi" count: "boo" came from a hidden sender and "again" was a repeat.
  EXPECT_EQ(c.counters.bytes_in[ClientStats::kInstant].load(), 2u);
}

}  // namespace
}  // namespace zelto_test
