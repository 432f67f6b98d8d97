// The bound on bytes held for sends, through the API object against a real
// link server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mynetlib/send_budget.h"
#include "protocol/link_packets.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/queued_send.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/session_world.h"

namespace {

using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;
namespace sdk = zeltosessionsdk;

std::vector<std::string> loads_on_the_wire(const zelto_test::World& w) {
  std::vector<std::string> out;
  for (const auto& r : w.link.received(sdk::PUserAppRouteMsg::uri)) {
    sdk::PUserAppRouteMsg p;
    r.frame.decode(p);
    out.push_back(p.load);
  }
  return out;
}

std::vector<std::string> sent_ids(const zelto_test::Recorder& rec) {
  std::vector<std::string> out;
  for (const auto& e : rec.of("onMessageSent")) out.push_back(e.s[0]);
  return out;
}

TEST(SendBound, SendBeyondTheBoundIsRefusedAtTheCallAndSendsResumeBelowIt) {
  zelto_test::World w;
  zelto_test::Recorder rec;
  zelto::Settings s = w.settings();
  s.send_queue_max_bytes = 2200;
  // Like the process-wide object, the API object is not destroyed; its engine is.
  static zelto_sdk::ZeltoAPI* api = nullptr;
  api = new zelto_sdk::ZeltoAPI(s);
  api->callbackSet(&rec);
  api->login("app1", "bound-user", "", 0, "d");
  ASSERT_TRUE(run_until([&] { return rec.count("onLoginSuccess") == 1; }));
  ASSERT_TRUE(run_until([] { return mynet::send_budget_held() == 0; }));
  {
    LogCapture log;  // takes the log callback over from the recorder
    const std::string text(500, 'x');
    // Each send holds its overhead + 501 + 2 bytes until written: three fit in
    // 2200. The loop does not run meanwhile, so the refusals are decided at the call.
    const uint64_t each = zelto_sdk::kQueuedSendOverhead + 501 + 2;
    ASSERT_LE(3 * each, 2200u);
    ASSERT_GT(4 * each, 2200u);
    std::thread app([&] {
      for (int i = 0; i < 6; ++i)
        api->messageAppSend(text + std::to_string(i), "m" + std::to_string(i));
    });
    app.join();
    EXPECT_EQ(log.count("[if usr] messageAppSend not sent: " + std::to_string(3 * each) +
                        " bytes held for sends, " + std::to_string(each) +
                        " more would exceed the bound of 2200"),
              3u);
    ASSERT_TRUE(run_until([&] { return rec.count("onMessageSent") == 3; }));
    ASSERT_TRUE(run_until([&] { return loads_on_the_wire(w).size() == 3; }));
    run_for(100);
    EXPECT_EQ(sent_ids(rec), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(loads_on_the_wire(w),
              (std::vector<std::string>{text + "0", text + "1", text + "2"}));
    ASSERT_TRUE(run_until([] { return mynet::send_budget_held() == 0; }));

    // Below the bound again: sends go out.
    api->messageAppSend(text + "9", "m9");
    ASSERT_TRUE(run_until([&] { return rec.count("onMessageSent") == 4; }));
    ASSERT_TRUE(run_until([&] { return loads_on_the_wire(w).size() == 4; }));
    EXPECT_EQ(sent_ids(rec).back(), "m9");
    EXPECT_EQ(loads_on_the_wire(w).back(), text + "9");
    EXPECT_EQ(log.count("not sent"), 3u);
  }
  zelto_sdk::set_log_callback(nullptr);
  delete api->engine();
}

// Every kind of message send is bounded; control operations do not count
// against it (they have a bound of their own).
TEST(SendBound, EveryMessageKindIsBoundedAndControlOperationsAreNot) {
  zelto_test::Recorder rec;
  zelto::Settings s = zelto::Settings::defaults();
  s.send_queue_max_bytes = 0;  // nothing fits
  static zelto_sdk::ZeltoAPI* api = nullptr;
  api = new zelto_sdk::ZeltoAPI(s);
  LogCapture log;  // no callbackSet: the tasks would only be dropped
  const std::string t = "t";
  api->messageAppSend(t, t);
  api->messageInstantSend(t, 1, t, t);
  api->messageChannelSend(t, t, t);
  api->messageChannelSendType2(t, t, t);
  api->messagePushSend(t, 1, t, t);
  api->messageChatSend(t, 1, t, t);
  api->messageDTMFSend(1, t, t);
  for (const char* op : {"messageAppSend", "messageInstantSend", "messageChannelSend",
                         "messageChannelSendType2", "messagePushSend", "messageChatSend",
                         "messageDTMFSend"})
    EXPECT_EQ(log.count(std::string("[if usr] ") + op + " not sent:"), 1u) << op;
  api->channelInviteUser("ch", "bob", 0);
  api->channelJoin("ch");
  EXPECT_EQ(log.count("not sent"), 7u);
  EXPECT_EQ(mynet::send_budget_held(), 0u) << "queued control operations hold no send bytes";
  ASSERT_TRUE(run_until([&] { return log.count("dropped: callbackSet has not been called") == 2; }));
  EXPECT_EQ(mynet::send_budget_held(), 0u);
}

}  // namespace
