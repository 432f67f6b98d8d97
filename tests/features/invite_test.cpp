// Invitations end to end: two (or three) engines, and a scripted peer whose
// packets the link server hands to an engine.
#include <gtest/gtest.h>

#include <string>

#include "feature_world.h"
#include "mynetlib/event_loop.h"

using zelto::session::Invitations;

namespace zelto_test {
namespace {

// Drives real engines through their invitation calls and plays peers that have no engine of their
// own. A scripted packet is built by from_peer and goes through peer_sends in an envelope to a
// logged-in engine; what engines send is read back from the link server with invites_from and
// count_from. record_state looks straight into an engine's table of records. The tests run on the
// loop thread, so packets move only while a test waits, and what is checked right after a call was
// done by the call itself.
class InviteTest : public FeatureTest {
 protected:
  // An invitation-layout packet from a scripted peer.
  template <typename Packet>
  Packet from_peer(uint32_t uid, const std::string& account, const std::string& channel,
                   uint32_t seq, const std::string& to = "bob", uint32_t to_uid = 0) {
    // With the default to_uid the packet carries dest_uid 0, which is why the expected log lines
    // of scripted packets show dest_uid=0.
    return invite_packet<Packet>(uid, account, channel, seq, to, to_uid);
  }
  template <typename Packet>
  void peer_sends(const std::string& to_account, const Packet& p) {
    // The inner uri comes from the packet's own type, so the two cannot disagree. The account must
    // be logged in, or the delivery fails the test.
    deliver_p2p(to_account, Packet::uri, p);
  }

  // Invitation packets of one kind that the server received from account.
  template <typename Packet>
  std::vector<Got<Packet>> invites_from(const std::string& account) {
    // Looks at the account's current connection only. The account must still be logged in: conn_of
    // gives 0 without a connection, and sent_p2p takes 0 to mean every connection.
    return sent_p2p<Packet>(Packet::uri, conn_of(account));
  }
  template <typename Packet>
  size_t count_from(const std::string& account) {
    return invites_from<Packet>(account).size();
  }

  uint32_t record_state(Client& c, const std::string& channel, const std::string& peer) {
    const Invitations::InviteInfo* info = c->invitations().find_invite_infoForTest(channel, peer);
    // 99 stands for no record, so a test can tell a missing record from one in state 0, which is
    // check.
    return info ? info->state : 99;
  }
};

using Info = Invitations::InviteInfo;

TEST_F(InviteTest, InviteAckAcceptEndBetweenTwoClients) {
  Client& a = login("alice");
  Client& b = login("bob");
  const uint32_t ua = uid_of("alice");
  const uint32_t ub = uid_of("bob");
  a->invitations().user_invite_user("call", "bob", ub);
  // Bob's engine acknowledges and raises onInviteReceived in one handler, so once his ack has
  // reached alice his trace is complete and can be compared as a whole.
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  EXPECT_EQ(b.cb.trace(), "onLoginSuccess(" + std::to_string(ub) + ",0) onInviteReceived(\"call\",\"alice\"," +
                              std::to_string(ua) + ")");
  EXPECT_EQ(a.cb.last("onInviteReceivedByPeer")->s, (std::vector<std::string>{"call", "bob"}));
  EXPECT_EQ(a.cb.last("onInviteReceivedByPeer")->n[0], ub);
  EXPECT_EQ(record_state(a, "call", "bob"), Info::acked);
  EXPECT_EQ(record_state(b, "call", "alice"), Info::received);

  auto invites = invites_from<sess::PInviteUser2>("alice");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].p.source_uid, ua);
  EXPECT_EQ(invites[0].p.source_cell, "alice");
  EXPECT_EQ(invites[0].p.dest_uid, ub);
  EXPECT_EQ(invites[0].p.dest_cell, "bob");
  EXPECT_EQ(invites[0].p.channelName, "call");
  // The invitation carries the vid in data, while the ack below leaves data empty.
  EXPECT_EQ(invites[0].p.data, kVid);
  auto acks = invites_from<sess::PInviteUserAck>("bob");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].p.data, "");
  EXPECT_EQ(acks[0].p.dest_uid, ua);

  b->invitations().user_invite_accept("call", "alice", ua);
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteAcceptedByPeer") == 1; }));
  // The count is taken after alice has heard of the acceptance, so bob's side has long finished
  // its part.
  EXPECT_EQ(b.cb.count("onInviteAcceptedByPeer"), 0u);  // accepting raises nothing
  EXPECT_EQ(record_state(a, "call", "bob"), Info::accepted);
  EXPECT_EQ(record_state(b, "call", "alice"), Info::accepted);

  // An answered invitation has no time-out.
  run_for(settings().invite_timeout_ms + 200);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);

  a->invitations().user_invite_end("call", "bob", ub);
  // No wait is needed here: user_invite_end raises onInviteEnd before it returns. Bob's side has
  // to wait for the bye to cross the link.
  EXPECT_EQ(a.cb.last("onInviteEnd")->s, (std::vector<std::string>{"call", "bob"}));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteEndByPeer") == 1; }));
  EXPECT_EQ(b.cb.last("onInviteEndByPeer")->s, (std::vector<std::string>{"call", "alice"}));
  EXPECT_EQ(b.cb.last("onInviteEndByPeer")->n[0], ua);
  EXPECT_EQ(record_state(a, "call", "bob"), Info::end);
  EXPECT_EQ(record_state(b, "call", "alice"), Info::end);

  // The log names a record by channel and peer run together, here "call" + "bob". Bob's record of
  // the same call therefore appears as "callalice".
  const std::string key_a = "callbob";
  for (const char* step : {"go_invite_check", "go_invite_sent", "go_invite_acked",
                           "go_invite_accepted", "go_invite_end"})
    EXPECT_TRUE(log.contains(std::string("[if ---] ") + step + " \"" + key_a + "\"")) << step;
  // The number after the key is the state the record is leaving: 0 for a fresh record, and 2
  // (received) in the next line, where bob accepts.
  EXPECT_TRUE(log.contains("[if ---] go_invite_received \"callalice\" 0 "));
  EXPECT_TRUE(log.contains("[if ---] go_invite_accepted_by_me \"callalice\" 2 "));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteReceived call alice " + std::to_string(ua)));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteReceivedByPeer call bob " + std::to_string(ub)));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteAcceptedByPeer call bob " + std::to_string(ub)));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteEnd call bob " + std::to_string(ub)));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteEndByPeer call alice " + std::to_string(ua)));
  // The engine picks the sequence number itself, so the expected line takes it from the packet the
  // server decoded.
  EXPECT_TRUE(log.contains("[if msg] recv PInviteUser2  : seq=" + std::to_string(invites[0].p.seq) +
                           " channelName = \"call\" source_uid=" + std::to_string(ua) +
                           " source_cell=\"alice\" dest_uid=" + std::to_string(ub) +
                           " dest_cell=\"bob\" data=\"app7\""));
}

// Checks the wire form of one invitation from the outside in: envelope fields first, then the raw
// bytes of its payload, then the decoded inner packet, and last the log lines.
TEST_F(InviteTest, AnInvitationIsSealedInItsOwnFrameAndDrawsTwoSequenceNumbers) {
  Client& a = login("alice");
  const uint32_t ua = uid_of("alice");
  const uint32_t seq0 = a->seqForTest();
  a->invitations().user_invite_user("call", "bob", 4242);  // bob is not online: the server drops it
  // The inner packet draws seq0 and the envelope around it seq0 + 1, both within the call. The
  // checks of env.seq and the inner seq below rely on this order.
  EXPECT_EQ(a->seqForTest(), seq0 + 2);
  ASSERT_TRUE(wait([&] { return world.link.count(sess::PP2PMessage2::uri) == 1; }));

  auto envs = sent<sess::PP2PMessage2>(sess::PP2PMessage2::uri);
  const sess::PP2PMessage2& env = envs[0].p;
  EXPECT_EQ(env.vid, kVid);
  EXPECT_EQ(env.from_uid, ua);
  EXPECT_EQ(env.from_account, "alice");
  EXPECT_EQ(env.to_uid, 4242u);
  EXPECT_EQ(env.to_account, "bob");
  EXPECT_EQ(env.seq, seq0 + 1);
  const std::string id_prefix = "app7:alice:bob:PInviteUser2:";
  // The id is vid, sender, receiver and packet name joined by colons, then a part that varies. The
  // prefix is compared exactly, and the next check lets only digits follow it.
  ASSERT_EQ(env.messageID.compare(0, id_prefix.size(), id_prefix), 0) << env.messageID;
  EXPECT_EQ(env.messageID.find_first_not_of("0123456789", id_prefix.size()), std::string::npos);
  EXPECT_EQ(env.payloadLen, env.payload.size());

  // The payload is one whole frame: its length, uri 0x00150001 and res 200, little-endian.
  const std::string& f = env.payload;
  // Ten bytes are the fixed header read below: four of length, four of uri and two of res. Without
  // them the indexing would run past the end.
  ASSERT_GE(f.size(), 10u);
  auto u32_at = [&](size_t i) {
    uint32_t v = 0;
    // The highest byte comes last in the frame, so the loop starts at k = 3. The bytes 01 00 15 00
    // give 0x00150001. The cast keeps bytes from 0x80 up from being sign-extended into the result.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(f[i + k]);
    return v;
  };
  EXPECT_EQ(u32_at(0), f.size());
  EXPECT_EQ(u32_at(4), 0x00150001u);
  // 200 is 0xC8, so the low byte holds it all and the high byte is 0.
  EXPECT_EQ(static_cast<unsigned char>(f[8]), 0xC8);
  EXPECT_EQ(static_cast<unsigned char>(f[9]), 0x00);
  auto inner = sent_p2p<sess::PInviteUser2>(sess::PInviteUser2::uri);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].p.source_uid, ua);
  EXPECT_EQ(inner[0].p.source_cell, "alice");
  EXPECT_EQ(inner[0].p.dest_uid, 4242u);
  EXPECT_EQ(inner[0].p.dest_cell, "bob");
  EXPECT_EQ(inner[0].p.channelName, "call");
  EXPECT_EQ(inner[0].p.seq, seq0);
  EXPECT_EQ(inner[0].p.data, kVid);

  const std::string u = std::to_string(ua);
  EXPECT_TRUE(log.contains("[if usr] user_invite_user channelID=\"call\" account=\"bob\" uid=4242"));
  EXPECT_TRUE(log.contains("[if ---] get info call bob "));
  EXPECT_TRUE(log.contains("[if ---] go_invite_check \"callbob\" 0 0 bob"));
  EXPECT_TRUE(log.contains("[if ---] go_invite_sent \"callbob\" 0 0 bob"));
  EXPECT_TRUE(log.contains("[if msg] send PInviteUser2 over p2p message : channelName = \"call\" "
                           "source_uid=" + u + " source_cell=\"alice\" dest_uid=4242 "
                           "dest_cell=\"bob\" "));
  EXPECT_TRUE(log.contains("[if msg] send PP2PMessage2 : uid=" + u + " account=\"alice\" "
                           "to_uid=4242 to_account=\"bob\" messageID=\"" + id_prefix));
  // The inner packet is logged before the envelope that carries it, the same order in which they
  // draw their sequence numbers.
  EXPECT_LT(log_index("send PInviteUser2 over p2p message"), log_index("send PP2PMessage2 :"));
}

// An account lookup can outlive the record that asked for it. Its answer must then send no
// invitation and raise no failure, though the uid it brings is still kept in the cache.
TEST_F(InviteTest, AUidThatArrivesAfterTheRecordMovedOnIsOnlyCached) {
  Client& a = login("alice");
  login("bob");
  a->invitations().user_invite_user("call", "bob", 0);  // looked up first
  // The caller has to give a uid here, because with 0 the engine would look in the cache, which
  // does not hold bob's yet.
  a->invitations().user_invite_end("call", "bob", 99);  // ended while the lookup runs
  EXPECT_EQ(a.cb.count("onInviteEnd"), 1u);
  // State 7 is end: the answer found the record, but finished, and left it as it was.
  ASSERT_TRUE(wait([&] { return log.contains("[if err] wrong invite state=7"); }));
  EXPECT_EQ(a->uid_cacheForTest().entries().at(std::string(kVid) + "bob"), uid_of("bob"));

  // A record gone altogether (a first login empties the table).
  a->invitations().user_invite_user("call2", "carol", 0);
  // The lookup is still open when its record is dropped, so the answer has to cope with finding no
  // record at all.
  a->invitations().clear_invites();
  ASSERT_TRUE(wait([&] { return log.contains("[if err] no invite info"); }));
  settle();
  // Covers both halves of the test: neither bob's nor carol's late answer led to an invitation on
  // the wire.
  EXPECT_EQ(p2p_count(sess::PInviteUser2::uri), 0u);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);
}

TEST_F(InviteTest, AFailedInviteStraightOnTheLinkFailsTheInvitationWith700) {
  Client& a = login("alice");
  a->invitations().user_invite_user("call", "peer", 600);
  // "alice" is the destination and the uid after it is left at 0, as the log line expected below
  // shows.
  sess::PFailedInvite failed = from_peer<sess::PFailedInvite>(600, "peer", "call", 5, "alice");
  deliver("alice", sess::PFailedInvite::uri, failed);  // not in an envelope
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") == 1; }));
  // The numbers of onInviteFailed are the peer's uid and then the reason: 700 for a failure the
  // peer reports, where a time-out gives 704.
  EXPECT_EQ(a.cb.last("onInviteFailed")->n, (std::vector<uint32_t>{600, 700}));
  EXPECT_TRUE(log.contains("[if msg] recv PFailedInvite  : seq=5 channelName = \"call\" "
                           "source_uid=600 source_cell=\"peer\" dest_uid=0 dest_cell=\"alice\" "
                           "data=\"\""));
  // The 1 is the sent state the record was in, since no ack had come before the failure.
  EXPECT_TRUE(log.contains("[if ---] go_invite_failed \"callpeer\" 1 "));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteFailed call peer 600 700"));
}

TEST_F(InviteTest, AByeLeavesAnInvitationStillLookingUpItsPeerAlone) {
  Client& a = login("alice");
  // With a silent account service the lookup brings no uid, so the record stays in check until its
  // time-out.
  world.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  a->invitations().user_invite_user("call", "peer", 0);
  peer_sends("alice", from_peer<sess::PByeInvite>(600, "peer", "call", 1, "alice"));
  // This line shows that the bye reached the record and found it in state 0, check. Without
  // waiting for it, the checks below could pass before the bye had even arrived.
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] info.state \"callpeer\" 0"); }));
  settle();
  EXPECT_EQ(record_state(a, "call", "peer"), Info::check);
  // The login is the one callback so far, so the bye raised neither an end nor a failure.
  EXPECT_EQ(a.cb.trace(), "onLoginSuccess(" + std::to_string(uid_of("alice")) + ",0)");
  // Its time-out still ends it.
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") == 1; }));
  // The uid is 0 because the lookup brought none; the 600 in the peer's bye was not taken over.
  EXPECT_EQ(a.cb.last("onInviteFailed")->n, (std::vector<uint32_t>{0, 704}));
}

TEST_F(InviteTest, ThePeerEndingTheCallReachesTheInviter) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  b->invitations().user_invite_accept("call", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteAcceptedByPeer") == 1; }));
  // The invited side may end the call too. Bob's engine can fill in the uid because it cached
  // alice's when her invitation arrived.
  b->invitations().user_invite_end("call", "alice", 0);  // the uid comes from the cache
  EXPECT_TRUE(log.contains("[if ---] 0->" + std::to_string(uid_of("alice"))));
  EXPECT_EQ(b.cb.count("onInviteEnd"), 1u);
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteEndByPeer") == 1; }));
  EXPECT_EQ(a.cb.last("onInviteEndByPeer")->s, (std::vector<std::string>{"call", "bob"}));

  // Ending again finds a finished record.
  b->invitations().user_invite_end("call", "alice", uid_of("alice"));
  // 7 is the end state. The call is refused by the record's state, so the count of onInviteEnd
  // below stays at 1.
  EXPECT_TRUE(log.contains("[if err] already end state=7"));
  EXPECT_EQ(b.cb.count("onInviteEnd"), 1u);
}

TEST_F(InviteTest, ARefusalReachesTheInviterOnly) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  b->invitations().user_invite_refuse("call", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteRefusedByPeer") == 1; }));
  EXPECT_EQ(a.cb.last("onInviteRefusedByPeer")->s, (std::vector<std::string>{"call", "bob"}));
  EXPECT_EQ(record_state(a, "call", "bob"), Info::rejected);
  EXPECT_EQ(record_state(b, "call", "alice"), Info::rejected);
  // The counts are unsigned, so a sum of 0 means both are 0: refusing raises nothing on the side
  // that refuses.
  EXPECT_EQ(b.cb.count("onInviteRefusedByPeer") + b.cb.count("onInviteEnd"), 0u);
  // Bob's record leaves state 2, received, and alice's in the next line leaves state 4, acked. The
  // two log names tell the refusing side from the refused one.
  EXPECT_TRUE(log.contains("[if ---] go_invite_rejected_by_me \"callalice\" 2 "));
  EXPECT_TRUE(log.contains("[if ---] go_invite_rejected \"callbob\" 4 "));
  // Runs past the point where the invitation would have timed out, to show that a refusal settles
  // it as an acceptance does.
  run_for(settings().invite_timeout_ms + 200);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);
}

// The engine recognises its own account before it makes a record, so the failure is raised inside
// the call and there is nothing to time out later.
TEST_F(InviteTest, InvitingOnesOwnAccountFailsWith700AndSendsNothing) {
  Client& a = login("alice");
  a->invitations().user_invite_user("call", "alice", 123);
  ASSERT_EQ(a.cb.count("onInviteFailed"), 1u);
  EXPECT_EQ(a.cb.last("onInviteFailed")->s, (std::vector<std::string>{"call", "alice"}));
  // The uid the caller gave comes back unchanged in the callback, followed by reason 700.
  EXPECT_EQ(a.cb.last("onInviteFailed")->n, (std::vector<uint32_t>{123, 700}));
  EXPECT_TRUE(log.contains("[if evt] CB : onInviteFailed call myself call alice 123 700"));
  EXPECT_EQ(a->invitations().find_invite_infoForTest("call", "alice"), nullptr);
  settle();
  EXPECT_EQ(world.link.count(sess::PP2PMessage2::uri), 0u);

  // By telephone number the own account is not caught.
  a->invitations().user_invite_phone("call", "alice", 0);
  // The count is 1 because the first attempt sent nothing, so this packet can only come from the
  // phone invitation to the same name.
  ASSERT_TRUE(wait([&] { return p2p_count(sess::PInviteUser2::uri) == 1; }));
}

// The uid under which the invitation goes out decides the time-out, not the call that made it. Uid
// 1 gets the long wait even through user_invite_user, and a real uid gets the short one even
// through user_invite_phone.
TEST_F(InviteTest, TimeOutsDependOnThePeerUid) {
  zelto::Settings s = settings();
  // 300 and 900 ms lie far enough apart for the measured time to tell which of the two was
  // applied.
  s.invite_timeout_ms = 300;
  s.invite_phone_timeout_ms = 900;
  Client& a = login("alice", s);
  struct Case {
    bool phone;
    uint32_t uid;
    // The uid on the wire. A phone invitation without a uid goes out under 1, so the first row
    // turns 0 into 1; the other rows keep theirs.
    uint32_t uid_sent;
    bool long_wait;
  };
  const Case cases[] = {{true, 0, 1, true}, {false, 1, 1, true}, {false, 5555, 5555, false},
                        {true, 5555, 5555, false}};
  const uint32_t short_ms = s.invite_timeout_ms;
  const uint32_t long_ms = s.invite_phone_timeout_ms;
  int n = 0;
  for (const Case& tc : cases) {
    // A new channel for each row keeps the rows' records apart, although the peer is the same.
    const std::string channel = "ch" + std::to_string(n++);
    const std::string peer = "+4912345";
    // Emptied for each row, so that the counts of exactly one invitation and one bye below belong
    // to this row.
    world.link.clear_received();
    const auto t0 = mynet::now_ms();
    if (tc.phone)
      a->invitations().user_invite_phone(channel, peer, tc.uid);
    else
      a->invitations().user_invite_user(channel, peer, tc.uid);
    ASSERT_TRUE(wait([&] { return p2p_count(sess::PInviteUser2::uri) == 1; }));
    auto inv = sent_p2p<sess::PInviteUser2>(sess::PInviteUser2::uri);
    EXPECT_EQ(inv[0].p.dest_uid, tc.uid_sent);
    EXPECT_EQ(inv[0].p.dest_cell, peer);
    // Callbacks pile up over the rows, so the wait looks for one more than before and not for a
    // fixed count.
    const size_t failed_before = a.cb.count("onInviteFailed");
    ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") > failed_before; }, long_ms * 2));
    const CbEvent* f = a.cb.last("onInviteFailed");
    EXPECT_EQ(f->s, (std::vector<std::string>{channel, peer}));
    EXPECT_EQ(f->n, (std::vector<uint32_t>{tc.uid_sent, 704}));
    const auto took = f->at_ms - t0;
    const uint32_t expected = tc.long_wait ? long_ms : short_ms;
    // The callback may come up to 20 ms early: at 880 ms or later for the long wait, 280 ms or
    // later for the short one. A short wait must also be over before 880 ms.
    EXPECT_GE(took, expected - 20) << channel;
    if (!tc.long_wait) {
      EXPECT_LT(took, long_ms - 20) << channel;  // not the long one
    }
    // A PByeInvite goes out before the failure.
    ASSERT_TRUE(wait([&] { return p2p_count(sess::PByeInvite::uri) == 1; }));
    // The bye goes to the same uid as the invitation, so a phone peer invited with 0 gets it under
    // 1.
    EXPECT_EQ(sent_p2p<sess::PByeInvite>(sess::PByeInvite::uri)[0].p.dest_uid, tc.uid_sent);
  }
  EXPECT_TRUE(log.contains("[if usr] user_invite_phone channelID=\"ch0\" phoneNum=\"+4912345\" uid=0"));
}

TEST_F(InviteTest, TheInvitationDefaultsAreTwentyAndThirtyFiveSecondsAndSixForRepeats) {
  // Asks for the defaults directly, because the fixture's own settings have shortened time
  // constants and would not show them.
  const zelto::Settings d = zelto::Settings::defaults();
  EXPECT_EQ(d.invite_timeout_ms, 20000u);
  EXPECT_EQ(d.invite_phone_timeout_ms, 35000u);
  EXPECT_EQ(d.invite_dup_window_ms, 6000u);
  EXPECT_EQ(d.query_timeout_ms, 5000u);
  // These are retries after the first attempt, so a lookup that keeps failing makes 1 + 10 = 11
  // requests.
  EXPECT_EQ(d.account_lookup_retries, 10u);
  EXPECT_EQ(d.account_lookup_timeout_ms, 10000u);
}

TEST_F(InviteTest, AnUnknownUidIsLookedUpFirst) {
  Client& a = login("alice");
  Client& b = login("bob");
  // A precondition: with bob's uid already cached the engine would invite him at once, and the
  // lookup would go untested.
  ASSERT_EQ(a->uid_cacheForTest().entries().count(std::string(kVid) + "bob"), 0u);
  a->invitations().user_invite_user("call", "bob", 0);
  // The loop has not run since the call, so the answer cannot have come in and the record still
  // waits for the uid.
  EXPECT_EQ(record_state(a, "call", "bob"), Info::check);
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  EXPECT_EQ(a->uid_cacheForTest().entries().at(std::string(kVid) + "bob"), uid_of("bob"));
  EXPECT_TRUE(log.contains("[if con] getUIDInvite app7 bob"));
  EXPECT_TRUE(log.contains("[if con] getUIDInvite result 1 " + std::to_string(uid_of("bob")) +
                           " app7 bob"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  // The callback carries the uid, although the caller passed 0.
  EXPECT_EQ(a.cb.last("onInviteReceivedByPeer")->n[0], uid_of("bob"));
}

TEST_F(InviteTest, ALookupThatAlwaysFailsMakesElevenRequestsThenTimesOutWith704) {
  Client& a = login("alice");
  // Each connection is closed at once, so every attempt fails quickly and the lookup time-out
  // plays no part.
  world.account.set_fault(zelto_accountserver::Fault::kCloseAtOnce);
  const size_t before = world.account.connection_count();
  const auto t0 = mynet::now_ms();
  a->invitations().user_invite_user("call", "ghost", 0);
  // One first request and ten retries make eleven failed results.
  ASSERT_TRUE(wait([&] { return log.count("[if con] getUIDInvite result 0 0 app7 ghost") == 11; }));
  const auto lookups_done = mynet::now_ms();
  // The retries follow each other without a pause. Staying below half the invitation time-out also
  // shows that the attempts run out well before the record does.
  EXPECT_LT(lookups_done - t0, settings().invite_timeout_ms / 2);  // back to back
  EXPECT_EQ(log.count("[if con] getUIDInvite app7 ghost"), 11u);
  // Leaves time for a twelfth connection to show up, if there were one.
  settle(100);
  EXPECT_EQ(world.account.connection_count() - before, 11u);
  // Running out of retries does not fail the invitation. The record stays in check, and its
  // time-out reports the failure.
  EXPECT_EQ(record_state(a, "call", "ghost"), Info::check);

  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") == 1; }));
  EXPECT_EQ(a.cb.last("onInviteFailed")->n, (std::vector<uint32_t>{0, 704}));
  EXPECT_GE(a.cb.last("onInviteFailed")->at_ms - t0, settings().invite_timeout_ms - 20);
  ASSERT_TRUE(wait([&] { return p2p_count(sess::PByeInvite::uri) == 1; }));
  // The bye is logged before the callback, and it goes out even though no invitation was ever
  // sent.
  EXPECT_LT(log_index("[if msg] send PByeInvite over p2p message : channelName = \"call\""),
            log_index("[if evt] CB : onInviteFailed call ghost 0 704"));
  auto bye = sent_p2p<sess::PByeInvite>(sess::PByeInvite::uri);
  EXPECT_EQ(bye[0].p.dest_uid, 0u);
  EXPECT_EQ(bye[0].p.dest_cell, "ghost");
  EXPECT_EQ(p2p_count(sess::PInviteUser2::uri), 0u);
  // Counted again after the time-out, to show that failing the record starts no further lookup.
  EXPECT_EQ(world.account.connection_count() - before, 11u);
}

// Invitations to uid 0 open a bounded number of account lookups; the rest
// wait in order, and beyond the queue's bound one is refused at once.
TEST_F(InviteTest, AccountLookupsOfInvitationsAreBoundedAndWaitInOrder) {
  zelto::Settings s = settings();
  s.account_lookup_timeout_ms = 400;  // the silent service ends each lookup
  // Without retries each invitation makes exactly one connection, so the connection count equals
  // the number of lookups started.
  s.account_lookup_retries = 0;
  // 40 lookups, 16 at a time, take three rounds of about 400 ms. 8000 ms leaves ample room, so no
  // invitation times out while it waits its turn.
  s.invite_timeout_ms = 8000;
  Client& a = login("alice", s);
  world.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  const size_t before = world.account.connection_count();
  const uint32_t n = 40;
  // Names run from g100 to g139, all of one length, so none is the start of another and each log
  // search finds its own peer.
  auto peer = [](uint32_t i) { return "g" + std::to_string(100 + i); };
  for (uint32_t i = 0; i < n; ++i) a->invitations().user_invite_user("call", peer(i), 0);
  // 16 is the bound that applies when the test sets none. The other 24 wait, and both counts are
  // right as soon as the loop of calls is over.
  EXPECT_EQ(a->invitations().lookups_runningForTest(), 16u);
  EXPECT_EQ(a->invitations().lookups_waitingForTest(), n - 16);
  ASSERT_TRUE(wait([&] { return world.account.connection_count() - before == 16; }));
  settle(150);
  EXPECT_EQ(world.account.connection_count() - before, 16u) << "the others wait";
  EXPECT_LE(world.account.open_connections(), 16u);
  // As lookups end, the waiting ones start, in the order they were asked.
  ASSERT_TRUE(wait([&] { return world.account.connection_count() - before == n; }, 5000));
  // The total has reached 40 by now, so this shows that new lookups replaced ended ones instead of
  // being added to them.
  EXPECT_LE(world.account.open_connections(), 16u);
  // Compares each request's log position with the one before it: a lookup taken out of turn would
  // break the chain at that peer.
  for (uint32_t i = 1; i < n; ++i)
    EXPECT_LT(log_index("[if con] getUIDInvite app7 " + peer(i - 1)),
              log_index("[if con] getUIDInvite app7 " + peer(i)));
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);
  // The last lookups are still open when the fortieth connection appears, so they get time to end
  // before the queue is checked.
  ASSERT_TRUE(wait([&] { return a->invitations().lookups_runningForTest() == 0; }, 5000));
  EXPECT_EQ(a->invitations().lookups_waitingForTest(), 0u);
}

TEST_F(InviteTest, InvitationsBeyondTheLookupQueueAreRefusedAtOnce) {
  zelto::Settings s = settings();
  // Two running and three waiting make five places, taken by ghost0 to ghost4. ghost5 and ghost6
  // are the two refused below.
  s.invite_lookups_max = 2;
  s.invite_lookup_queue_max = 3;
  Client& a = login("alice", s);
  world.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  for (uint32_t i = 0; i < 7; ++i)
    a->invitations().user_invite_user("call", "ghost" + std::to_string(i), 0);
  EXPECT_EQ(a->invitations().lookups_runningForTest(), 2u);
  EXPECT_EQ(a->invitations().lookups_waitingForTest(), 3u);
  // Checked without a wait, as the refusal happens inside the call. It is fatal because the lines
  // below index both events.
  ASSERT_EQ(a.cb.count("onInviteFailed"), 2u) << a.cb.trace();
  EXPECT_EQ(a.cb.of("onInviteFailed")[0].s[1], "ghost5");
  EXPECT_EQ(a.cb.of("onInviteFailed")[1].s[1], "ghost6");
  // A refusal for want of room has reason 900, so it can be told from a time-out (704) and a
  // peer's failure (700).
  EXPECT_EQ(a.cb.last("onInviteFailed")->n, (std::vector<uint32_t>{0, 900}));
  EXPECT_TRUE(log.contains(
      "[if err] invite call ghost6 refused: 2 account lookups running and 3 waiting"));
  // Unlike an invitation to oneself, a refused one leaves a record behind, in the failed state.
  EXPECT_EQ(record_state(a, "call", "ghost6"), Info::failed);
  // A waiting invitation that ends gives its place up.
  a->invitations().user_invite_end("call", "ghost2", 1);
  // ghost0 and ghost1 are running, so ghost2 was at the head of the queue. Its end leaves two
  // waiting, and ghost7 takes the free place without being refused.
  a->invitations().user_invite_user("call", "ghost7", 0);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 2u) << a.cb.trace();
  EXPECT_EQ(a->invitations().lookups_waitingForTest(), 3u);
}

TEST_F(InviteTest, AUidCachedAsZeroWaitsForTheTimeOut) {
  Client& a = login("alice");
  // An entry of 0 marks a uid that is still being learnt, which is not the same as having no
  // entry: the engine starts no lookup of its own.
  a->mutable_uid_cacheForTest().put(std::string(kVid) + "pending", 0);
  const size_t before = world.account.connection_count();
  a->invitations().user_invite_user("call", "pending", 0);
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") == 1; }));
  EXPECT_EQ(a.cb.last("onInviteFailed")->n[1], 704u);
  // The account service is working in this test, so an unchanged count means that the engine did
  // not ask it.
  EXPECT_EQ(world.account.connection_count(), before);
  EXPECT_EQ(p2p_count(sess::PInviteUser2::uri), 0u);
}

TEST_F(InviteTest, ARepeatedInvitationWithinTheWindowIsDroppedAndLaterCountsAsNew) {
  Client& b = login("bob");
  // The same packet is sent three times, so uid 500 and seq 42 are equal each time and the time
  // between them decides whether it is a repeat.
  const auto invite = from_peer<sess::PInviteUser2>(500, "peer", "call", 42);
  peer_sends("bob", invite);
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  peer_sends("bob", invite);
  // The log line shows that the second copy has been handled. The counts below would prove nothing
  // if it were still on its way.
  ASSERT_TRUE(wait([&] { return log.contains("is_dup_invite_seq uid=500 seq=42"); }));
  EXPECT_TRUE(log.contains("is_dup_invite_seq uid=500 seq.old=42 seq.new=42 t.old="));
  settle();
  EXPECT_EQ(count_from<sess::PInviteUserAck>("bob"), 1u);
  EXPECT_EQ(b.cb.count("onInviteReceived"), 1u);

  // The repeat refreshed the entry; once the window has passed the same seq is new,
  // and the peer's earlier invitation, still waiting, ends first.
  run_for(settings().invite_dup_window_ms + 50);
  peer_sends("bob", invite);
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 2; }));
  EXPECT_TRUE(wait([&] { return count_from<sess::PInviteUserAck>("bob") == 2; }));
  const std::string t = b.cb.trace();
  // The three callbacks must stand next to each other in this order: the user hears that the old
  // invitation is over before the new one is announced.
  EXPECT_NE(t.find("onInviteReceived(\"call\",\"peer\",500) onInviteEndByPeer(\"call\",\"peer\",500) "
                   "onInviteReceived(\"call\",\"peer\",500)"),
            std::string::npos)
      << t;
  // isfromme=0 says that the invitation still calling was the peer's. Had it been our own, the new
  // one would have been refused.
  EXPECT_TRUE(log.contains("[if ---] recv invite when calling call peer 500 isfromme=0"));
  // Every packet kind shares the sender's entry: an ack with the last seq is a repeat too.
  peer_sends("bob", from_peer<sess::PInviteUserAck>(500, "peer", "call", 42));
  // The count is 2 for the first repeat and this ack. The third invitation came after the window
  // and logged no repeat, and the line with seq.old= does not match this text.
  ASSERT_TRUE(wait([&] { return log.count("is_dup_invite_seq uid=500 seq=42") == 2; }));
}

TEST_F(InviteTest, MutualInvitationsRefuseEachOther) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  // Bob invites before the loop has run again, so alice's invitation cannot have reached him and
  // the two are sure to cross.
  b->invitations().user_invite_user("call", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] {
    return a.cb.count("onInviteRefusedByPeer") == 1 && b.cb.count("onInviteRefusedByPeer") == 1;
  }));
  settle();
  for (Client* c : {&a, &b}) {
    const std::string t = c->cb.trace();
    EXPECT_NE(t.find("onInviteReceivedByPeer"), std::string::npos) << t;
    // Each side acknowledges the other's invitation before refusing it, so the ack callback comes
    // first.
    EXPECT_LT(t.find("onInviteReceivedByPeer"), t.find("onInviteRefusedByPeer")) << t;
    // The crossing invitation is refused by the engine itself, and the user is never asked about
    // it.
    EXPECT_EQ(c->cb.count("onInviteReceived"), 0u) << t;
  }
  EXPECT_EQ(count_from<sess::PRejectInvite>("alice"), 1u);
  EXPECT_EQ(count_from<sess::PRejectInvite>("bob"), 1u);
  // Here the invitation that was already calling is the engine's own, which is why it stands.
  EXPECT_TRUE(log.contains("isfromme=1"));
}

TEST_F(InviteTest, InvitingTheSamePeerAgainEndsTheOldInvitationOnBothSides) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  // The first record is acked and so still counts as calling. The engine ends it, tells bob with a
  // bye, and only then sends the new invitation.
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  // The old invitation ends inside the call, so the callback is there without a wait.
  EXPECT_EQ(a.cb.count("onInviteEnd"), 1u);
  EXPECT_TRUE(log.contains("[if ---] user invite when calling call bob " +
                           std::to_string(uid_of("bob")) + " isfromme=1"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 2; }));
  const std::string t = b.cb.trace();
  // Bob gets the bye before the second invitation, so his old record is over when the new one
  // arrives.
  EXPECT_NE(t.find("onInviteEndByPeer(\"call\",\"alice\"," + std::to_string(uid_of("alice")) +
                   ") onInviteReceived"),
            std::string::npos)
      << t;
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 2; }));
}

TEST_F(InviteTest, AcceptingTwiceLogsBothLinesAndSendsNothing) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  b->invitations().user_invite_accept("call", "alice", uid_of("alice"));
  // The first call has moved the record from received to accepted, so this one is turned away by
  // the state.
  b->invitations().user_invite_accept("call", "alice", uid_of("alice"));
  EXPECT_TRUE(log.contains("[if ---] ignore op: state is not 2"));
  EXPECT_TRUE(log.contains("[if err] ignore op: state is not received"));
  b->invitations().user_invite_refuse("call", "alice", uid_of("alice"));
  // One line comes from the second accept and one from the refusal; the first accept logs none.
  EXPECT_EQ(log.count("[if err] ignore op: state is not received"), 2u);
  settle();
  EXPECT_EQ(count_from<sess::PAcceptInvite>("bob"), 1u);
  EXPECT_EQ(count_from<sess::PRejectInvite>("bob"), 0u);

  // Without a record.
  b->invitations().user_invite_accept("other", "alice", 1);
  EXPECT_TRUE(log.contains("[if err] no invite"));
  // Without a record the state check complains as well, on top of "no invite", which makes this
  // the third such line.
  EXPECT_EQ(log.count("[if err] ignore op: state is not received"), 3u);
  b->invitations().user_invite_end("other", "alice", 1);
  EXPECT_TRUE(log.contains("[if err] can't find invite \"other\" \"alice\""));
}

TEST_F(InviteTest, AcceptAndRefuseGoToTheUidTheCallerNames) {
  Client& b = login("bob");
  peer_sends("bob", from_peer<sess::PInviteUser2>(500, "peer", "call", 1));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  // 777 differs from the 500 the invitation came from, so the packet shows which of the two uids
  // is used. The account stays the peer's.
  b->invitations().user_invite_accept("call", "peer", 777);
  ASSERT_TRUE(wait([&] { return count_from<sess::PAcceptInvite>("bob") == 1; }));
  EXPECT_EQ(invites_from<sess::PAcceptInvite>("bob")[0].p.dest_uid, 777u);
  EXPECT_EQ(invites_from<sess::PAcceptInvite>("bob")[0].p.dest_cell, "peer");
}

TEST_F(InviteTest, AByeFromOurOwnUidIsMatchedByItsDestCell) {
  Client& b = login("bob");
  peer_sends("bob", from_peer<sess::PInviteUser2>(500, "peer", "call", 1));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteReceived") == 1; }));
  // Our own uid as source: the record is looked up under dest_cell.
  auto bye = from_peer<sess::PByeInvite>(uid_of("bob"), "bob", "call", 2, "peer", 500);
  peer_sends("bob", bye);
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteEndByPeer") == 1; }));
  // The callback names "peer", taken from dest_cell, and not "bob", who stands as the bye's
  // source.
  EXPECT_EQ(b.cb.last("onInviteEndByPeer")->s, (std::vector<std::string>{"call", "peer"}));
  // 2 is received: the bye found the record of the peer's invitation and ended it from there.
  EXPECT_TRUE(log.contains("[if ---] info.state \"callpeer\" 2"));
}

// "callbob" is the joined text of both pairs. A table keyed by it would mix the two calls up, so
// lbob could disturb alice's call with bob.
TEST_F(InviteTest, RecordsOfPairsWhoseTextsRunTogetherStayApart) {
  Client& a = login("alice");
  // alice calls bob into "call"; lbob calls alice into "cal": "call"+"bob" = "cal"+"lbob".
  a->invitations().user_invite_user("call", "bob", 600);
  peer_sends("alice", from_peer<sess::PInviteUserAck>(600, "bob", "call", 1, "alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  peer_sends("alice", from_peer<sess::PInviteUser2>(700, "lbob", "cal", 2, "alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceived") == 1; })) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onInviteReceived")->s, (std::vector<std::string>{"cal", "lbob"}));
  // With mixed-up records lbob's invitation would look like one crossing alice's own, and her
  // engine would refuse it.
  EXPECT_EQ(count_from<sess::PRejectInvite>("alice"), 0u);
  ASSERT_NE(a->invitations().find_invite_infoForTest("call", "bob"),
            a->invitations().find_invite_infoForTest("cal", "lbob"));
  EXPECT_EQ(record_state(a, "call", "bob"), Info::acked);
  EXPECT_EQ(record_state(a, "cal", "lbob"), Info::received);

  // lbob's refusal concerns no call of alice's; bob's still stands.
  peer_sends("alice", from_peer<sess::PRejectInvite>(700, "lbob", "cal", 3, "alice"));
  // Waits until the refusal has been handled. It fits no state of lbob's record, which is one
  // alice received, and it must not touch bob's either.
  ASSERT_TRUE(wait([&] { return log.contains("[if msg] recv PRejectInvite  : seq=3"); }));
  settle();
  EXPECT_EQ(a.cb.count("onInviteRefusedByPeer"), 0u);
  EXPECT_EQ(record_state(a, "call", "bob"), Info::acked);
  // Both keep their key text for the log lines.
  EXPECT_EQ(a->invitations().find_invite_infoForTest("call", "bob")->key, "callbob");
  EXPECT_EQ(a->invitations().find_invite_infoForTest("cal", "lbob")->key, "callbob");
}

// Each record retries its own lookup. If a replaced record went on retrying, every new invitation
// to a pair would add another endless-looking chain of requests.
TEST_F(InviteTest, InvitingThePairAgainWhileItsLookupsRetryLeavesOneChainOfLookups) {
  zelto::Settings s = settings();
  s.account_lookup_timeout_ms = 400;
  s.invite_timeout_ms = 5000;
  Client& a = login("alice", s);
  world.account.set_fault(zelto_accountserver::Fault::kNeverAnswer);
  // Both records ask for the same account, so this text counts the requests of the old chain and
  // the new one together.
  const std::string lookup = "[ conn ] getUID \"ghost\" ";
  a->invitations().user_invite_user("call", "ghost", 0);
  a->invitations().user_invite_user("call", "ghost", 0);  // ends the first record, starts a new one
  EXPECT_EQ(a.cb.count("onInviteEnd"), 1u);
  // Ending the first record does not take back the request it has already made, so two are open at
  // this point.
  EXPECT_EQ(log.count(lookup), 2u);
  // Both requests time out together: only the current record's chain goes on.
  ASSERT_TRUE(wait([&] { return log.count("getUIDInvite result 0 0") == 2; }));
  // Half a lookup time-out is enough for a retry to start, but too short for that retry to fail
  // and start the next.
  run_for(s.account_lookup_timeout_ms / 2);
  // Two first requests and one retry. With the old chain still alive there would be two retries,
  // and the count would be 4.
  EXPECT_EQ(log.count(lookup), 3u);
  EXPECT_EQ(record_state(a, "call", "ghost"), Info::check);
}

// A scripted peer answers an outgoing invitation in various states.
struct Answer {
  const char* name;
  bool ack;        // PInviteUserAck first
  bool accept;     // then PAcceptInvite
  int last;        // then this packet: 0 none, 1 PFailedInvite, 2 PByeInvite, 3 PAcceptInvite
  // Written for the channel "call"; the test puts the row's real channel name in before it
  // compares.
  const char* trace_tail;  // callbacks after the invitation, in order
  uint32_t state;  // the record's final state
};

// The one that waits for its time-out comes first, so that the others' time-outs
// all fall into the quiet spell at the end.
const Answer kAnswers[] = {
    {"accept while sent", false, false, 3, "onInviteFailed(\"call\",\"peer\",600,704)",
     Info::failed},
    {"failed while sent", false, false, 1, "onInviteFailed(\"call\",\"peer\",600,700)", Info::failed},
    {"failed while acked", true, false, 1,
     "onInviteReceivedByPeer(\"call\",\"peer\",600) onInviteFailed(\"call\",\"peer\",600,700)",
     Info::failed},
    {"failed while accepted", true, true, 1,
     "onInviteReceivedByPeer(\"call\",\"peer\",600) onInviteAcceptedByPeer(\"call\",\"peer\",600) "
     "onInviteFailed(\"call\",\"peer\",600,700)",
     Info::failed},
    {"bye while sent", false, false, 2, "onInviteFailed(\"call\",\"peer\",600,700)", Info::failed},
    {"bye while acked", true, false, 2,
     "onInviteReceivedByPeer(\"call\",\"peer\",600) onInviteEndByPeer(\"call\",\"peer\",600)",
     Info::end},
};

// Runs each row of kAnswers as an invitation of its own: invite, send the row's packets one by
// one, then compare the callbacks and the final state. The last part lets all the time-outs pass
// and shows that finished records stay quiet.
TEST_F(InviteTest, ThePeersAnswersMoveTheRecordAsTheTransitionTableSays) {
  Client& a = login("alice");
  uint32_t seq = 100;
  for (size_t i = 0; i < sizeof(kAnswers) / sizeof(kAnswers[0]); ++i) {
    const Answer& ans = kAnswers[i];
    const std::string ch = "call" + std::to_string(i);  // each record stays until the end
    // Clears the login and the earlier rows from the trace, so that it can be compared as a whole.
    a.cb.clear();
    a->invitations().user_invite_user(ch, "peer", 600);
    ASSERT_EQ(record_state(a, ch, "peer"), Info::sent) << ans.name;
    // Hands the packet over and waits until its handler has run.
    auto next = [&](auto packet) {
      // seq grows with every packet, so the line belongs to this packet alone, and no packet is
      // dropped as a repeat of an earlier one. The space at the end keeps seq=10 from matching
      // seq=100.
      const std::string line = std::string("recv ") + decltype(packet)::type_name +
                               "  : seq=" + std::to_string(packet.seq) + " ";
      peer_sends("alice", packet);
      ASSERT_TRUE(wait([&] { return log.contains(line); })) << ans.name << ": " << line;
    };
    if (ans.ack) next(from_peer<sess::PInviteUserAck>(600, "peer", ch, seq++, "alice"));
    if (ans.accept) next(from_peer<sess::PAcceptInvite>(600, "peer", ch, seq++, "alice"));
    if (ans.last == 1) next(from_peer<sess::PFailedInvite>(600, "peer", ch, seq++, "alice"));
    if (ans.last == 2) next(from_peer<sess::PByeInvite>(600, "peer", ch, seq++, "alice"));
    if (ans.last == 3) next(from_peer<sess::PAcceptInvite>(600, "peer", ch, seq++, "alice"));
    // An acceptance that overtakes its ack is ignored, so this record stays in sent until its
    // time-out fails it with 704.
    if (ans.last == 3) {
      ASSERT_TRUE(wait([&] { return a.cb.count("onInviteFailed") == 1; })) << ans.name;
    }
    std::string tail = ans.trace_tail;
    // Swaps the four letters between the quotes for the row's channel, so "call" becomes "call0"
    // in the first row. Stepping on by the new name's length moves the search past the replaced
    // text.
    for (size_t at = 0; (at = tail.find("\"call\"", at)) != std::string::npos; at += ch.size())
      tail.replace(at + 1, 4, ch);
    EXPECT_EQ(a.cb.trace(), tail) << ans.name;
    EXPECT_EQ(record_state(a, ch, "peer"), ans.state) << ans.name;
  }
  // Nothing more happens at the time-outs of the finished invitations.
  a.cb.clear();
  // Each finished row still has a timer running. Once they have all gone off, an empty trace shows
  // that they left the finished records alone.
  run_for(settings().invite_timeout_ms + 100);
  EXPECT_EQ(a.cb.trace(), "");
  // A finished record does not count as calling: inviting again ends nothing.
  a->invitations().user_invite_user("call0", "peer", 600);
  // An onInviteEnd would appear here if the failed record of the first row still counted as
  // calling.
  EXPECT_EQ(a.cb.trace(), "");
  EXPECT_EQ(record_state(a, "call0", "peer"), Info::sent);
}

TEST_F(InviteTest, EndingAPhoneInvitationNeedsItsUid) {
  Client& a = login("alice");
  // A phone invitation with uid 0 goes out under 1, but that uid is not cached for the number, so
  // the first attempt to end it finds none.
  a->invitations().user_invite_phone("call", "+4930", 0);
  a->invitations().user_invite_end("call", "+4930", 0);
  EXPECT_TRUE(log.contains("[if err] can't find uid of \"+4930\""));
  // The failed attempt leaves the invitation running, which is what lets the next call end it.
  EXPECT_EQ(a.cb.count("onInviteEnd"), 0u);
  a->invitations().user_invite_end("call", "+4930", 1);
  ASSERT_EQ(a.cb.count("onInviteEnd"), 1u);
  EXPECT_EQ(a.cb.last("onInviteEnd")->n[0], 1u);
  ASSERT_TRUE(wait([&] { return p2p_count(sess::PByeInvite::uri) == 1; }));
  // The phone time-out is the one that applies to uid 1, so this wait has to outlast that one and
  // not the ordinary one.
  run_for(settings().invite_phone_timeout_ms + 100);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);
}

TEST_F(InviteTest, AFirstLoginClearsTheInvitationsAndARelogginKeepsThem) {
  Client& a = login("alice");
  a->invitations().user_invite_user("call", "peer", 600);
  // A connection lost without a logout makes the engine log in again by itself, and its
  // invitations must survive that.
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  EXPECT_EQ(record_state(a, "call", "peer"), Info::sent);
  // After a logout the next login counts as a first one, which empties the table.
  a->user_logout();
  ASSERT_TRUE(world.login(a, kVid, "alice"));
  EXPECT_EQ(a->invitations().find_invite_infoForTest("call", "peer"), nullptr);
  // The invitation's time-out passes while its record is gone, and it must not report a failure
  // for it.
  run_for(settings().invite_timeout_ms + 100);
  EXPECT_EQ(a.cb.count("onInviteFailed"), 0u);
}

TEST_F(InviteTest, InvitationStepsAreReported) {
  Client& a = login("alice");
  Client& b = login("bob");
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteReceivedByPeer") == 1; }));
  b->invitations().user_invite_accept("call", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onInviteAcceptedByPeer") == 1; }));
  a->invitations().user_invite_end("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onInviteEndByPeer") == 1; }));
  // Both engines report to the same server, so one list covers the whole call: alice's and bob's
  // own actions, the packets sent and received, and the callbacks.
  const std::vector<std::string> names = {
      "u_invite",          "m_send_PInviteUser2", "m_recv_PInviteUser2", "m_send_PInviteUserAck",
      "e_invite_recv",     "m_recv_PInviteUserAck", "e_invite_ack",    "u_invite_accept",
      "m_send_PAcceptInvite", "e_invite_accept",  "u_invite_end",      "e_invite_end_m",
      "m_send_PByeInvite", "m_recv_PByeInvite",   "e_invite_end_p"};
  auto find = [&](const std::string& n) -> const zelto_reportserver::ReportEvent* {
    static std::vector<zelto_reportserver::ReportEvent> events;
    // The list is static so that the returned pointer outlives the call, but each call refills it.
    // A result is good only until the next find, which is why every event below is checked before
    // the next one is fetched.
    events = world.report.events();
    for (const auto& ev : events)
      if (ev.text("_n") == n) return &ev;
    return nullptr;
  };
  // Reports travel over their own connection and may arrive after the callbacks, so the test waits
  // until every name has been seen.
  ASSERT_TRUE(wait([&] {
    for (const auto& n : names)
      if (!find(n)) return false;
    return true;
  }));
  const auto* recv = find("m_recv_PInviteUser2");
  EXPECT_EQ(recv->text("peer"), "alice");
  // The receiving step names the inviter as the peer, while e_invite_ack below, raised on alice's
  // side, names bob.
  EXPECT_EQ(recv->number("peeruid"), uid_of("alice"));
  EXPECT_EQ(recv->text("cName"), "call");
  EXPECT_EQ(recv->text("ip"), "127.0.0.1");
  const auto* recv_ev = find("e_invite_recv");
  EXPECT_EQ(recv_ev->number("peer_uid"), uid_of("alice"));
  const auto* ack = find("e_invite_ack");
  EXPECT_TRUE(ack->has("_e"));
  EXPECT_EQ(ack->number("peeruid"), uid_of("bob"));
}

}  // namespace
}  // namespace zelto_test
