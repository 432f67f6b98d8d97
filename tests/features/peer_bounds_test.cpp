// What peers can make an engine remember is bounded: invitation records, the
// repeat-test entries of invitation senders and the uids learnt from peers.
// The frames go straight into on_recv_data of an engine without a link.
#include <gtest/gtest.h>

#include <string>

#include "feature_world.h"

using zelto::session::Invitations;
using zelto::session::UidCache;

namespace zelto_test {
namespace {

using Info = Invitations::InviteInfo;

class PeerBoundsTest : public FeatureTest {
 protected:
  PeerBoundsTest() : me(world.add_client(roomy())) { me->force_loginedForTest(kVid, "me", 9); }

  // A repeat window long enough for the whole test.
  zelto::Settings roomy() const {
    zelto::Settings s = settings();
    s.invite_dup_window_ms = 600000;
    return s;
  }

  template <typename Packet>
  void from(uint32_t uid, const std::string& account, const std::string& channel, uint32_t seq) {
    const auto p = invite_packet<Packet>(uid, account, channel, seq, "me", 9);
    me->on_recv_data(zeltosessionsdk::buildFrame(Packet::uri, p));
  }

  void im_from(uint32_t uid, const std::string& account, const std::string& id) {
    const auto m = im_packet(uid, account, id, "hi", "me", 9);
    me->on_recv_data(zeltosessionsdk::buildFrame(sess::PIMMessage::uri, m));
  }

  Client& me;
};

TEST_F(PeerBoundsTest, OpenIncomingInvitationsStopAtTheLimitAndLaterOnesAreRefused) {
  const size_t limit = Invitations::kMaxInvites;
  ASSERT_EQ(limit, 4096u);
  for (uint32_t i = 0; i < limit; ++i)
    from<sess::PInviteUser2>(1000 + i, "p", "ch" + std::to_string(i), 1);
  EXPECT_EQ(me->invitations().record_countForTest(), limit);
  EXPECT_EQ(me.cb.count("onInviteReceived"), limit);

  from<sess::PInviteUser2>(900, "late", "room", 1);
  EXPECT_EQ(me->invitations().record_countForTest(), limit);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("room", "late"), nullptr);
  EXPECT_EQ(me.cb.count("onInviteReceived"), limit);
  EXPECT_TRUE(log.contains("[if err] too many invitations (4096), refuse room late 900"));
  // Acknowledged, then refused, as when both sides invite each other.
  EXPECT_LT(log_index("send PInviteUserAck over p2p message : channelName = \"room\""),
            log_index("send PRejectInvite over p2p message : channelName = \"room\""));
  EXPECT_EQ(me->uid_cacheForTest().entries().count(std::string(kVid) + "late"), 0u);

  // A record for a key already held is replaced, not added: it still gets in.
  from<sess::PInviteUser2>(1000, "p", "ch0", 2);
  EXPECT_EQ(me.cb.count("onInviteReceived"), limit + 1);
  EXPECT_EQ(me.cb.count("onInviteEndByPeer"), 1u);

  // Finished records make room, the oldest first: "ch1" and "ch2" end, the
  // newcomers take their places and the open ones stay.
  from<sess::PByeInvite>(1001, "p", "ch1", 7);
  from<sess::PByeInvite>(1002, "p", "ch2", 7);
  ASSERT_EQ(me.cb.count("onInviteEndByPeer"), 3u);
  from<sess::PInviteUser2>(901, "new", "room", 1);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("ch1", "p"), nullptr);
  ASSERT_NE(me->invitations().find_invite_infoForTest("ch2", "p"), nullptr);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("ch2", "p")->state, Info::end);
  ASSERT_NE(me->invitations().find_invite_infoForTest("room", "new"), nullptr);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("room", "new")->state, Info::received);
  EXPECT_EQ(me->invitations().record_countForTest(), limit);

  // The user's own invitations are never refused.
  me->invitations().user_invite_user("mine", "friend", 77);
  me->invitations().user_invite_user("mine2", "friend", 77);
  ASSERT_NE(me->invitations().find_invite_infoForTest("mine", "friend"), nullptr);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("mine", "friend")->state, Info::sent);
  EXPECT_EQ(me->invitations().find_invite_infoForTest("ch2", "p"),
            nullptr);  // the last finished one went first
  EXPECT_EQ(me->invitations().record_countForTest(), limit + 1);
}

TEST_F(PeerBoundsTest, LongInvitationNamesAreBoundedByTheirBytes) {
  // 3 x (channel + peer) bytes per record: 390000 here, so 43 fit in 16 MiB.
  const std::string channel(65000, 'c');
  const std::string peer(65000, 'p');
  const size_t fit = Invitations::kMaxInviteBytes / (3 * (channel.size() + peer.size()));
  ASSERT_EQ(fit, 43u);
  for (uint32_t i = 0; i < fit + 5; ++i) {
    std::string ch = channel;
    ch.replace(0, std::to_string(i).size(), std::to_string(i));
    from<sess::PInviteUser2>(2000 + i, peer, ch, 1);
  }
  EXPECT_EQ(me->invitations().record_countForTest(), fit);
  EXPECT_EQ(me.cb.count("onInviteReceived"), fit);
  EXPECT_EQ(log.count("[if err] too many invitations (43), refuse"), 5u);
  EXPECT_EQ(me->invitations().held_bytesForTest(), fit * 3 * (channel.size() + peer.size()));
  EXPECT_LE(me->invitations().held_bytesForTest(), Invitations::kMaxInviteBytes);

  // A first login empties the table and its count.
  me->invitations().clear_invites();
  EXPECT_EQ(me->invitations().held_bytesForTest(), 0u);
  from<sess::PInviteUser2>(3000, "x", "y", 1);
  EXPECT_EQ(me->invitations().held_bytesForTest(), 6u);
}

TEST_F(PeerBoundsTest, RepeatEntriesOfTheLeastRecentSendersAreForgotten) {
  const uint32_t limit = static_cast<uint32_t>(Invitations::kMaxInviteSenders);
  ASSERT_EQ(limit, 65536u);
  // Acknowledgements for no invitation: each only leaves its sender's entry.
  for (uint32_t uid = 1; uid <= limit + 10; ++uid) from<sess::PInviteUserAck>(uid, "p", "c", 5);
  EXPECT_EQ(me->invitations().senders_seenForTest().size(), limit);
  ASSERT_EQ(me->invitations().senders_seenForTest().find(10), nullptr);
  ASSERT_NE(me->invitations().senders_seenForTest().find(11), nullptr);

  // A forgotten sender's repeat counts as new; a remembered one's is dropped.
  log.clear();
  from<sess::PInviteUserAck>(10, "p", "c", 5);
  EXPECT_FALSE(log.contains("is_dup_invite_seq uid=10 "));
  from<sess::PInviteUserAck>(limit + 10, "p", "c", 5);
  EXPECT_TRUE(log.contains("is_dup_invite_seq uid=" + std::to_string(limit + 10) + " seq=5"));
  // Refreshing a sender makes it the youngest: 12 survives the next newcomers, 13 does not.
  from<sess::PInviteUserAck>(12, "p", "c", 6);
  from<sess::PInviteUserAck>(limit + 11, "p", "c", 5);
  from<sess::PInviteUserAck>(limit + 12, "p", "c", 5);
  from<sess::PInviteUserAck>(limit + 13, "p", "c", 5);
  EXPECT_NE(me->invitations().senders_seenForTest().find(12), nullptr);
  EXPECT_EQ(me->invitations().senders_seenForTest().find(13), nullptr);
  EXPECT_EQ(me->invitations().senders_seenForTest().size(), limit);
}

TEST_F(PeerBoundsTest, UidsLearntFromPeersAreBoundedAndTheOldestGoFirst) {
  const auto& cache = me->uid_cacheForTest().entries();
  const std::string vid = kVid;
  const uint32_t limit = static_cast<uint32_t>(UidCache::kMaxPeerUids);
  ASSERT_EQ(limit, 65536u);
  me->mutable_uid_cacheForTest().put(vid + "looked-up", 4242);  // as the account lookup leaves it
  for (uint32_t i = 0; i < limit + 3; ++i)
    im_from(100000 + i, "a" + std::to_string(i), "m" + std::to_string(i));
  EXPECT_EQ(me.cb.count("onMessageInstantReceive"), limit + 3);
  EXPECT_EQ(cache.size(), limit + 1);
  EXPECT_EQ(cache.count(vid + "a0"), 0u);
  EXPECT_EQ(cache.count(vid + "a2"), 0u);
  EXPECT_EQ(cache.at(vid + "a3"), 100003u);
  EXPECT_EQ(cache.at(vid + "a" + std::to_string(limit + 2)), 100000u + limit + 2);
  EXPECT_EQ(cache.at(vid + "looked-up"), 4242u);

  // Long account names count by their bytes: 60004-byte keys, 279 of them fit.
  const size_t fit = UidCache::kMaxPeerUidBytes / (vid.size() + 60000);
  ASSERT_EQ(fit, 279u);
  auto long_name = [](uint32_t i) {
    std::string name(60000, 'L');
    return name.replace(0, std::to_string(i).size(), std::to_string(i));
  };
  for (uint32_t i = 0; i < fit + 20; ++i) im_from(7, long_name(i), "long" + std::to_string(i));
  EXPECT_EQ(me->uid_cacheForTest().peer_keys().size(), fit);  // every short name went first
  EXPECT_EQ(me->uid_cacheForTest().peer_keys().bytes(), fit * (vid.size() + 60000));
  EXPECT_EQ(cache.size(), fit + 1);
  EXPECT_EQ(cache.count(vid + long_name(19)), 0u);
  EXPECT_EQ(cache.at(vid + long_name(20)), 7u);
  EXPECT_EQ(cache.at(vid + "looked-up"), 4242u);
}

TEST_F(PeerBoundsTest, AnInvitationTeachesItsSendersUidWithinTheSameBound) {
  from<sess::PInviteUser2>(321, "caller", "room", 1);
  EXPECT_EQ(me->uid_cacheForTest().entries().at(std::string(kVid) + "caller"), 321u);
  EXPECT_NE(me->uid_cacheForTest().peer_keys().find(std::string(kVid) + "caller"), nullptr);
}

}  // namespace
}  // namespace zelto_test
