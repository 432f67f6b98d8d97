// The invitation state machine on its own, against the fake context: no loop,
// no sockets. Time-outs and account lookups wait in the fake until the test
// fires them, so every ordering can be set up exactly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/zelto_settings.h"
#include "log/zelto_log.h"
#include "protocol/session_packets.h"
#include "session/feature_context.h"
#include "session/invitations.h"
#include "session/uid_cache.h"
#include "testsupport/fake_feature_context.h"

namespace zelto_test {
namespace {

using zelto::session::Invitations;
namespace sess = zeltosessionsdk::protocol::zelto_session;
using Info = Invitations::InviteInfo;

// Fills the fields that the invitation packets share, addressed to the fake's own account. A
// non-empty source_for_bye replaces peer as the source account.
template <typename Packet>
Packet from_peer(const std::string& peer, uint32_t peer_uid, const std::string& channel,
                 uint32_t seq, const std::string& source_for_bye = "") {
  Packet p;
  p.source_uid = peer_uid;
  p.source_cell = source_for_bye.empty() ? peer : source_for_bye;
  p.dest_uid = 9;
  p.dest_cell = "me";
  p.channelName = channel;
  p.seq = seq;
  return p;
}

class InvitationMachine : public ::testing::Test {
 protected:
  // Logging is switched off for the whole suite and back on afterwards, since the setting is
  // global and would otherwise carry over to other suites in the same process.
  static void SetUpTestSuite() { zelto_log::set_nolog(true); }
  static void TearDownTestSuite() { zelto_log::set_nolog(false); }

  uint32_t state(const std::string& channel, const std::string& peer) {
    const Info* info = inv.find_invite_infoForTest(channel, peer);
    return info ? info->state : 99;
  }
  void ack(const std::string& peer, uint32_t uid, const std::string& channel, uint32_t seq) {
    auto p = from_peer<sess::PInviteUserAck>(peer, uid, channel, seq);
    inv.on_PInviteUserAck(sess::PInviteUserAck::uri, 200, p);
  }
  void invite_from(const std::string& peer, uint32_t uid, const std::string& channel,
                   uint32_t seq) {
    auto p = from_peer<sess::PInviteUser2>(peer, uid, channel, seq);
    inv.on_PInviteUser2(sess::PInviteUser2::uri, 200, p);
  }

  FakeFeatureContext ctx;
  Invitations inv{ctx};
};

TEST_F(InvitationMachine, OutgoingCallRunsSentAckedAcceptedEnd) {
  inv.user_invite_user("room", "bob", 5);
  EXPECT_EQ(state("room", "bob"), Info::sent);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUser2 room bob 5 data=app"}));
  ASSERT_EQ(ctx.timers.size(), 1u);
  EXPECT_EQ(ctx.timers[0].ms, ctx.settings().invite_timeout_ms);

  // The peer's ack carries its own uid: the record and the cache take it.
  ack("bob", 6, "room", 100);
  EXPECT_EQ(state("room", "bob"), Info::acked);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"onInviteReceivedByPeer(\"room\",\"bob\",6)"}));
  ASSERT_NE(ctx.uids().find("appbob"), nullptr);
  EXPECT_EQ(*ctx.uids().find("appbob"), 6u);

  auto accept = from_peer<sess::PAcceptInvite>("bob", 6, "room", 101);
  inv.on_PAcceptInvite(sess::PAcceptInvite::uri, 200, accept);
  EXPECT_EQ(state("room", "bob"), Info::accepted);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"onInviteAcceptedByPeer(\"room\",\"bob\",6)"}));

  // The time-out of an answered invitation does nothing.
  ctx.fire(0);
  EXPECT_TRUE(ctx.take().empty());

  inv.user_invite_end("room", "bob", 6);
  EXPECT_EQ(state("room", "bob"), Info::end);
  EXPECT_EQ(ctx.take(),
            (std::vector<std::string>{"send PByeInvite room bob 6", "onInviteEnd(\"room\",\"bob\",6)"}));
  // Ending twice is refused by the record's state.
  inv.user_invite_end("room", "bob", 6);
  EXPECT_TRUE(ctx.take().empty());
}

// Packets that do not fit the record's state change nothing.
TEST_F(InvitationMachine, AnswersOutOfTurnAreIgnored) {
  inv.user_invite_user("room", "bob", 5);
  ctx.take();
  auto accept = from_peer<sess::PAcceptInvite>("bob", 5, "room", 1);
  inv.on_PAcceptInvite(sess::PAcceptInvite::uri, 200, accept);  // overtook its ack
  auto reject = from_peer<sess::PRejectInvite>("bob", 5, "room", 2);
  inv.on_PRejectInvite(sess::PRejectInvite::uri, 200, reject);
  ack("carol", 7, "room", 3);  // no invitation to carol
  EXPECT_EQ(state("room", "bob"), Info::sent);
  EXPECT_EQ(state("room", "carol"), 99u);
  EXPECT_TRUE(ctx.take().empty());

  // The same packet again from the same sender inside the window is a repeat.
  ack("bob", 5, "room", 4);
  ASSERT_EQ(state("room", "bob"), Info::acked);
  ctx.take();
  auto refuse = from_peer<sess::PRejectInvite>("bob", 5, "room", 4);
  inv.on_PRejectInvite(sess::PRejectInvite::uri, 200, refuse);
  EXPECT_EQ(state("room", "bob"), Info::acked);
  EXPECT_TRUE(ctx.take().empty());
  refuse.seq = 5;
  inv.on_PRejectInvite(sess::PRejectInvite::uri, 200, refuse);
  EXPECT_EQ(state("room", "bob"), Info::rejected);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"onInviteRefusedByPeer(\"room\",\"bob\",5)"}));
}

// Where a record ends when its peer says bye or fails it.
TEST_F(InvitationMachine, ByeAndFailureEndTheRecordByItsState) {
  struct Case {
    const char* name;
    bool incoming;   // the peer invited us (received) instead of us the peer (sent)
    bool acked;      // the peer acknowledged our invitation first
    bool bye;        // PByeInvite, else PFailedInvite
    uint32_t state;  // afterwards
    const char* callback;
  };
  const Case cases[] = {
      {"bye while sent", false, false, true, Info::failed, "onInviteFailed(\"room\",\"bob\",5,700)"},
      {"bye while acked", false, true, true, Info::end, "onInviteEndByPeer(\"room\",\"bob\",5)"},
      {"bye while received", true, false, true, Info::end, "onInviteEndByPeer(\"room\",\"bob\",5)"},
      {"failed while sent", false, false, false, Info::failed, "onInviteFailed(\"room\",\"bob\",5,700)"},
      {"failed while acked", false, true, false, Info::failed, "onInviteFailed(\"room\",\"bob\",5,700)"},
      {"failed while received", true, false, false, Info::received, nullptr},
  };
  uint32_t seq = 1;
  for (const Case& k : cases) {
    FakeFeatureContext c;
    Invitations machine(c);
    if (k.incoming) {
      auto p = from_peer<sess::PInviteUser2>("bob", 5, "room", seq++);
      machine.on_PInviteUser2(sess::PInviteUser2::uri, 200, p);
    } else {
      machine.user_invite_user("room", "bob", 5);
      if (k.acked) {
        auto p = from_peer<sess::PInviteUserAck>("bob", 5, "room", seq++);
        machine.on_PInviteUserAck(sess::PInviteUserAck::uri, 200, p);
      }
    }
    c.take();
    if (k.bye) {
      auto p = from_peer<sess::PByeInvite>("bob", 5, "room", seq++);
      machine.on_PByeInvite(sess::PByeInvite::uri, 200, p);
    } else {
      auto p = from_peer<sess::PFailedInvite>("bob", 5, "room", seq++);
      machine.on_PFailedInvite(sess::PFailedInvite::uri, 200, p);
    }
    const Info* info = machine.find_invite_infoForTest("room", "bob");
    ASSERT_NE(info, nullptr) << k.name;
    EXPECT_EQ(info->state, k.state) << k.name;
    const std::vector<std::string> expected =
        k.callback ? std::vector<std::string>{k.callback} : std::vector<std::string>{};
    EXPECT_EQ(c.take(), expected) << k.name;
  }
}

TEST_F(InvitationMachine, UnansweredInvitationTimesOutWithByeAndFailure) {
  inv.user_invite_user("room", "bob", 5);
  ctx.take();
  ctx.fire(0);
  EXPECT_EQ(state("room", "bob"), Info::failed);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PByeInvite room bob 5",
                                                  "onInviteFailed(\"room\",\"bob\",5,704)"}));

  // A phone invitation without uid waits longer, under the phone uid.
  inv.user_invite_phone("room", "5551234", 0);
  ASSERT_EQ(ctx.timers.size(), 2u);
  EXPECT_EQ(ctx.timers[1].ms, ctx.settings().invite_phone_timeout_ms);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUser2 room 5551234 1 data=app"}));
}

// Without a uid the peer is looked up first; the lookup belongs to its record.
TEST_F(InvitationMachine, LookupChainsBelongToTheirRecord) {
  inv.user_invite_user("room", "bob", 0);
  EXPECT_EQ(state("room", "bob"), Info::check);
  ASSERT_EQ(ctx.lookups.size(), 1u);
  EXPECT_EQ(ctx.lookups[0].account, "bob");
  EXPECT_TRUE(ctx.take().empty());

  // A failed lookup is retried while the record still waits for it.
  ctx.answer(0, false, 0);
  ASSERT_EQ(ctx.lookups.size(), 2u);
  ctx.answer(1, true, 42);
  EXPECT_EQ(state("room", "bob"), Info::sent);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUser2 room bob 42 data=app"}));
  EXPECT_EQ(*ctx.uids().find("appbob"), 42u);

  // A new invitation to the same peer ends the calling one and starts its own
  // chain; the old record's time-out then leaves the new record alone.
  inv.user_invite_user("room", "bob", 0);
  EXPECT_EQ(ctx.take(),
            (std::vector<std::string>{"send PByeInvite room bob 42", "onInviteEnd(\"room\",\"bob\",42)",
                                      "send PInviteUser2 room bob 42 data=app"}));
  ctx.fire(0);
  EXPECT_EQ(state("room", "bob"), Info::sent);
  EXPECT_TRUE(ctx.take().empty());

  // A uid cached as 0 is still being learnt: no lookup, the time-out decides.
  ctx.uids().put("appcarol", 0);
  inv.user_invite_user("room", "carol", 0);
  EXPECT_EQ(ctx.lookups.size(), 2u);
  EXPECT_EQ(state("room", "carol"), Info::check);
  ctx.fire(ctx.timers.size() - 1);
  EXPECT_EQ(state("room", "carol"), Info::failed);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PByeInvite room carol 0",
                                                  "onInviteFailed(\"room\",\"carol\",0,704)"}));
}

TEST_F(InvitationMachine, IncomingInvitationIsAckedAndAnsweredByTheUser) {
  invite_from("bob", 5, "room", 1);
  EXPECT_EQ(state("room", "bob"), Info::received);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUserAck room bob 5",
                                                  "onInviteReceived(\"room\",\"bob\",5)"}));
  EXPECT_EQ(*ctx.uids().find("appbob"), 5u);
  EXPECT_NE(ctx.uids().peer_keys().find("appbob"), nullptr);

  // Accepting names the uid the caller gives, not the record's.
  inv.user_invite_accept("room", "bob", 77);
  EXPECT_EQ(state("room", "bob"), Info::accepted);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PAcceptInvite room bob 77"}));
  // Only a received invitation can be answered.
  inv.user_invite_refuse("room", "bob", 5);
  EXPECT_EQ(state("room", "bob"), Info::accepted);
  EXPECT_TRUE(ctx.take().empty());

  invite_from("carol", 6, "room", 1);
  ctx.take();
  inv.user_invite_refuse("room", "carol", 6);
  EXPECT_EQ(state("room", "carol"), Info::rejected);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PRejectInvite room carol 6"}));
}

// Both sides invite each other: ours stands, theirs is refused; an invitation
// from a peer whose own earlier one still calls replaces it.
TEST_F(InvitationMachine, CrossedInvitationsKeepOurs) {
  inv.user_invite_user("room", "bob", 5);
  ctx.take();
  invite_from("bob", 5, "room", 1);
  EXPECT_EQ(state("room", "bob"), Info::sent);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUserAck room bob 5",
                                                  "send PRejectInvite room bob 5"}));

  invite_from("carol", 6, "room", 1);
  ctx.take();
  invite_from("carol", 6, "room", 2);
  EXPECT_EQ(state("room", "carol"), Info::received);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"send PInviteUserAck room carol 6",
                                                  "onInviteEndByPeer(\"room\",\"carol\",6)",
                                                  "onInviteReceived(\"room\",\"carol\",6)"}));
}

TEST_F(InvitationMachine, InvitingOneselfFailsAtOnceWithoutRecord) {
  inv.user_invite_user("room", "me", 9);
  EXPECT_EQ(state("room", "me"), 99u);
  EXPECT_EQ(ctx.take(), (std::vector<std::string>{"onInviteFailed(\"room\",\"me\",9,700)"}));
  EXPECT_TRUE(ctx.timers.empty());
}

}  // namespace
}  // namespace zelto_test
