// Messaging end to end: app, chat, instant, DTMF, channel and push messages.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "feature_world.h"
#include "json_check.h"
#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"


namespace zelto_test {
namespace {

namespace sdk = zeltosessionsdk;

// The blank after the comma is part of the text. The DTMF test compares the body byte for byte at
// both ends, and messaging_machine_test.cpp spells out the same text, so a change in spacing
// touches both files.
const std::string kDtmfPrefix = "{\"message\":{\"cmd\":\"DTMF\", \"data\":\"";
const std::string kDtmfSuffix = "\"}}";

class MessageTest : public FeatureTest {
 protected:
  // Takes the message id before the data. Both are strings, so swapped arguments would still
  // compile.
  sess::PIMMessage im(uint32_t from_uid, const std::string& from, const std::string& id,
                      const std::string& data) {
    return im_packet(from_uid, from, id, data);
  }
};

// The text is packed into a PIMMessage, which is sealed into the payload of a PP2PMessage2, and
// the peer takes the inner packet out again. The callbacks at both ends are checked first, then
// the outer packet, the inner one and the log lines.
TEST_F(MessageTest, AnInstantMessageTravelsInAnEnvelopeToThePeer) {
  Client& a = login("alice");
  Client& b = login("bob");
  // This is the next number to be handed out: the inner packet carries seq0 itself and the
  // envelope seq0 + 1.
  const uint32_t seq0 = a->seqForTest();
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), "hello bob", "m-1");
  EXPECT_EQ(a->seqForTest(), seq0 + 2);  // the inner packet, then the envelope
  // Nothing is waited for here, so onMessageSent has to be raised before the send call returns. It
  // confirms the hand-over to the link, not the arrival at the peer.
  ASSERT_EQ(a.cb.count("onMessageSent"), 1u);
  EXPECT_EQ(a.cb.last("onMessageSent")->s[0], "m-1");

  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  const CbEvent* got = b.cb.last("onMessageInstantReceive");
  EXPECT_EQ(got->s, (std::vector<std::string>{"alice", "hello bob"}));
  EXPECT_EQ(got->n[0], uid_of("alice"));
  // Receiving the message also teaches bob the sender's uid. The cache key is the vid and the
  // account joined with no separator.
  EXPECT_EQ(b->uid_cacheForTest().entries().at(std::string(kVid) + "alice"), uid_of("alice"));

  auto envs = sent<sess::PP2PMessage2>(sess::PP2PMessage2::uri);
  ASSERT_EQ(envs.size(), 1u);
  const sess::PP2PMessage2& env = envs[0].p;
  EXPECT_EQ(env.vid, kVid);
  EXPECT_EQ(env.from_uid, uid_of("alice"));
  EXPECT_EQ(env.from_account, "alice");
  EXPECT_EQ(env.to_uid, uid_of("bob"));
  EXPECT_EQ(env.to_account, "bob");
  EXPECT_EQ(env.seq, seq0 + 1);
  EXPECT_EQ(env.payloadLen, env.payload.size());
  // The envelope has an id of its own, apart from the "m-1" inside it. It ends in one to ten
  // decimal digits, the width of a 32-bit number (4294967295 has ten), and as their value is not
  // fixed just their form is checked.
  const std::string id_prefix = "app7:alice:bob:PIMMessage:";
  ASSERT_EQ(env.messageID.compare(0, id_prefix.size(), id_prefix), 0) << env.messageID;
  const std::string digits = env.messageID.substr(id_prefix.size());
  EXPECT_GE(digits.size(), 1u);
  EXPECT_LE(digits.size(), 10u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);

  auto ims = sent_p2p<sess::PIMMessage>(sess::PIMMessage::uri);
  ASSERT_EQ(ims.size(), 1u);
  EXPECT_EQ(ims[0].res, 200u);
  EXPECT_EQ(ims[0].p.source_uid, uid_of("alice"));
  EXPECT_EQ(ims[0].p.source_cell, "alice");
  EXPECT_EQ(ims[0].p.dest_uid, uid_of("bob"));
  EXPECT_EQ(ims[0].p.dest_cell, "bob");
  EXPECT_EQ(ims[0].p.messageID, "m-1");
  EXPECT_EQ(ims[0].p.seq, seq0);
  EXPECT_EQ(ims[0].p.data, "hello bob");

  EXPECT_TRUE(log.contains("[if usr] user_send_instant_msg account=\"bob\" uid=" +
                           std::to_string(uid_of("bob")) + " msg=\"hello bob\" msgID=\"m-1\""));
  EXPECT_TRUE(log.contains("[if msg] send PIMMessage over p2p message : source_uid=" +
                           std::to_string(uid_of("alice")) + " source_cell=\"alice\" dest_uid=" +
                           std::to_string(uid_of("bob")) + " dest_cell=\"bob\" "));
  EXPECT_TRUE(log.contains("[if msg] recv PIMMessage : source=\"alice\" source_uid=" +
                           std::to_string(uid_of("alice")) +
                           " data=\"hello bob\" messageID=\"m-1\""));
  EXPECT_TRUE(log.contains("[if evt] CB : onMessageInstantReceive"));
}

// Uid 0 makes the server look the peer up by account. With the nonzero uid 31337 the account "bob"
// is not used as a fallback, so that message finds nobody and is dropped like the one to "nobody".
TEST_F(MessageTest, AnEnvelopeWithoutAUidIsRelayedByAccountAndOneToNobodyIsDropped) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->messaging().user_send_instant_msg("bob", 0, "by name", "n-1");
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  EXPECT_EQ(b.cb.last("onMessageInstantReceive")->s[1], "by name");
  EXPECT_EQ(features->p2p_relayed(), 1u);
  a->messaging().user_send_instant_msg("nobody", 0, "lost", "n-2");
  a->messaging().user_send_instant_msg("bob", 31337, "wrong uid",
                                       "n-3");  // a uid wins over the account
  // Both losses are counted by the server, which gives the test something definite to wait for.
  // The settling time after it lets a wrongly relayed message show up before bob's callbacks are
  // counted.
  ASSERT_TRUE(wait([&] { return features->p2p_dropped() == 2; }));
  settle();
  EXPECT_EQ(b.cb.count("onMessageInstantReceive"), 1u);
  // The two dropped messages are confirmed as well, because the sender is told about the sending
  // and learns nothing of the drop.
  EXPECT_EQ(a.cb.count("onMessageSent"), 3u);
}

// The filter goes by the message id alone, not by sender and id together, so carol's different
// text is dropped because alice's message used "same-id" first.
TEST_F(MessageTest, TheSameMessageIdFromTwoSendersIsDeliveredOnce) {
  Client& a = login("alice");
  Client& b = login("bob");
  Client& c = login("carol");
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), "from alice", "same-id");
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  c->messaging().user_send_instant_msg("bob", uid_of("bob"), "from carol", "same-id");
  // A dropped duplicate raises no callback, so the log line is the sign that carol's message has
  // arrived and been judged.
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] recv duplicate msg, drop"); }));
  settle();
  ASSERT_EQ(b.cb.count("onMessageInstantReceive"), 1u);
  EXPECT_EQ(b.cb.last("onMessageInstantReceive")->s[1], "from alice");
  // Both senders still see their message as sent.
  EXPECT_EQ(c.cb.count("onMessageSent"), 1u);
  // The filter keeps a count for each id and raises it for dropped repeats too: one arrival from
  // alice and one from carol make 2.
  EXPECT_EQ(b->messaging().im_seenForTest().count("same-id"), 2u);
}

// An empty id is remembered like any other id. The second message therefore counts as a repeat of
// the first although its text differs, and callers need distinct ids if each message is to arrive.
TEST_F(MessageTest, TwoMessagesWithoutAnIdAreDeliveredOnce) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), "one", "");
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), "two", "");
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] recv duplicate msg, drop"); }));
  settle();
  ASSERT_EQ(b.cb.count("onMessageInstantReceive"), 1u);
  EXPECT_EQ(b.cb.last("onMessageInstantReceive")->s[1], "one");
}

// The hidden range takes in its lower end and leaves out its upper end: 3000000000 is held back,
// 4000000000 is delivered. The four cases sit on either side of both edges.
TEST_F(MessageTest, SendersInTheHiddenUidRangeAreNotDelivered) {
  Client& b = login("bob");
  struct Case {
    uint32_t uid;
    bool delivered;
  };
  const Case cases[] = {{2999999999u, true}, {3000000000u, false}, {3999999999u, false},
                        {4000000000u, true}};
  for (const Case& tc : cases) {
    const std::string from = "sender" + std::to_string(tc.uid);
    const size_t before = b.cb.count("onMessageInstantReceive");
    // Each case has its own account and message id, so neither the duplicate filter nor an older
    // cache entry can decide the result.
    deliver_p2p("bob", sess::PIMMessage::uri, im(tc.uid, from, "id" + from, "text"));
    // A hidden sender raises no callback, but its uid is still cached. The new cache entry
    // therefore shows that the packet was handled, whether or not it was delivered.
    const std::string key = std::string(kVid) + from;
    ASSERT_TRUE(wait([&] { return b->uid_cacheForTest().entries().count(key) == 1; })) << tc.uid;
    settle(30);
    EXPECT_EQ(b->uid_cacheForTest().entries().at(key), tc.uid);
    // The count grows over the loop, so the growth since the start of this case is compared: 1 for
    // 2999999999, 0 for 3000000000.
    EXPECT_EQ(b.cb.count("onMessageInstantReceive") - before, tc.delivered ? 1u : 0u) << tc.uid;
    if (tc.delivered) {
      EXPECT_EQ(b.cb.last("onMessageInstantReceive")->n[0], tc.uid);
    }
  }
}

// DTMF uses the same path as an instant message, a PIMMessage inside an envelope, which is why it
// draws two sequence numbers. The call takes a uid and no account, so the account fields of both
// packets stay empty.
TEST_F(MessageTest, DtmfDigitsTravelAsJsonWithAnEmptyDestCellAndNoSentCallback) {
  Client& a = login("alice");
  Client& b = login("bob");
  const uint32_t seq0 = a->seqForTest();
  a->messaging().user_send_dtmf_msg(uid_of("bob"), "123", "d-1");
  EXPECT_EQ(a->seqForTest(), seq0 + 2);
  EXPECT_EQ(a.cb.count("onMessageSent"), 0u);
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  // The receiver does not unpack the JSON: the application gets the whole body through the
  // ordinary instant message callback.
  EXPECT_EQ(b.cb.last("onMessageInstantReceive")->s[1], kDtmfPrefix + "123" + kDtmfSuffix);

  auto ims = sent_p2p<sess::PIMMessage>(sess::PIMMessage::uri);
  ASSERT_EQ(ims.size(), 1u);
  EXPECT_EQ(ims[0].p.data, kDtmfPrefix + "123" + kDtmfSuffix);
  EXPECT_EQ(ims[0].p.dest_cell, "");
  EXPECT_EQ(ims[0].p.dest_uid, uid_of("bob"));
  EXPECT_EQ(ims[0].p.messageID, "d-1");
  auto envs = sent<sess::PP2PMessage2>(sess::PP2PMessage2::uri);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].p.to_account, "");
  EXPECT_TRUE(log.contains("[if usr] user_send_dtmf_msg uid=" + std::to_string(uid_of("bob")) +
                           " msg=\"123\" msgID=\"d-1\""));
  EXPECT_TRUE(log.contains("[if msg] sendMsgMessageDTMF : uid=" + std::to_string(uid_of("bob")) +
                           " msg=\"123\" msgID=\"d-1\""));
}

TEST_F(MessageTest, DtmfTextThatLooksLikeJsonCannotAddMembers) {
  Client& a = login("alice");
  Client& b = login("bob");
  // Put into the JSON as it stands, this text would end the data string after the 1, add a second
  // cmd and open another object. It also ends in a backslash and a raw line break, which a JSON
  // string can hold only in escaped form.
  const std::string hostile = "1\", \"cmd\":\"EVIL\"}, \"x\":{\"y\":\"\\\n";
  a->messaging().user_send_dtmf_msg(uid_of("bob"), hostile, "d-2");
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  JsonValue doc;
  const std::string text = b.cb.last("onMessageInstantReceive")->s[1];
  ASSERT_TRUE(parse_json(text, &doc)) << text;
  // The member counts are checked as well as the values, so an extra member at either level fails
  // the test.
  ASSERT_EQ(doc.members.size(), 1u);
  const JsonValue* message = doc.member("message");
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->members.size(), 2u);
  EXPECT_EQ(message->member("cmd")->text, "DTMF");
  // The parser decodes the escapes, so equality here means that the digits text comes back
  // unchanged after the round trip.
  EXPECT_EQ(message->member("data")->text, hostile);
}

// Both kinds use PUserAppRouteMsg and are told apart by appid, 0 for application and 1 for chat.
// The account and uid given to the chat call do not show up in the packet, as the byte comparison
// below proves.
TEST_F(MessageTest, ChatAndAppPacketsDifferOnlyInAppidAndSeq) {
  Client& a = login("alice");
  const uint32_t seq0 = a->seqForTest();
  a->messaging().user_send_app_msg("same text", "app-1");
  a->messaging().user_send_chat_msg("bob", 4242, "same text", "chat-1");
  EXPECT_EQ(a->seqForTest(), seq0 + 2);
  // Only the application message raises onMessageSent.
  ASSERT_EQ(a.cb.count("onMessageSent"), 1u);
  EXPECT_EQ(a.cb.last("onMessageSent")->s[0], "app-1");

  // Both packets must be in before they are read by index; msgs[0] is then the application message
  // because it was sent first.
  ASSERT_TRUE(wait([&] { return world.link.count(sdk::PUserAppRouteMsg::uri) == 2; }));
  auto msgs = world.link.received(sdk::PUserAppRouteMsg::uri);
  sdk::PUserAppRouteMsg app, chat;
  msgs[0].frame.decode(app);
  msgs[1].frame.decode(chat);
  EXPECT_EQ(app.appid, 0u);
  EXPECT_EQ(chat.appid, 1u);
  EXPECT_EQ(app.seqId, seq0);
  EXPECT_EQ(chat.seqId, seq0 + 1);
  EXPECT_EQ(app.from, uid_of("alice"));
  EXPECT_EQ(chat.from, uid_of("alice"));
  EXPECT_EQ(app.load, "same text");
  EXPECT_EQ(chat.load, "same text");
  // Same length; the bytes differ exactly in seqId (offset 10) and appid (offset 18).
  const std::string& fa = msgs[0].frame.bytes;
  const std::string& fc = msgs[1].frame.bytes;
  ASSERT_EQ(fa.size(), fc.size());
  for (size_t i = 0; i < fa.size(); ++i) {
    // Both fields are four bytes wide, so they cover bytes 10 to 13 and 18 to 21. Equal bytes
    // everywhere else also mean the same sender and the same text.
    const bool in_seq = i >= 10 && i < 14;
    const bool in_appid = i >= 18 && i < 22;
    if (!in_seq && !in_appid) {
      EXPECT_EQ(fa[i], fc[i]) << "byte " << i;
    }
  }
  EXPECT_TRUE(log.contains("[if msg] send PUserAppRouteMsg : appid=0 seqId=" +
                           std::to_string(seq0) + " from=" + std::to_string(uid_of("alice")) +
                           " load=\"same text\""));
  // The chat log line gives the length of the text, 9 for "same text", where the application line
  // above gives the text itself.
  EXPECT_TRUE(log.contains("[if msg] send PUserAppRouteMsg : appid=1 seqId=" +
                           std::to_string(seq0 + 1) + " from=" + std::to_string(uid_of("alice")) +
                           " load.size()=9"));

  // The echo service sends both back as application messages.
  ASSERT_TRUE(wait([&] { return a.cb.count("onMessageAppReceived") == 2; }));
  EXPECT_EQ(a.cb.last("onMessageAppReceived")->s[0], "same text");
  EXPECT_TRUE(log.contains("[if msg] recv PUserAppRouteMsgRes : seqId=" + std::to_string(seq0) +
                           " to=" + std::to_string(uid_of("alice")) +
                           " nodeid=1 load.size=9 load=\"same text\""));
  EXPECT_TRUE(log.contains("[if evt] CB : onMessageAppReceived"));
}

TEST_F(MessageTest, AChannelMessageGoesToTheOtherMembersAndNeedsNoJoin) {
  Client& a = login("alice");
  Client& b = login("bob");
  b->channels().user_channel_join("room");
  // Bob has to be a member before alice sends, or the server could have nobody in the room to pass
  // the messages to.
  ASSERT_TRUE(wait([&] { return b.cb.count("onChannelJoined") == 1; }));

  // A channel message is a single packet without an envelope, so the two sends draw seq0 and seq0
  // + 1.
  const uint32_t seq0 = a->seqForTest();
  a->messaging().user_send_channel_msg("room", "to the room", "c-1", 0);  // alice never joined
  a->messaging().user_send_channel_msg("room", "type two", "c-2", 2);
  EXPECT_EQ(a->seqForTest(), seq0 + 2);
  ASSERT_EQ(a.cb.count("onMessageSent"), 2u);
  EXPECT_EQ(a.cb.of("onMessageSent")[1].s[0], "c-2");
  ASSERT_TRUE(wait([&] { return world.link.count(sess::PChanMessage::uri) == 2; }));

  auto sentmsgs = sent<sess::PChanMessage>(sess::PChanMessage::uri);
  ASSERT_EQ(sentmsgs.size(), 2u);
  const sess::PChanMessage& m = sentmsgs[0].p;
  EXPECT_EQ(m.vid, kVid);
  EXPECT_EQ(m.from, uid_of("alice"));
  EXPECT_EQ(m.from_account, "alice");
  // The sid is worked out from the channel name, which lets alice address a room she has not
  // joined.
  EXPECT_EQ(m.sid, gid("room"));
  EXPECT_EQ(m.channelID, "room");
  EXPECT_EQ(m.seq, seq0);
  // The id "c-1" stays on the sender's side: it comes back in onMessageSent but is not put into
  // the packet.
  EXPECT_EQ(m.messageID, "");
  EXPECT_EQ(m.to_account, "");
  EXPECT_EQ(m.MsgType, 0u);
  EXPECT_EQ(m.MsgData, "to the room");
  EXPECT_EQ(sentmsgs[1].p.MsgType, 2u);

  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageChannelReceive") == 2; }));
  EXPECT_EQ(b.cb.of("onMessageChannelReceive")[0].s,
            (std::vector<std::string>{"room", "alice", "to the room"}));
  EXPECT_EQ(b.cb.of("onMessageChannelReceive")[0].n[0], uid_of("alice"));
  EXPECT_TRUE(log.contains("[if usr] user_send_channel_msg channelID=\"room\" sid=" +
                           std::to_string(gid("room")) +
                           " msg=\"to the room\" msgID=\"c-1\" type=0"));
  EXPECT_TRUE(log.contains("[if msg] send PChanMessage : sid=" + std::to_string(gid("room")) +
                           " channelID=\"room\" seq=" + std::to_string(seq0) +
                           " MsgType=0 data.size=11"));
  EXPECT_TRUE(log.contains("[if evt] CB : onMessageChannelReceive \"room\" \"alice\" " +
                           std::to_string(uid_of("alice")) + " \"to the room\""));
  EXPECT_TRUE(log.contains("from_account=\"alice\" to_uid=0 to_account=\"\" sid=" +
                           std::to_string(gid("room")) + " channelID=\"room\" m_uSeqId=" +
                           std::to_string(seq0) + " messageID=\"\" MsgType=0 MsgData=\"to the room\" "));
  settle();
  EXPECT_EQ(a.cb.count("onMessageChannelReceive"), 0u);  // the sender is not a member
}

// The server may deliver the plain PChanMessage as well as its Res form, and both end in the same
// callback. Bob has not joined "hall" and the packet has no sid set, yet the client passes it on.
TEST_F(MessageTest, APlainChannelMessageFromTheServerIsDeliveredToo) {
  Client& b = login("bob");
  sess::PChanMessage m;
  m.vid = kVid;
  m.from = 77;
  m.from_account = "zed";
  m.channelID = "hall";
  m.MsgData = "plain";
  deliver("bob", sess::PChanMessage::uri, m);
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageChannelReceive") == 1; }));
  EXPECT_EQ(b.cb.last("onMessageChannelReceive")->s,
            (std::vector<std::string>{"hall", "zed", "plain"}));
  EXPECT_EQ(b.cb.last("onMessageChannelReceive")->n[0], 77u);
  EXPECT_TRUE(log.contains("[if msg] recv PChanMessage : MsgData=\"plain\""));
}

// Like chat, a push is sent without raising onMessageSent. The account "bob" is given to the call,
// but the packet names the addressee by uid alone.
TEST_F(MessageTest, APushMessageCarriesOnlyTheAddresseeAndTheText) {
  Client& a = login("alice");
  const uint32_t seq0 = a->seqForTest();
  a->messaging().user_send_push_msg("bob", 555, "wake up", "p-1");
  EXPECT_EQ(a->seqForTest(), seq0 + 1);
  EXPECT_EQ(a.cb.count("onMessageSent"), 0u);
  ASSERT_TRUE(wait([&] { return world.link.count(sess::PPushMessage::uri) == 1; }));
  auto push = sent<sess::PPushMessage>(sess::PPushMessage::uri);
  EXPECT_EQ(push[0].p.dest_uid, 555u);
  EXPECT_EQ(push[0].p.seqID, seq0);
  EXPECT_EQ(push[0].p.attach_data, "wake up");
  EXPECT_EQ(push[0].p.source_cell, "");
  EXPECT_EQ(push[0].p.dest_cell, "");
  EXPECT_EQ(push[0].p.channelName, "");
  EXPECT_TRUE(log.contains("[if msg] send PPushMessage : dest_uid=555 seqID=" +
                           std::to_string(seq0) + " attach_data.size=7"));
}

// What each kind draws from the sequence counter and whether it raises onMessageSent.
struct SendKind {
  const char* name;
  // Two for the kinds that travel in an envelope, one for the inner packet and one for the
  // envelope; one for the kinds sent as a plain packet.
  uint32_t seqs;
  bool sent_cb;
  std::function<void(InterfaceLinkD&, const std::string& text)> send;
};

// Four tests below run through this table, so a new send kind added here is covered by each of
// them. Channel messages stand in it twice, with types 0 and 2, to show that the type changes
// neither the numbers drawn nor the confirmation.
const SendKind kKinds[] = {
    {"app", 1, true,
     [](InterfaceLinkD& e, const std::string& t) { e.messaging().user_send_app_msg(t, "id"); }},
    {"chat", 1, false,
     [](InterfaceLinkD& e, const std::string& t) {
       e.messaging().user_send_chat_msg("bob", 9, t, "id");
     }},
    {"instant", 2, true,
     [](InterfaceLinkD& e, const std::string& t) {
       e.messaging().user_send_instant_msg("bob", 9, t, "id");
     }},
    {"dtmf", 2, false,
     [](InterfaceLinkD& e, const std::string& t) { e.messaging().user_send_dtmf_msg(9, t, "id"); }},
    {"channel0", 1, true,
     [](InterfaceLinkD& e, const std::string& t) {
       e.messaging().user_send_channel_msg("ch", t, "id", 0);
     }},
    {"channel2", 1, true,
     [](InterfaceLinkD& e, const std::string& t) {
       e.messaging().user_send_channel_msg("ch", t, "id", 2);
     }},
    {"push", 1, false,
     [](InterfaceLinkD& e, const std::string& t) {
       e.messaging().user_send_push_msg("bob", 9, t, "id");
     }},
};

TEST_F(MessageTest, EverySendDrawsItsSequenceNumbersAndRaisesSentAsItsKindSays) {
  Client& a = login("alice");
  for (const SendKind& k : kKinds) {
    const uint32_t seq0 = a->seqForTest();
    const size_t sent_before = a.cb.count("onMessageSent");
    // Both effects are read straight after the call, so the numbers must be drawn and the
    // confirmation raised within it.
    k.send(*a, "text");
    EXPECT_EQ(a->seqForTest() - seq0, k.seqs) << k.name;
    EXPECT_EQ(a.cb.count("onMessageSent") - sent_before, k.sent_cb ? 1u : 0u) << k.name;
  }
}

TEST_F(MessageTest, SendsWithoutALinkAreDroppedWithAReasonAndNeverConfirmed) {
  Client& a = world.add_client();  // never logged in
  for (const SendKind& k : kKinds) {
    // The log keeps the lines of earlier kinds, so the test looks for exactly one more line per
    // send.
    const size_t dropped_before = log.count("not sent: no link to the server (state=0)");
    const uint32_t seq0 = a->seqForTest();
    k.send(*a, "offline");
    EXPECT_EQ(log.count("not sent: no link to the server (state=0)"), dropped_before + 1) << k.name;
    // A refused send must not use up a sequence number, or the next packet that does go out would
    // leave a gap.
    EXPECT_EQ(a->seqForTest(), seq0) << k.name;
  }
  EXPECT_EQ(a.cb.count("onMessageSent"), 0u);
  // This line would mean that a message got as far as the connection. The refusal has to come
  // earlier, in the messaging code.
  EXPECT_FALSE(log.contains("[ conn ] send when no connection."));
}

TEST_F(MessageTest, WhileReconnectingAndAfterLogoutMessagesAreDroppedAndNotConfirmed) {
  Client& a = login("alice");
  // From inside onReconnecting the old link is gone and the new one not up.
  a.cb.on_event = [&](const CbEvent& ev) {
    if (ev.name != "onReconnecting") return;
    for (const SendKind& k : kKinds) k.send(*a, "lost");
  };
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  a.cb.on_event = nullptr;
  // One refusal for each row of the table, with state 5 while reconnecting. After the logout
  // further down the state is 0, the same as for a client that has not logged in.
  EXPECT_EQ(log.count("not sent: no link to the server (state=5)"), std::size(kKinds));
  EXPECT_EQ(a.cb.count("onMessageSent"), 0u);

  // Back on a live link a message is confirmed again.
  a->messaging().user_send_app_msg("back", "ok-1");
  ASSERT_EQ(a.cb.count("onMessageSent"), 1u);
  ASSERT_TRUE(wait([&] { return a.cb.count("onMessageAppReceived") == 1; }));
  EXPECT_EQ(a.cb.last("onMessageAppReceived")->s[0], "back");

  a->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onLogout") == 1; }));
  for (const SendKind& k : kKinds) k.send(*a, "after logout");
  EXPECT_EQ(log.count("not sent: no link to the server (state=0)"), std::size(kKinds));
  EXPECT_EQ(a.cb.count("onMessageSent"), 1u);
  settle();
  // Refused messages are not kept for later either: had they been queued, they would have reached
  // the server after the reconnect and would be counted here.
  for (uint32_t uri : {sess::PP2PMessage2::uri, sess::PChanMessage::uri, sess::PPushMessage::uri})
    EXPECT_EQ(world.link.count(uri), 0u) << std::hex << uri;
  EXPECT_EQ(world.link.count(sdk::PUserAppRouteMsg::uri), 1u);  // "back" only
}

TEST_F(MessageTest, ATextTooLongForAWireStringIsNotSentAtAll) {
  Client& a = login("alice");
  // One byte more than a 16-bit length can express, whose largest value is 65535.
  const std::string too_long(65536, 'x');
  for (const SendKind& k : kKinds) {
    const uint32_t seq0 = a->seqForTest();
    const size_t sent_before = a.cb.count("onMessageSent");
    // The reason logged differs from the one for a missing link, since here the link is up and the
    // text itself is refused.
    const size_t not_sent_before = log.count("not performed: msg of");
    k.send(*a, too_long);
    EXPECT_EQ(a->seqForTest(), seq0) << k.name;  // no packet, no seq
    EXPECT_EQ(a.cb.count("onMessageSent"), sent_before) << k.name;
    EXPECT_EQ(log.count("not performed: msg of"), not_sent_before + 1) << k.name;
  }
  settle();
  for (uint32_t uri : {sdk::PUserAppRouteMsg::uri, sess::PP2PMessage2::uri, sess::PChanMessage::uri,
                       sess::PPushMessage::uri})
    EXPECT_EQ(world.link.count(uri), 0u) << std::hex << uri;
}

TEST_F(MessageTest, TheLongestTextsArriveWhole) {
  Client& a = login("alice");
  Client& b = login("bob");
  // Exactly the largest length a wire string can carry. The text crosses the link twice, once to
  // the server and once in the echo.
  const std::string longest(65535, 'y');
  a->messaging().user_send_app_msg(longest, "big");
  ASSERT_TRUE(wait([&] { return a.cb.count("onMessageAppReceived") == 1; }));
  EXPECT_EQ(a.cb.last("onMessageAppReceived")->s[0], longest);

  // An instant message must fit, sealed with its other fields, in the envelope's payload.
  const std::string fits(65535 - 10 - 4 - 2 - 5 - 4 - 2 - 3 - 2 - 3 - 4 - 2, 'z');
  // The 41 bytes taken off above are the frame header (10), source_uid (4), "alice" with its
  // length (2 + 5), dest_uid (4), "bob" (2 + 3), the id "big" (2 + 3), seq (4) and the length of
  // the data (2). That leaves 65494 bytes of text.
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), fits, "big");
  ASSERT_TRUE(wait([&] { return b.cb.count("onMessageInstantReceive") == 1; }));
  EXPECT_EQ(b.cb.last("onMessageInstantReceive")->s[1], fits);
  const uint32_t seq0 = a->seqForTest();
  // One more byte makes 65495 + 41 = 65536, too much for the payload although the text alone would
  // fit a wire string. The size is judged before a sequence number is used up. The repeated id
  // plays no part, since duplicates are filtered by the receiver.
  a->messaging().user_send_instant_msg("bob", uid_of("bob"), fits + "z", "big");
  EXPECT_EQ(a->seqForTest(), seq0);
  EXPECT_EQ(a.cb.count("onMessageSent"), 2u);  // the app message and the first instant one
  EXPECT_TRUE(log.contains(
      "[if err] user_send_instant_msg not performed: sealed message of 65536 bytes exceeds 65535"));
}

TEST_F(MessageTest, AnOldStylePeerMessageIsOnlyLogged) {
  Client& b = login("bob");
  sess::PP2PMessage m;
  m.from_uid = 5;
  m.to = 6;
  deliver("bob", sess::PP2PMessage::uri, m);
  ASSERT_TRUE(wait([&] { return log.contains("[if msg] recv PP2PMessage : from_uid=5 to=6"); }));
  // The whole callback trace is compared, so a callback of any kind beyond the login would fail
  // the test.
  EXPECT_EQ(b.cb.trace(), "onLoginSuccess(" + std::to_string(uid_of("bob")) + ",0)");
}

// The filter holds 65536 ids and drops them in the order in which they first arrived.
TEST_F(MessageTest, TheDuplicateFilterForgetsTheOldestIdsBeyond65536) {
  Client& b = world.add_client();
  // The client is put into the logged-in state without a server, so frames can be fed straight
  // into on_recv_data and the results read without waiting.
  b->force_loginedForTest(kVid, "bob", 9);
  auto frame = [&](const std::string& id) {
    return sdk::buildFrame(sess::PIMMessage::uri, im(100, "peer", id, "t"));
  };
  b->on_recv_data(frame("first"));
  // "first" and the ids "0" to "65534" make 65536 different ids, which fills the filter exactly.
  for (uint32_t i = 0; i < 65535; ++i) b->on_recv_data(frame(std::to_string(i)));
  EXPECT_EQ(b->messaging().im_seenForTest().size(), 65536u);
  // The repeat is dropped, so the callbacks stay at 65536. It does not renew the place of "first"
  // in the queue: it is still the oldest, and the next new id pushes it out.
  b->on_recv_data(frame("first"));  // still remembered
  EXPECT_EQ(b.cb.count("onMessageInstantReceive"), 65536u);
  b->on_recv_data(frame("one more"));  // pushes "first" out
  EXPECT_EQ(b->messaging().im_seenForTest().size(), 65536u);
  // Forgotten by now, "first" counts as new and is delivered again: 65536 + "one more" + "first" =
  // 65538.
  b->on_recv_data(frame("first"));
  EXPECT_EQ(b.cb.count("onMessageInstantReceive"), 65538u);
  // Every frame names the same sender, so the uid cache holds one entry however many messages
  // arrive.
  EXPECT_EQ(b->uid_cacheForTest().entries().size(), 1u);
}

}  // namespace
}  // namespace zelto_test
