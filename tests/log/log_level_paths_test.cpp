// The log level on a live session: at off, sending and receiving write no
// line at all and still work; back at info the same exchange gives its lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "linkserver/channel_features.h"
#include "log/zelto_log.h"
#include "testsupport/session_world.h"
#include "testsupport/loop_harness.h"

namespace {

using zelto_test::Client;
using zelto_test::World;

class LogLevelPaths : public ::testing::Test {
 protected:
  void TearDown() override { zelto_log::set_level(zelto_log::kLevelInfo); }

  // Alice sends bob a channel message and an instant message; true when bob
  // has received both.
  bool exchange(Client& a, Client& b, const std::string& tag) {
    const size_t chan = b.cb.count("onMessageChannelReceive");
    const size_t im = b.cb.count("onMessageInstantReceive");
    a->messaging().user_send_channel_msg("room", "chan " + tag, "c-" + tag, 0);
    a->messaging().user_send_instant_msg("bob", world.uid_of("v", "bob"), "im " + tag, "i-" + tag);
    return zelto_test::run_until([&] {
      return b.cb.count("onMessageChannelReceive") > chan &&
             b.cb.count("onMessageInstantReceive") > im;
    });
  }

  World world;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features =
      zelto_linkserver::register_channel_features(world.link);
};

TEST_F(LogLevelPaths, AtOffSendAndReceiveWriteNoLine) {
  Client& a = world.add_client();
  Client& b = world.add_client();
  ASSERT_TRUE(world.login(a, "v", "alice"));
  ASSERT_TRUE(world.login(b, "v", "bob"));
  a->channels().user_channel_join("room");
  b->channels().user_channel_join("room");
  ASSERT_TRUE(zelto_test::run_until([&] {
    return a.cb.count("onChannelJoined") == 1 && b.cb.count("onChannelJoined") == 1;
  }));

  zelto_test::LogCapture log;
  zelto_log::set_level(0);
  ASSERT_TRUE(exchange(a, b, "1"));
  EXPECT_EQ(a.cb.count("onMessageSent"), 2u);
  EXPECT_EQ(log.lines().size(), 0u) << log.lines().front();

  zelto_log::set_level(zelto_log::kLevelInfo);
  ASSERT_TRUE(exchange(a, b, "2"));
  EXPECT_TRUE(log.contains("[if usr] user_send_channel_msg channelID=\"room\""));
  EXPECT_TRUE(log.contains("[if msg] send PChanMessage : sid="));
  EXPECT_TRUE(log.contains("[if evt] CB : onMessageChannelReceive \"room\" \"alice\""));
  EXPECT_TRUE(log.contains("[if msg] recv PIMMessage : source=\"alice\""));
  EXPECT_TRUE(log.contains("[if evt] CB : onMessageInstantReceive"));
}

}  // namespace
