// Faults the chaos runs found, each replayed in its smallest form through the
// fault proxy. The seed that found it is named with each.
#include <gtest/gtest.h>

#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "protocol/channel_gid.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace zelto_chaos {
namespace {

namespace sdk = zeltosessionsdk;
using zelto_test::run_for;
using zelto_test::run_until;

class ChaosRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    features = zelto_linkserver::register_channel_features(world.link);
    ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", world.link.port()), 0);
  }
  void TearDown() override { proxy.stop(); }
  zelto::Settings settings() const {
    zelto::Settings s = world.settings();
    s.linkd_port = proxy.port();
    s.linkd_alt_ports = {{proxy.port(), proxy.port()}};
    s.join_timeout_ms = 4000;  // no time-out in these cases
    return s;
  }

  zelto_test::World world;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  zelto_faultproxy::FaultProxy proxy;
};

// Seed 33: a join asked after the relogin went out on the new link, before
// its answer came back, was asked a second time by the relogin and raised
// onChannelJoined twice.
TEST_F(ChaosRegression, AJoinAskedOnTheNewLinkBeforeTheReloginAnswerIsAskedOnce) {
  zelto_test::Client& a = world.add_client(settings());
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  const auto old_conn = world.conn_of("amy");
  proxy.set_delay(100);  // answers reach the engine late
  world.link.close_connection(old_conn);
  ASSERT_TRUE(run_until([&] {
    const auto c = world.conn_of("amy");
    return c != old_conn && c != 0 && world.link.connection(c)->logged_in;
  }, 5000)) << a.cb.trace();
  ASSERT_EQ(a.cb.count("onReconnected"), 0u);
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000)) << a.cb.trace();
  run_for(400);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u) << a.cb.trace();
  EXPECT_EQ(a.cb.count("onReconnected"), 1u) << a.cb.trace();
  EXPECT_EQ(features->joins(), 1u);
}

// Seed 118: with an overtaken join lost with the old link, the relogin asked
// again for the channel named last although its join was already on the new
// link: two answers, two onChannelJoined for one join.
TEST_F(ChaosRegression, AnOvertakenLostJoinIsNotAskedAgainInTheNameOfTheLaterOne) {
  zelto::Settings s = settings();
  s.join_timeout_ms = 1500;  // past the reconnection; the lost join ends with it
  zelto_test::Client& a = world.add_client(s);
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  features->set_answer_joins(false);
  a->channels().user_channel_join("lost");
  ASSERT_TRUE(run_until([&] { return features->joins() == 1; }, 5000));
  features->set_answer_joins(true);
  const auto old_conn = world.conn_of("amy");
  proxy.set_delay(100);
  world.link.close_connection(old_conn);
  ASSERT_TRUE(run_until([&] {
    const auto c = world.conn_of("amy");
    return c != old_conn && c != 0 && world.link.connection(c)->logged_in;
  }, 5000)) << a.cb.trace();
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoinFailed") == 1; }, 8000))
      << a.cb.trace();
  run_for(300);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u) << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->s[0], "lost");
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->n[0], 301u);
  EXPECT_EQ(features->joins(), 2u);
  EXPECT_TRUE(features->is_member(zeltosessionsdk::channel_gid("app7", "room"), world.conn_of("amy")));
}

// Seed 80: a rejoin whose answer was lost with the link left its flag set, so
// the answer to the application's next join of that channel was taken for the
// rejoin and raised nothing.
TEST_F(ChaosRegression, AJoinAfterARejoinLostWithTheLinkIsAnswered) {
  zelto_test::Client& a = world.add_client(settings());
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000));
  features->set_answer_joins(false);
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return features->joins() == 2; }, 5000)) << a.cb.trace();  // the rejoin
  features->set_answer_joins(true);
  const auto old_conn = world.conn_of("amy");
  proxy.set_delay(100);
  world.link.close_connection(old_conn);
  ASSERT_TRUE(run_until([&] {
    const auto c = world.conn_of("amy");
    return c != old_conn && c != 0 && world.link.connection(c)->logged_in;
  }, 5000)) << a.cb.trace();
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 2; }, 5000)) << a.cb.trace();
  EXPECT_EQ(a.cb.count("onReconnected"), 2u);
}

// Seed 5015: a rejoin answered after the application had left raised
// onChannelJoined for a join nobody asked for, and the session then ended
// with onChannelLeaved(…, 603) for a channel it had left.
TEST_F(ChaosRegression, ARejoinAnsweredAfterALeaveIsIgnored) {
  zelto_test::Client& a = world.add_client(settings());
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000));
  proxy.set_delay(150);  // the rejoin's answer comes late
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return features->joins() == 2; }, 5000)) << a.cb.trace();
  ASSERT_EQ(a.cb.count("onReconnected"), 1u) << a.cb.trace();
  a->channels().user_channel_leave("room");
  run_for(400);
  a->user_logout();
  ASSERT_TRUE(run_until([&] { return a.cb.count("onLogout") == 1; }, 5000));
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u) << a.cb.trace();
  ASSERT_EQ(a.cb.count("onChannelLeaved"), 1u) << a.cb.trace();  // no 603: the channel was left
  EXPECT_EQ(a.cb.last("onChannelLeaved")->s[0], "room");
  EXPECT_EQ(a.cb.last("onChannelLeaved")->n[0], 602u);
}

// Seed 6453: the answer to a rejoin ended an overtaken join of another
// channel in its place, which then never got its callback.
TEST_F(ChaosRegression, ARejoinAnswerDoesNotEndAJoinOfAnotherChannel) {
  zelto::Settings s = settings();
  s.join_timeout_ms = 1500;
  zelto_test::Client& a = world.add_client(s);
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000));
  features->set_answer_joins(false);
  a->channels().user_channel_join("lost");
  ASSERT_TRUE(run_until([&] { return features->joins() == 2; }, 5000));
  a->channels().user_channel_join("room");  // the channel named last is "room" again
  ASSERT_TRUE(run_until([&] { return features->joins() == 3; }, 5000));
  features->set_answer_joins(true);
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 2; }, 5000)) << a.cb.trace();
  // A second cut before "lost" times out: "room" is rejoined silently, and
  // that answer must leave the join of "lost" waiting for its own end.
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return features->joins() == 5; }, 5000)) << a.cb.trace();
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoinFailed") == 1; }, 5000))
      << a.cb.trace();
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->s[0], "lost");
  EXPECT_EQ(a.cb.last("onChannelJoinFailed")->n[0], 301u);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 2u) << a.cb.trace();
  EXPECT_EQ(a.cb.count("onReconnected"), 2u) << a.cb.trace();
}

// Seed 1472: a join of the channel asked while its rejoin was on the way took
// the rejoin's answer, and its own answer was then dropped as the rejoin's.
TEST_F(ChaosRegression, AJoinAskedWhileTheRejoinIsOnTheWayGetsItsOwnAnswer) {
  zelto_test::Client& a = world.add_client(settings());
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000));
  proxy.set_delay(100);
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return a.cb.count("onReconnected") == 1; }, 5000)) << a.cb.trace();
  a->channels().user_channel_join("room");  // the rejoin's answer is still on its way
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 2; }, 5000)) << a.cb.trace();
  EXPECT_EQ(features->joins(), 3u);
}

// Seed 1788: a rejoin lost with its link was still waited for, so the
// refusal of the next join (asked while the new link was not logged in yet)
// was taken for the rejoin's; that join was then asked again and answered a
// second time.
TEST_F(ChaosRegression, TheAnswerOfAJoinIsNotTakenForARejoinLostWithAnEarlierLink) {
  zelto_test::Client& a = world.add_client(settings());
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoined") == 1; }, 5000));
  features->set_answer_joins(false);
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return features->joins() == 2; }, 5000)) << a.cb.trace();  // the rejoin
  features->set_answer_joins(true);
  world.link.set_login_mode(zelto_linkserver::LoginMode::kSilent);
  const size_t logins = world.link.count(zeltosessionsdk::PUserLogin::uri);
  world.link.close_connection(world.conn_of("amy"));
  ASSERT_TRUE(run_until([&] { return world.link.count(zeltosessionsdk::PUserLogin::uri) > logins; },
                        5000));
  a->channels().user_channel_join("room");  // refused: the new link is not logged in yet
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoinFailed") == 1; }, 5000))
      << a.cb.trace();
  world.link.set_login_mode(zelto_linkserver::LoginMode::kAccept);
  ASSERT_TRUE(run_until([&] { return a.cb.count("onReconnected") == 2; }, 5000)) << a.cb.trace();
  run_for(300);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u) << a.cb.trace();
  EXPECT_EQ(a.cb.count("onChannelJoinFailed"), 1u) << a.cb.trace();
}

// Seed 6834: a join timed out while a later join of the same channel was
// still waiting; when both answers came, the first ended the later join and
// the second was raised once more, three callbacks for two joins.
TEST_F(ChaosRegression, TheLateAnswerOfATimedOutJoinEndsNoOtherJoin) {
  zelto::Settings s = world.settings();
  s.join_timeout_ms = 500;
  zelto_test::Client& a = world.add_client(s);
  ASSERT_TRUE(world.login(a, "app7", "amy"));
  features->set_answer_joins(false);
  a->channels().user_channel_join("room");
  run_for(300);
  a->channels().user_channel_join("room");
  ASSERT_TRUE(run_until([&] { return a.cb.count("onChannelJoinFailed") == 1; }, 2000));
  ASSERT_EQ(a.cb.count("onChannelJoined"), 0u);
  // Both answers arrive while the second join still waits.
  zeltosessionsdk::PUserJoinMediaGroupRes answer;
  answer.gid = zeltosessionsdk::channel_gid("app7", "room");
  const auto conn = world.conn_of("amy");
  world.link.send_packet(conn, zeltosessionsdk::PUserJoinMediaGroupRes::uri, answer);
  world.link.send_packet(conn, zeltosessionsdk::PUserJoinMediaGroupRes::uri, answer);
  run_for(400);
  EXPECT_EQ(a.cb.count("onChannelJoined"), 1u) << a.cb.trace();
  EXPECT_EQ(a.cb.count("onChannelJoinFailed"), 1u) << a.cb.trace();
}

}  // namespace
}  // namespace zelto_chaos
