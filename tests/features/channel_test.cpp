// Channels end to end: engines against the link server's channel features.
#include <gtest/gtest.h>

#include "feature_world.h"
#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"

namespace zelto_test {
namespace {

namespace sdk = zeltosessionsdk;
using zelto_linkserver::ChannelFeatures;

// Gives the tests a join that runs through to its outcome. They check three places against each
// other: the callbacks of the engine, the frames that reached the link server, and the member
// lists the server keeps.
class ChannelTest : public FeatureTest {
 protected:
  // Joins and waits for the answer; true on onChannelJoined.
  bool join(Client& c, const std::string& channel) {
    // Successes and failures are counted together before the call, so the wait ends on the outcome
    // of this join and not on one left from an earlier join, and a refused join does not have to
    // run out the whole wait.
    const size_t before = c.cb.count("onChannelJoined") + c.cb.count("onChannelJoinFailed");
    c->channels().user_channel_join(channel);
    wait([&] {
      return c.cb.count("onChannelJoined") + c.cb.count("onChannelJoinFailed") > before;
    });
    // Null when the client has had no onChannelJoined so far, hence the check on last before its
    // name is read.
    const CbEvent* last = c.cb.last("onChannelJoined");
    return c.cb.count("onChannelJoined") + c.cb.count("onChannelJoinFailed") > before && last &&
           last->s[0] == channel;
  }
};

TEST_F(ChannelTest, JoinIsALeaveThenAJoinForTheSameGidWithTheChannelGid) {
  Client& a = login("alice");
  // Read before the join, because the leave takes this number and the join the next one; both are
  // checked against it below.
  const uint32_t seq0 = a->seqForTest();
  ASSERT_TRUE(join(a, "demo"));

  auto leaves = sent<sdk::PUserLeaveMediaGroup>(sdk::PUserLeaveMediaGroup::uri);
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(leaves.size(), 1u);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(leaves[0].p.gid, gid("demo"));
  EXPECT_EQ(leaves[0].p.seq, seq0);
  EXPECT_EQ(leaves[0].p.uid, uid_of("alice"));
  EXPECT_EQ(leaves[0].p.flag, 0u);
  EXPECT_EQ(joins[0].p.gid, gid("demo"));
  EXPECT_EQ(joins[0].p.seq, seq0 + 1);
  EXPECT_EQ(joins[0].p.sdkVersion, 1000905282u);
  EXPECT_EQ(joins[0].p.uid, uid_of("alice"));
  // Asks the server's own member list, so the test does not rest on the callback alone.
  EXPECT_TRUE(features->is_member(gid("demo"), conn_of("alice")));

  EXPECT_TRUE(log.contains("[if usr] user_channel_join channelID=\"demo\" gid=" +
                           std::to_string(gid("demo"))));
  EXPECT_TRUE(log.contains("[if msg] send PUserLeaveMediaGroup : uid=" +
                           std::to_string(uid_of("alice")) + " gid=" + std::to_string(gid("demo")) +
                           " seq=" + std::to_string(seq0) + " flag=0"));
  EXPECT_TRUE(log.contains("[if msg] recv PUserJoinMediaGroupRes : res=200 seq=" +
                           std::to_string(seq0 + 1) + " resCode=0"));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelJoined demo"));
}

TEST_F(ChannelTest, GidOfTheChannelComesFromTheVidAndTheName) {
  // vid "abc" and channel "demo" hash the bytes abc-demo.
  Client& c = world.add_client();
  // Logs in with a vid of its own instead of going through the login helper, because the expected
  // gid below depends on the vid as well as on the channel name.
  ASSERT_TRUE(world.login(c, "abc", "carol"));
  c->channels().user_channel_join("demo");
  ASSERT_TRUE(wait([&] { return c.cb.count("onChannelJoined") == 1; }));
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(joins.size(), 1u);
  // A fixed number rather than a call to channel_gid: comparing the function with itself would not
  // notice a change of the hash, and client and server must agree on this value.
  EXPECT_EQ(joins[0].p.gid, 3780922860u);
}

TEST_F(ChannelTest, JoiningBWhileInALeavesAndJoinsOnlyB) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "A"));
  // Drops the frames of the first join, so the single leave and single join counted below belong
  // to B.
  world.link.clear_received();
  ASSERT_TRUE(join(a, "B"));

  auto leaves = sent<sdk::PUserLeaveMediaGroup>(sdk::PUserLeaveMediaGroup::uri);
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(leaves.size(), 1u);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(leaves[0].p.gid, gid("B"));
  EXPECT_EQ(joins[0].p.gid, gid("B"));
  EXPECT_EQ(a.cb.last("onChannelJoined")->s[0], "B");
  // A is never left: the server still counts alice in it.
  EXPECT_TRUE(features->is_member(gid("A"), conn_of("alice")));
  // Joining adds a channel and does not switch to it, so the application must not be told that it
  // left A.
  EXPECT_EQ(a.cb.count("onChannelLeaved"), 0u);
}

TEST_F(ChannelTest, TwoBackToBackJoinsEachReportTheirOwnChannel) {
  Client& a = login("alice");
  // Neither call waits, so both joins are under way together. Their answers carry gids, which lets
  // each be reported under its own name.
  a->channels().user_channel_join("first");
  a->channels().user_channel_join("second");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoined") == 2; }));
  EXPECT_EQ(a.cb.of("onChannelJoined")[0].s[0], "first");
  EXPECT_EQ(a.cb.of("onChannelJoined")[1].s[0], "second");
  EXPECT_EQ(a->channels().membersForTest(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChannelTest, AnswersThatNameNoGidSpeakForTheChannelNamedLast) {
  Client& a = login("alice");
  // The server takes joins but stays silent, which leaves the answering to the test.
  features->set_answer_joins(false);
  a->channels().user_channel_join("first");
  a->channels().user_channel_join("second");
  // Both joins must have reached the server before the made-up answers are sent, otherwise an
  // answer could arrive ahead of the requests.
  ASSERT_TRUE(wait([&] { return features->joins() == 2; }));
  sdk::PUserJoinMediaGroupRes answer;  // gid 0
  deliver("alice", sdk::PUserJoinMediaGroupRes::uri, answer);
  deliver("alice", sdk::PUserJoinMediaGroupRes::uri, answer);
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoined") == 2; }));
  // The two answers ended the joins of "first" and "second", but with gid 0 both are reported for
  // the channel named last. So "second" is heard twice and "first" not at all.
  for (const auto& e : a.cb.of("onChannelJoined")) EXPECT_EQ(e.s[0], "second");
  // A third answer has no join left to end.
  deliver("alice", sdk::PUserJoinMediaGroupRes::uri, answer);
  ASSERT_TRUE(wait([&] { return log.contains("join answer gid=0 with no join waiting, ignored"); }));
  EXPECT_EQ(a.cb.count("onChannelJoined"), 2u);
}

TEST_F(ChannelTest, AnAnswerWithRes200AndANonZeroResCodeIsAJoin) {
  // Just res decides whether a join succeeded. The second result code, 17 here, is logged and
  // otherwise leaves the outcome unchanged.
  features->set_join_result(200, 17);
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "demo"));
  EXPECT_TRUE(log.contains("resCode=17"));
}

TEST_F(ChannelTest, ARefusedJoinRaisesJoinFailed300AndKeepsTheOldMembership) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "A"));
  // The server's 403 does not reach the application as such; the callback below carries the
  // library's own code, 300.
  features->set_join_result(403);
  a->channels().user_channel_join("B");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoinFailed") == 1; }));
  const CbEvent* failed = a.cb.last("onChannelJoinFailed");
  EXPECT_EQ(failed->s[0], "B");
  EXPECT_EQ(failed->n[0], 300u);
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelJoinFailed B 300"));

  // Still in A (B was refused): a forced reconnection rejoins A silently.
  features->set_join_result(200);
  world.link.clear_received();
  // Closing the connection from the server's side is how these tests force a reconnection: the
  // session goes on, and the engine logs in again over a new link.
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); }));
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].p.gid, gid("A"));
  // Still the one callback from the first join of A. The rejoin is visible in the log and on the
  // server, but not to the application.
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u);
}

TEST_F(ChannelTest, ARefusedRejoinIsHeardOfAndEndsTheMembership) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "room"));
  // Switched after the join has succeeded and before the link is cut, so the refusal hits the
  // rejoin. Unlike a successful rejoin this one raises a callback, since the application would
  // otherwise believe it is still in the channel.
  features->set_join_result(500);
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoinFailed") == 1; }));
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->s[0], "room");
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->n[0], 300u);
  EXPECT_FALSE(a->channels().rejoiningForTest());
  EXPECT_FALSE(a->channels().is_memberForTest("room"));

  // The next join is the application's own and is answered as such.
  features->set_join_result(200);
  ASSERT_TRUE(join(a, "other"));
  EXPECT_EQ(a.cb.count("onChannelJoined"), 2u);
  a->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onLogout") == 1; }));
  // The membership of "room" already ended with the failed rejoin, so the logout reports one
  // channel left, "other".
  EXPECT_EQ(a.cb.of("onChannelLeaved").size(), 1u) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelLeaved")->s[0], "other");
}

TEST_F(ChannelTest, MemberNoticesReachEveryoneAndOwnNoticesCarryOwnAccount) {
  Client& a = login("alice");
  Client& b = login("bob");
  ASSERT_TRUE(join(a, "room"));
  // The server's notice goes to the member who joined as well, so alice hears of herself first.
  // That is why bob's arrival is awaited below as the second such callback.
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserJoined") == 1; }));
  const CbEvent* own = a.cb.last("onChannelUserJoined");
  EXPECT_EQ(own->s[0], "alice");
  EXPECT_EQ(own->n[0], uid_of("alice"));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelUserJoined \"alice\" " +
                           std::to_string(uid_of("alice"))));

  ASSERT_TRUE(join(b, "room"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserJoined") == 2; }));
  EXPECT_EQ(a.cb.last("onChannelUserJoined")->s[0], "bob");
  EXPECT_EQ(a.cb.last("onChannelUserJoined")->n[0], uid_of("bob"));

  // bob's list: both members, ascending uid (alice was registered first).
  ASSERT_TRUE(wait([&] { return b.cb.count("onChannelUserList") == 1; }));
  const CbEvent* list = b.cb.last("onChannelUserList");
  // The numbers are the size followed by one uid per member: 2, alice's uid, bob's uid, three in
  // all. The names are in a separate list in the same order.
  ASSERT_EQ(list->n.size(), 3u);
  EXPECT_EQ(list->n[0], 2u);
  EXPECT_EQ(list->s, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_LT(list->n[1], list->n[2]);

  b->channels().user_channel_leave("room");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserLeaved") == 1; }));
  EXPECT_EQ(a.cb.last("onChannelUserLeaved")->s[0], "bob");
  EXPECT_EQ(a.cb.last("onChannelUserLeaved")->n[0], uid_of("bob"));
  EXPECT_EQ(b.cb.last("onChannelLeaved")->s[0], "room");
  EXPECT_EQ(b.cb.last("onChannelLeaved")->n[0], 602u);

  // A connection that closes leaves every channel it was in.
  ASSERT_TRUE(join(b, "room"));
  // The third notice alice gets: her own join, bob's first join and his second one.
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserJoined") == 3; }));
  // Bob logs out without leaving the channel first. The server takes him out when his connection
  // closes, and alice is told in the same way as for a leave.
  b->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserLeaved") == 2; }));
  EXPECT_FALSE(features->is_member(gid("room"), conn_of("bob")));
}

TEST_F(ChannelTest, OwnLeaveNoticeRaisesLeaved600AndNoUserLeaved) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "room"));
  // The server removes alice and sends the leave notice with her own uid. The library turns it
  // into onChannelLeaved with 600, so that the application does not have to compare uids to find
  // out that it was itself removed.
  ASSERT_TRUE(features->expel(gid("room"), uid_of("alice")));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelLeaved") == 1; }));
  EXPECT_EQ(a.cb.last("onChannelLeaved")->s[0], "room");
  EXPECT_EQ(a.cb.last("onChannelLeaved")->n[0], 600u);
  EXPECT_EQ(a.cb.count("onChannelUserLeaved"), 0u);
  EXPECT_TRUE(log.contains("[if evt] ignore onChannelUserLeaved myself, CB :  onChannelLeaved \"alice\" " +
                           std::to_string(uid_of("alice"))));

  // The notice keeps the membership as the library sees it: a reconnection rejoins.
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); }));
  EXPECT_EQ(sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri).size(), 1u);
}

TEST_F(ChannelTest, MemberListsComeInAscendingUidOrderAndMayBeEmpty) {
  Client& a = login("alice");
  // The list is still sent but has no entries. The callback must come all the same, with a size of
  // 0 and no uids.
  features->set_member_lists(ChannelFeatures::ListMode::kEmpty);
  ASSERT_TRUE(join(a, "room"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserList") == 1; }));
  EXPECT_EQ(a.cb.last("onChannelUserList")->n, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(log.contains("[if msg] recv GetChannelUserListRes : sid=" +
                           std::to_string(gid("room")) + " uid=" + std::to_string(uid_of("alice")) +
                           " list="));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelUserList size=0"));

  // A list whose entries are out of order on the wire: uid 30, 10, 20.
  std::string body;
  // Writes a number with its lowest byte first, so 30 becomes the bytes 1E 00 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Writes a string as a two-byte length, low byte first, and then its characters: "ten" becomes
  // 03 00 followed by three letters.
  auto str = [&](const std::string& s) {
    body.push_back(static_cast<char>(s.size() & 0xFF));
    body.push_back(static_cast<char>(s.size() >> 8));
    body += s;
  };
  u32(5);
  // The first number of the body is the uid and the second the sid, as the log line checked at the
  // end shows: sid=6 uid=5.
  u32(6);
  // The number of entries, 3, again as two bytes with the low one first. It must match the entries
  // appended below.
  body.push_back(3);
  body.push_back(0);
  u32(30);
  str("thirty");
  u32(10);
  str("ten");
  u32(20);
  str("twenty");
  world.link.send_raw(conn_of("alice"), raw_frame(sdk::GetChannelUserListRes::uri, 200, body));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelUserList") == 2; }));
  const CbEvent* list = a.cb.last("onChannelUserList");
  // The entries come out sorted by uid, and the names move with their uids: uid 30 was sent first
  // and ends up last, together with "thirty".
  EXPECT_EQ(list->n, (std::vector<uint32_t>{3, 10, 20, 30}));
  EXPECT_EQ(list->s, (std::vector<std::string>{"ten", "twenty", "thirty"}));
  EXPECT_TRUE(log.contains(
      "[if msg] recv GetChannelUserListRes : sid=6 uid=5 list=10:\"ten\",20:\"twenty\",30:\"thirty\","));
}

TEST_F(ChannelTest, AfterAForcedReconnectionTheRejoinIsSilent) {
  Client& a = login("alice");
  // Bob stays connected throughout and serves as the witness of what the other members see while
  // alice's link is replaced.
  Client& b = login("bob");
  ASSERT_TRUE(join(a, "room"));
  ASSERT_TRUE(join(b, "room"));
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); }));

  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].p.gid, gid("room"));
  // A rejoin sends no leave before it.
  EXPECT_EQ(sent<sdk::PUserLeaveMediaGroup>(sdk::PUserLeaveMediaGroup::uri).size(), 0u);
  EXPECT_TRUE(log.contains("[if ---] rejoin channel \"room\" " + std::to_string(gid("room"))));
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u);
  EXPECT_TRUE(features->is_member(gid("room"), conn_of("alice")));
  // bob saw alice go with the old link and come back.
  ASSERT_TRUE(wait([&] { return b.cb.count("onChannelUserJoined") == 2; })) << b.cb.trace();
  EXPECT_EQ(b.cb.last("onChannelUserJoined")->s[0], "alice");
  // Bob counts two joins, his own and alice's return, as she was in the room before he came. The
  // old link's end gives the one leave.
  EXPECT_EQ(b.cb.count("onChannelUserLeaved"), 1u);
}

TEST_F(ChannelTest, LeavingAnotherChannelKeepsThisOneAndLeavingItEndsItsRejoin) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "room"));
  a->channels().user_channel_leave("elsewhere");
  // Checked without waiting: a leave is reported during the call itself, with 602, even for a
  // channel that was not joined.
  EXPECT_EQ(a.cb.last("onChannelLeaved")->s[0], "elsewhere");
  EXPECT_EQ(a.cb.last("onChannelLeaved")->n[0], 602u);
  EXPECT_TRUE(log.contains("[if usr] user_channel_leave channelID=\"elsewhere\" gid=" +
                           std::to_string(gid("elsewhere"))));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelLeaved elsewhere 602"));
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); }));
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].p.gid, gid("room"));

  a->channels().user_channel_leave("room");
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  // The second reconnection of this test, so the count awaited is 2; waiting for 1 would be
  // satisfied by the earlier one.
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 2; }));
  // Nothing marks the moment at which a rejoin is not sent, so the test allows some time for a
  // stray join to arrive before it counts none.
  settle();
  EXPECT_EQ(sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri).size(), 0u);
}

// Found by chaos seed 352: the answer to a join that the application had left
// before it came made the engine count a channel the server had left.
TEST_F(ChannelTest, ALeaveBeforeTheJoinAnswerEndsThatJoin) {
  Client& a = login("alice");
  features->set_answer_joins(false);
  a->channels().user_channel_join("room");
  // The join must be at the server before the leave is called, so that the case is a leave
  // overtaking the answer and not a join that was never sent.
  ASSERT_TRUE(wait([&] { return features->joins() == 1; }));
  a->channels().user_channel_leave("room");
  // The leave ends the join within the call. From here on neither an answer nor the timer has a
  // join left to report.
  EXPECT_EQ(a->channels().pending_joinsForTest(), 0u);
  sdk::PUserJoinMediaGroupRes late;
  late.gid = gid("room");
  deliver("alice", sdk::PUserJoinMediaGroupRes::uri, late);
  ASSERT_TRUE(wait([&] { return log.contains("join answer after its time-out or leave, ignored"); }));
  settle(settings().join_timeout_ms + 100);  // no time-out either
  // The search text is the common beginning of onChannelJoined and onChannelJoinFailed, so one
  // check rules out both.
  EXPECT_EQ(a.cb.trace().find("onChannelJoin"), std::string::npos) << a.cb.trace();
  EXPECT_FALSE(a->channels().is_memberForTest("room"));
  a->user_logout();
  // The one callback is from the leave itself. Had the late answer made alice a member again, the
  // logout would have added a second.
  EXPECT_EQ(a.cb.count("onChannelLeaved"), 1u) << a.cb.trace();
}

// Every channel joined and not left is rejoined after a reconnection and
// reported left when the session ends.
TEST_F(ChannelTest, SeveralChannelsAreAllRejoinedAndAllReportedLeft) {
  Client& a = login("alice");
  Client& b = login("bob");
  ASSERT_TRUE(join(a, "room"));
  ASSERT_TRUE(join(a, "standup"));
  ASSERT_TRUE(join(a, "lobby"));
  // The last channel named is one that is then left. It must drop out of the rejoins, while the
  // two joined before it stay in.
  a->channels().user_channel_leave("lobby");
  ASSERT_TRUE(join(b, "room"));
  world.link.clear_received();
  // The rejoined lines are counted below, so the log has to start empty before the link is cut.
  log.clear();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return log.count("[if evt] rejoined") == 2; })) << a.cb.trace();
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  ASSERT_EQ(joins.size(), 2u);
  // Rejoins go out in the order in which the channels were joined.
  EXPECT_EQ(joins[0].p.gid, gid("room"));
  EXPECT_EQ(joins[1].p.gid, gid("standup"));
  EXPECT_TRUE(features->is_member(gid("room"), conn_of("alice")));
  EXPECT_TRUE(features->is_member(gid("standup"), conn_of("alice")));
  EXPECT_FALSE(features->is_member(gid("lobby"), conn_of("alice")));
  EXPECT_EQ(a.cb.count("onChannelJoined"), 3u) << "rejoins are silent";

  // Messages of the first channel still reach her after the reconnection.
  b->messaging().user_send_channel_msg("room", "still here", "m1", 0);
  ASSERT_TRUE(wait([&] { return a.cb.count("onMessageChannelReceive") == 1; })) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onMessageChannelReceive")->s[0], "room");

  // channelLeave("") is the API object's: it names the channel named last.
  EXPECT_EQ(a->channels().channelForTest(), "lobby");

  // Emptied so that the next check can compare the whole trace of the logout: each channel is
  // reported left, in join order, and onLogout comes last.
  a.cb.clear();
  a->user_logout();
  EXPECT_EQ(a.cb.trace(),
            "onChannelLeaved(\"room\",603) onChannelLeaved(\"standup\",603) onLogout(101)");
  world.link.kick(conn_of("bob"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onLogout") == 1; }));
  EXPECT_NE(b.cb.trace().find("onChannelLeaved(\"room\",604) onLogout(103)"), std::string::npos);
}

TEST_F(ChannelTest, LogoutInAChannelGives603BeforeLogoutAndAKick604) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "room"));
  a->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onLogout") == 1; }));
  // The two callbacks are searched for as one text, which shows that nothing comes between them.
  // The leave is raised first, so the application can close its channels while it still has the
  // session in hand.
  EXPECT_NE(a.cb.trace().find("onChannelLeaved(\"room\",603) onLogout(101)"), std::string::npos)
      << a.cb.trace();

  Client& b = login("bob");
  ASSERT_TRUE(join(b, "room"));
  world.link.kick(conn_of("bob"));
  ASSERT_TRUE(wait([&] { return b.cb.count("onLogout") == 1; }));
  EXPECT_NE(b.cb.trace().find("onChannelLeaved(\"room\",604) onLogout(103)"), std::string::npos)
      << b.cb.trace();

  // Out of a channel, a session end raises no onChannelLeaved.
  Client& c = login("carol");
  // Carol has joined nothing, so there is no channel to report and the logout stands alone.
  c->user_logout();
  ASSERT_TRUE(wait([&] { return c.cb.count("onLogout") == 1; }));
  EXPECT_EQ(c.cb.count("onChannelLeaved"), 0u);
}

TEST_F(ChannelTest, AQueryIsAnsweredWithTheMemberCount) {
  Client& a = login("alice");
  Client& b = login("bob");
  ASSERT_TRUE(join(a, "room"));
  ASSERT_TRUE(join(b, "room"));
  // Read after the joins, since those use up sequence numbers too. The query then takes this
  // number for the inner request and the next for the message around it.
  const uint32_t seq0 = a->seqForTest();
  a->channels().user_channel_query_num("room", "q-1");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }));
  const CbEvent* r = a.cb.last("onChannelQueryUserNumResult");
  EXPECT_EQ(r->s[0], "room");
  // The result code comes first, then the count: 0 for success and 2 for alice and bob.
  EXPECT_EQ(r->n, (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelQueryUserNumResult room 0 2 q-1"));

  // Two seq values, the inner count request first.
  auto svr = sent<sdk::PUserSvrMsg>(sdk::PUserSvrMsg::uri);
  ASSERT_EQ(svr.size(), 1u);
  EXPECT_EQ(svr[0].p.severType, 131u);
  EXPECT_EQ(svr[0].p.seqId, seq0 + 1);
  EXPECT_EQ(svr[0].p.fromUid, uid_of("alice"));
  EXPECT_EQ(svr[0].p.messageID, "q-1");
  sdk::FrameHeader h;
  // The load of the outer message is itself a complete frame, with a header of its own, so it is
  // read in two steps: the header here and the body through frameBody.
  ASSERT_TRUE(sdk::readFrameHeader(svr[0].p.load, h));
  EXPECT_EQ(h.uri, sess::PGetChannelUserNum::uri);
  // The length in the header covers the entire inner frame, header included, and so equals the
  // size of the load.
  EXPECT_EQ(h.len, svr[0].p.load.size());
  EXPECT_EQ(h.res, 200u);
  sess::PGetChannelUserNum inner;
  sdk::sox::Unpack body = sdk::frameBody(svr[0].p.load);
  inner.unmarshal(body);
  EXPECT_EQ(inner.src, uid_of("alice"));
  EXPECT_EQ(inner.channelID, gid("room"));
  EXPECT_EQ(inner.seq, seq0);
  EXPECT_EQ(inner.messageID, "q-1");
  // The query used two numbers, no more: seq0 inside and seq0 + 1 outside.
  EXPECT_EQ(a->seqForTest(), seq0 + 2);
  EXPECT_TRUE(log.contains("[if msg] send PGetChannelUserNum : src=" +
                           std::to_string(uid_of("alice")) + " channelID=" +
                           std::to_string(gid("room")) + " seq=" + std::to_string(seq0) +
                           " messageID=\"q-1\" "));
  EXPECT_TRUE(log.contains("[if msg] send PUserSvrMsg : fromUid=" + std::to_string(uid_of("alice")) +
                           " severType=131 seqId=" + std::to_string(seq0 + 1) +
                           " messageID=\"q-1\" "));

  // Queries work outside a channel too.
  b->channels().user_channel_query_num("empty", "q-2");
  ASSERT_TRUE(wait([&] { return b.cb.count("onChannelQueryUserNumResult") == 1; }));
  EXPECT_EQ(b.cb.last("onChannelQueryUserNumResult")->n, (std::vector<uint32_t>{0, 0}));
}

TEST_F(ChannelTest, ASecondQueryWithTheSameIdEndsTheFirstWith500) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "one"));
  // With the server silent, the first query is still open when the second one arrives with the
  // same id.
  features->set_answer_counts(false);
  a->channels().user_channel_query_num("one", "queryMsgNum_5");
  a->channels().user_channel_query_num("two", "queryMsgNum_5");
  // Not waited for: the call for "two" itself ends "one" with 500. A pending query is found by its
  // message id, so two with the same id cannot be open side by side.
  ASSERT_EQ(a.cb.count("onChannelQueryUserNumResult"), 1u);
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->s[0], "one");
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->n, (std::vector<uint32_t>{500, 0}));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelQueryUserNumResult one 500 0"));

  // The later channel owns the entry: a late answer speaks for it.
  settle();  // the server sees both requests while it is still silent
  features->set_answer_counts(true);
  a->channels().user_channel_query_num("three", "other");  // the server now answers
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 2; }));
  sess::PGetChannelUserNumRes answer;
  // On purpose not the gid of "two". The result below still names "two", which shows that the
  // channel comes from the stored query, found by the message id, and not from the answer.
  answer.channelID = 99;
  answer.num = 7;
  answer.messageID = "queryMsgNum_5";
  deliver("alice", sess::PGetChannelUserNumRes::uri, answer);
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 3; }));
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->s[0], "two") << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->n, (std::vector<uint32_t>{0, 7}));

  // The time-out of the replaced query finds nothing left to end.
  run_for(settings().query_timeout_ms + 200);
  // Three results for three queries: 500 for "one", the answer for "three" and the late answer for
  // "two". The timers started for the first two queries add nothing.
  EXPECT_EQ(a.cb.count("onChannelQueryUserNumResult"), 3u);
}

TEST_F(ChannelTest, TheTimeOutOfAReplacedQueryLeavesItsSuccessorPending) {
  Client& a = login("alice");
  features->set_answer_counts(false);
  const uint32_t timeout = settings().query_timeout_ms;
  a->channels().user_channel_query_num("one", "same");
  // Puts half a period between the two queries. The first one's timer then runs out midway through
  // the second one's wait, which is the moment this test is about.
  run_for(timeout / 2);
  a->channels().user_channel_query_num("two", "same");
  const auto replaced_at = mynet::now_ms();
  // The first result is the 500 for "one", raised when it was replaced; the second is the time-out
  // of "two".
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 2; }, timeout * 3));
  const CbEvent* r = a.cb.last("onChannelQueryUserNumResult");
  EXPECT_EQ(r->s[0], "two");
  EXPECT_EQ(r->n, (std::vector<uint32_t>{501, 0}));
  // If the old timer had ended the new query, this difference would be about half the time-out.
  // The 20 ms of slack allow for timers being measured from the start of a loop iteration.
  EXPECT_GE(r->at_ms - replaced_at, timeout - 20);
}

TEST_F(ChannelTest, ASilentServerEndsTheQueryWith501AndALateAnswerIsIgnored) {
  Client& a = login("alice");
  // The server answers 300 ms after the query has timed out, so the answer is sure to find its
  // query gone.
  features->set_count_delay_ms(settings().query_timeout_ms + 300);
  const auto t0 = mynet::now_ms();
  a->channels().user_channel_query_num("room", "late");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }));
  const CbEvent* r = a.cb.last("onChannelQueryUserNumResult");
  EXPECT_EQ(r->s[0], "room");
  EXPECT_EQ(r->n, (std::vector<uint32_t>{501, 0}));
  EXPECT_GE(r->at_ms - t0, settings().query_timeout_ms - 20);
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelQueryUserNumResult room 501 0"));

  // Waiting for this line proves that the late answer did arrive. Without it, the final count of
  // one could just mean that nothing had come yet.
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] no cb query, ignore it"); }));
  EXPECT_TRUE(log.contains("[if msg] recv PGetChannelUserNumRes : channelID=" +
                           std::to_string(gid("room")) + " num=0"));
  settle();
  EXPECT_EQ(a.cb.count("onChannelQueryUserNumResult"), 1u);
}

TEST_F(ChannelTest, TheQueryTimeOutDefaultsToFiveSeconds) {
  zelto::Settings s = settings();
  // The tests otherwise run with a shorter time-out. This one puts the default back to check that
  // the real five seconds are what the engine waits.
  s.query_timeout_ms = zelto::Settings::defaults().query_timeout_ms;
  ASSERT_EQ(s.query_timeout_ms, 5000u);
  Client& a = login("alice", s);
  features->set_answer_counts(false);
  const auto t0 = mynet::now_ms();
  a->channels().user_channel_query_num("room", "slow");
  // Stops 200 ms short of the five seconds to show that the query is not ended early; the wait
  // after it then allows up to 2000 ms for the time-out.
  run_for(4800);
  EXPECT_EQ(a.cb.count("onChannelQueryUserNumResult"), 0u);
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }, 2000));
  // libuv measures from the start of the loop iteration, a few ms before t0 at most.
  EXPECT_GE(a.cb.last("onChannelQueryUserNumResult")->at_ms - t0, 4980u);
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->n[0], 501u);
}

TEST_F(ChannelTest, WithNoSessionAJoinAndAQueryFailAtOnceAndALeaveIsAtOnce) {
  Client& c = world.add_client();  // never logged in
  c->channels().user_channel_join("room");
  c->channels().user_channel_leave("room");
  c->channels().user_channel_query_num("room", "q");
  // Compared right after the calls, with no wait, so all three outcomes are raised inside the
  // calls. The join and the query fail with 901, while a leave is reported with 602 as it would be
  // during a session.
  EXPECT_EQ(c.cb.trace(),
            "onChannelJoinFailed(\"room\",901) onChannelLeaved(\"room\",602) "
            "onChannelQueryUserNumResult(\"room\",901,0)");
  EXPECT_TRUE(log.contains("[if err] join of \"room\" refused: no session"));
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelJoinFailed room 901"));
  EXPECT_TRUE(log.contains("[if err] query of \"room\" refused: no session"));
  EXPECT_EQ(c->channels().pending_joinsForTest(), 0u);
  EXPECT_EQ(c->channels().pending_queriesForTest(), 0u);

  // Nothing carries over into the next session: no late failure after it logs in.
  ASSERT_TRUE(world.login(c, kVid, "carl"));
  // Waits for longer than the join time-out, so a timer wrongly started by the refused join would
  // have fired by now.
  settle(settings().join_timeout_ms + 200);
  EXPECT_EQ(c.cb.count("onChannelJoinFailed"), 1u) << c.cb.trace();
  EXPECT_EQ(world.link.count(sdk::PUserJoinMediaGroup::uri), 0u);

  // After the session ended, the same.
  c->user_logout();
  // Removes the callbacks of the first refusal and of the logout, so the trace below holds nothing
  // but the new refusal.
  c.cb.clear();
  c->channels().user_channel_join("room");
  EXPECT_EQ(c.cb.trace(), "onChannelJoinFailed(\"room\",901)");
}

TEST_F(ChannelTest, AJoinAskedDuringTheLoginGoesOutOnceItSucceeds) {
  Client& c = world.add_client();
  c->user_login(kVid, "cara", "tok", 0, "dev");
  // user_login has returned but the server has not answered yet. The join is kept and sent after
  // the login succeeds, instead of failing with 901 as it would with no login begun.
  c->channels().user_channel_join("early");
  EXPECT_TRUE(log.contains("[if ---] join of \"early\" waits for the login"));
  ASSERT_TRUE(wait([&] { return c.cb.count("onChannelJoined") == 1; })) << c.cb.trace();
  // Position 0 means that the trace starts with this text: onLoginSuccess comes first and
  // onChannelJoined directly after it.
  EXPECT_EQ(c.cb.trace().find("onLoginSuccess(" + std::to_string(uid_of("cara")) +
                              ",0) onChannelJoined(\"early\")"),
            0u);
  EXPECT_TRUE(features->is_member(gid("early"), conn_of("cara")));
}

TEST_F(ChannelTest, WithoutALinkAJoinAndAQueryTimeOutAndALeaveIsAtOnce) {
  Client& a = login("alice");
  world.stop_link();  // logged in, and every reconnection fails
  // Makes the three calls from inside the first reconnection attempt, when the session exists but
  // has no link. Later attempts are filtered out by their number, so the calls are made once.
  a.cb.on_event = [&](const CbEvent& ev) {
    if (ev.name != "onReconnecting" || ev.n[0] != 1) return;
    a->channels().user_channel_join("room");
    a->channels().user_channel_leave("room");
    a->channels().user_channel_query_num("room", "q");
  };
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelLeaved") == 1; }));
  EXPECT_EQ(a.cb.last("onChannelLeaved")->n[0], 602u);
  // The handler refers to variables of this test body by reference, so it is removed before the
  // body ends.
  a.cb.on_event = nullptr;
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }, 8000))
      << a.cb.trace();
  EXPECT_NE(a.cb.trace().find("onChannelQueryUserNumResult(\"room\",501,0)"), std::string::npos);
  // The leave ended the join that was asked just before it, so no success is reported for it.
  EXPECT_EQ(a.cb.count("onChannelJoined"), 0u);
  EXPECT_TRUE(log.contains("[ conn ] send when no connection."));
}

TEST(LinkServerHelp, DescribesEveryFeatureService) {
  const std::string help = zelto_linkserver::channel_features_help();
  // Several names are the beginning of others. The first has a space at its end, because without
  // it the entry for PUserJoinMediaGroupRes would satisfy the search as well.
  for (const char* what :
       {"PUserJoinMediaGroup ", "PUserJoinMediaGroupRes", "PUserJoinGroupNotify2",
        "GetChannelUserListRes", "PUserLeaveMediaGroup", "PUserLeaveGroupNotify2", "closed connection",
        "PChanMessageRes", "PP2PMessage2", "to_uid", "to_account", "severType 131",
        "PGetChannelUserNum", "PGetChannelUserNumRes", "PUserAppRouteMsgRes", "401"})
    EXPECT_NE(help.find(what), std::string::npos) << what;
}

TEST_F(ChannelTest, ChannelStepsAreReported) {
  Client& a = login("alice");
  ASSERT_TRUE(join(a, "room"));
  a->channels().user_channel_query_num("room", "q");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }));
  a->channels().user_channel_leave("room");
  // The steps of one join, one query and one leave. This list is used to check that each name
  // turns up; the order of arrival is not compared.
  const std::vector<std::string> names = {"u_c_join",   "m_send_cleave", "m_send_cjoin",
                                          "m_recv_cjoin_res", "e_c_joined", "m_recv_cujoin",
                                          "e_c_u_joined", "m_recv_culist", "e_c_u_list",
                                          "u_c_query",  "m_send_cq",     "m_recv_cqres",
                                          "e_c_query_r", "u_c_leave",    "e_c_leave"};
  auto has = [&](const std::string& n) {
    for (const auto& ev : world.report.events())
      if (ev.text("_n") == n) return true;
    return false;
  };
  // Reports travel to their own server and can arrive after the callbacks, so the test keeps
  // looking until each name has been seen at least once before it reads their fields.
  ASSERT_TRUE(wait([&] {
    for (const auto& n : names)
      if (!has(n)) return false;
    return true;
  }));
  for (const auto& ev : world.report.events()) {
    const std::string n = ev.text("_n");
    if (n == "u_c_join") {
      EXPECT_EQ(ev.text("cName"), "room");
      EXPECT_EQ(ev.number("cID"), gid("room"));
    } else if (n == "m_send_cjoin") {
      EXPECT_EQ(ev.number("gid"), gid("room"));
      EXPECT_EQ(ev.text("ip"), "127.0.0.1");
      EXPECT_EQ(ev.number("port"), world.link.port());
    } else if (n == "m_recv_cjoin_res") {
      EXPECT_EQ(ev.number("res"), 200u);
      EXPECT_EQ(ev.number("res2"), 0u);
    } else if (n == "e_c_query_r") {
      EXPECT_EQ(ev.text("msgid"), "q");
      // The room has one member, alice herself, so the reported count is 1.
      EXPECT_EQ(ev.number("n"), 1u);
      EXPECT_EQ(ev.number("ecode"), 0u);
    } else if (n == "e_c_leave") {
      EXPECT_EQ(ev.number("ecode"), 602u);
    } else if (n == "m_recv_cujoin") {
      EXPECT_EQ(ev.text("peer"), "alice");
      EXPECT_EQ(ev.number("peeruid"), uid_of("alice"));
    }
  }
}

// ---- joins that lose their request or answer, and sessions that end ----

TEST_F(ChannelTest, AJoinWhoseAnswerIsLostWithTheLinkIsSentAgainAfterTheRelogin) {
  zelto::Settings s = settings();
  s.join_timeout_ms = 4000;  // the reconnection must not race the time-out
  Client& a = login("alice", s);
  features->set_answer_joins(false);
  a->channels().user_channel_join("room");
  ASSERT_TRUE(wait([&] { return features->joins() == 1; }));
  // Answers are turned on again before the link is cut, so the first request stays unanswered for
  // good while the one sent after the relogin gets its answer.
  features->set_answer_joins(true);
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoined") == 1; })) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelJoined")->s[0], "room");
  EXPECT_EQ(a.cb.count("onReconnected"), 1u);
  auto joins = sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri);
  // One join on the new link: the lost one is sent again a single time, and as alice was not yet a
  // member no rejoin goes with it.
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].p.gid, gid("room"));
  EXPECT_TRUE(features->is_member(gid("room"), conn_of("alice")));
  EXPECT_TRUE(log.contains("[if ---] join channel again \"room\" " + std::to_string(gid("room"))));

  // Now a member: the next cut rejoins it silently.
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); }));
  settle();
  // The second cut adds no callback. Once answered, the repeated join counts as an ordinary
  // membership and is rejoined silently.
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u);
  EXPECT_EQ(a.cb.count("onChannelJoinFailed"), 0u);
}

TEST_F(ChannelTest, AJoinAskedWhileTheLinkIsDownIsSentAfterTheRelogin) {
  zelto::Settings s = settings();
  s.join_timeout_ms = 4000;
  Client& a = login("alice", s);
  // Asked from inside onReconnecting: the old link is gone, the new one not up.
  a.cb.on_event = [&](const CbEvent& ev) {
    if (ev.name == "onReconnecting") a->channels().user_channel_join("room");
  };
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoined") == 1; })) << a.cb.trace();
  a.cb.on_event = nullptr;
  // onReconnected is raised first and the join's result directly after it, so the application
  // knows that the link is back before it hears of the channel.
  EXPECT_NE(a.cb.trace().find("onReconnected(0) onChannelJoined(\"room\")"), std::string::npos)
      << a.cb.trace();
  EXPECT_TRUE(features->is_member(gid("room"), conn_of("alice")));
}

TEST_F(ChannelTest, AJoinLeftUnansweredFailsWith301AndIsUndone) {
  Client& a = login("alice");
  features->set_answer_joins(false);
  const auto t0 = mynet::now_ms();
  a->channels().user_channel_join("room");
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoinFailed") == 1; }));
  const CbEvent* failed = a.cb.last("onChannelJoinFailed");
  EXPECT_EQ(failed->s[0], "room");
  EXPECT_EQ(failed->n[0], 301u);
  // The timer is measured from the start of the loop iteration, which can lie a little before t0;
  // the 20 ms allow for that.
  EXPECT_GE(failed->at_ms - t0, settings().join_timeout_ms - 20);
  EXPECT_TRUE(log.contains("[if evt] CB : onChannelJoinFailed room 301"));
  // The server took the join without answering: the library leaves again.
  ASSERT_TRUE(wait([&] { return !features->is_member(gid("room"), conn_of("alice")); }));
  // One leave went out in front of the join and the other after the time-out, to take back a join
  // that the server had accepted without answering.
  EXPECT_EQ(sent<sdk::PUserLeaveMediaGroup>(sdk::PUserLeaveMediaGroup::uri).size(), 2u);

  // A failed join is not rejoined, and a late answer raises nothing.
  features->set_answer_joins(true);
  sdk::PUserJoinMediaGroupRes late;
  late.gid = gid("room");
  deliver("alice", sdk::PUserJoinMediaGroupRes::uri, late);
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] join answer after its time-out or leave, ignored"); }));
  world.link.clear_received();
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  settle();
  EXPECT_EQ(sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri).size(), 0u);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 0u);
  a->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onLogout") == 1; }));
  // The join failed and was not reported as joined, so the logout has no channel to report as
  // left.
  EXPECT_EQ(a.cb.count("onChannelLeaved"), 0u);
}

// Found by chaos seed 2: a second join while the first was unanswered left
// the first without any callback.
TEST_F(ChannelTest, AJoinOvertakenByAnotherStillEndsWithItsOwnTimeOut) {
  Client& c = login("cara");
  // Removes the callbacks of the login, so that the trace compared below is made up of the two
  // failures alone.
  c.cb.clear();
  features->set_answer_joins(false);
  c->channels().user_channel_join("one");
  c->channels().user_channel_join("two");
  ASSERT_TRUE(wait([&] { return c.cb.count("onChannelJoinFailed") == 2; })) << c.cb.trace();
  // The second join does not replace the first. Both have their own timer and end with 301, in the
  // order in which they were asked.
  EXPECT_EQ(c.cb.trace(), "onChannelJoinFailed(\"one\",301) onChannelJoinFailed(\"two\",301)");
}

TEST_F(ChannelTest, AnAnsweredJoinIsNotUndoneByTheTimeOutOfAnEarlierUnansweredOne) {
  Client& a = login("alice");
  features->set_answer_joins(false);
  a->channels().user_channel_join("lost");
  // The server must have taken "lost" while it was still silent; if answers were turned on
  // earlier, that join could be answered too.
  ASSERT_TRUE(wait([&] { return features->joins() == 1; }));
  features->set_answer_joins(true);
  ASSERT_TRUE(join(a, "room")) << a.cb.trace();
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelJoinFailed") == 1; })) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->s[0], "lost");
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->n[0], 301u);
  settle();
  // The overtaken join is undone on the server; the answered one stays.
  EXPECT_FALSE(features->is_member(gid("lost"), conn_of("alice")));
  EXPECT_TRUE(features->is_member(gid("room"), conn_of("alice")));
  // The one success is for "room". The failure of "lost" sent a leave for its own gid, and the
  // answered channel was not touched.
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u);
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return log.contains("[if evt] rejoined"); })) << a.cb.trace();
}

TEST_F(ChannelTest, ALoginDuringASessionLeavesNothingOfItsChannelToTheNextSession) {
  zelto::Settings s = settings();
  s.query_timeout_ms = 3000;  // the old query must still wait while the next session starts
  Client& a = login("alice", s);
  ASSERT_TRUE(join(a, "room"));
  // Keeps the query open across the change of session, which is needed for both later checks: the
  // answer that must not match and the time-out that must still come.
  features->set_answer_counts(false);
  a->channels().user_channel_query_num("room", "q-old");
  a.cb.clear();
  // Ends the session as a logout would, then logs in again.
  a->user_login(kVid, "alice", "tok", 0, "dev-1");
  // Checked before any waiting: logging in again closes the running session inside the call, with
  // the same codes as a logout by the user, 603 for the channel and 101 for the session.
  EXPECT_EQ(a.cb.trace(), "onChannelLeaved(\"room\",603) onLogout(101)");
  ASSERT_TRUE(wait([&] { return a.cb.count("onLoginSuccess") == 1; })) << a.cb.trace();
  // Three events since the clear: the channel left, the logout and the new login. The old query
  // has not ended yet.
  EXPECT_EQ(a.cb.events().size(), 3u);

  // An answer to the old session's query does not match in the new one.
  sess::PGetChannelUserNumRes res;
  // The same id as the old query. The result is still ignored, because the new session does not
  // match answers with queries of the one before.
  res.messageID = "q-old";
  res.num = 5;
  deliver("alice", sess::PGetChannelUserNumRes::uri, res);
  ASSERT_TRUE(wait([&] { return log.contains("[if ---] no cb query, ignore it"); }));

  world.link.clear_received();
  // Cutting the link in the new session would bring out a membership carried over from the old
  // one, as it would be rejoined now.
  world.link.close_connection(conn_of("alice"));
  ASSERT_TRUE(wait([&] { return a.cb.count("onReconnected") == 1; }));
  settle();
  EXPECT_EQ(sent<sdk::PUserJoinMediaGroup>(sdk::PUserJoinMediaGroup::uri).size(), 0u);
  EXPECT_FALSE(log.contains("rejoin channel"));
  a->user_logout();
  ASSERT_TRUE(wait([&] { return a.cb.count("onLogout") == 2; }));
  // The one leave dates from the end of the first session; the second session joined nothing and
  // reports nothing.
  EXPECT_EQ(a.cb.count("onChannelLeaved"), 1u) << a.cb.trace();
  // The old query still ends, with its time-out.
  ASSERT_TRUE(wait([&] { return a.cb.count("onChannelQueryUserNumResult") == 1; }, 5000));
  EXPECT_EQ(a.cb.last("onChannelQueryUserNumResult")->n, (std::vector<uint32_t>{501, 0}));
}

}  // namespace
}  // namespace zelto_test
