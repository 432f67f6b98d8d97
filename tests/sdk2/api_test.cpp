// The API object: factory, posting of every operation to the loop thread.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "session/interface_linkd.h"
#include "testsupport/loop_harness.h"
#include "testsupport/stdout_capture.h"


namespace {

// Checks the API object from the factory to the engine: operations are called on the test's
// thread, run later as tasks on the loop, and are observed through the log lines a callback
// receives. The fixture registers its Recorder with callbackSet(), which also gives the API its
// engine. A test then calls an operation and waits with logged(), because the line does not exist
// until the task has run. The factory tests instead capture standard output or use an API object
// without a callback.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Collects log lines under a mutex, so a search never meets a half-made append. has() looks
// through the whole history, so a line logged before the call counts as well.
class Recorder final : public zelto_sdk::ICallBack {
 public:
  void onLog(std::string text) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(text);
  }
  bool has(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Tests that walk the lines themselves lock this directly; they must not call has() while
  // holding it, because the mutex is not recursive.
  std::mutex mu;
  std::vector<std::string> lines;
};

// An API object of its own (not the process singleton), bound to a recorder.
class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override { api.callbackSet(&rec); }
  // The log callback is cleared first, so nothing still points at the recorder once it is gone,
  // and the engine is deleted last because queued tasks may still use it.
  void TearDown() override {
    zelto_sdk::set_log_callback(nullptr);
    // The library keeps its one engine for good; a test's own API object
    // gives its engine up once the tasks it posted have run.
    zelto_test::run_for(20);
    delete api.engine();
  }
  bool logged(const std::string& needle) {
    return zelto_test::run_until([&] { return rec.has(needle); }, 2000);
  }
  zelto_sdk::ZeltoAPI api;
  Recorder rec;
};

}  // namespace

TEST(Factory, CreatesOneObjectUnderConcurrentFirstCalls) {
  // Each thread writes its own slot, so no lock is needed; the slots are read after all threads
  // are joined.
  std::vector<zelto_sdk::IZeltoAPI*> got(16, nullptr);
  std::string text;
  {
    zelto_test::StdoutCapture out;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = getZeltoSDKInstance(); });
    for (auto& t : threads) t.join();
    text = out.text();
  }
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  // Sixteen null pointers would also be equal to each other, so equality alone does not show that
  // an object was made.
  ASSERT_NE(got[0], nullptr);
  // Holds only if nothing in this process asked for the instance earlier; otherwise the object
  // already exists and its construction line is missing.
  EXPECT_EQ(count_of(text, " : new ZeltoAPI\n"), 1u) << text;
  EXPECT_EQ(count_of(text, " : getZeltoSDKInstance\n"), 16u) << text;
}

TEST(Factory, CallbackGetIsNullBeforeCallbackSet) {
  zelto_sdk::ZeltoAPI api;
  EXPECT_EQ(api.callbackGet(), nullptr);
}

TEST(Factory, ReservedWritesItsTodoMarker) {
  std::string text;
  {
    zelto_test::StdoutCapture out;
    zelto_sdk::ZeltoAPI api;
    api.reserved();
    text = out.text();
  }
  EXPECT_NE(text.find("sdk2/zeltosdk/zelto_api:261 TODO\n"), std::string::npos);
}

TEST(Factory, OperationBeforeCallbackSetIsDroppedWithALogLine) {
  Recorder rec;
  // Without callbackSet() there is no engine to carry the message, so the log callback is set on
  // its own. It is cleared again before the recorder goes out of scope.
  zelto_sdk::set_log_callback(&rec);
  zelto_sdk::ZeltoAPI api;
  api.logout();
  EXPECT_TRUE(zelto_test::run_until([&] { return rec.has("logout dropped"); }, 2000));
  zelto_sdk::set_log_callback(nullptr);
}

TEST_F(ApiFixture, CallbackGetReturnsTheRegisteredCallback) {
  EXPECT_EQ(api.callbackGet(), &rec);
  EXPECT_NE(api.engine(), nullptr);
}

TEST_F(ApiFixture, ASecondCallbackSetIsRefusedAndTheFirstEngineKept) {
  InterfaceLinkD* first = api.engine();
  Recorder other;
  {
    zelto_test::StdoutCapture out;  // the refusal is logged to the first callback
    api.callbackSet(&other);
  }
  EXPECT_EQ(api.engine(), first);
  EXPECT_EQ(api.callbackGet(), &rec);
  // Searched without running the loop: the refusal is logged before callbackSet() returns.
  EXPECT_TRUE(rec.has("callbackSet refused: a callback is already registered"));
  // The operations still reach the first engine, which logs to the first callback.
  api.channelJoin("kept");
  EXPECT_TRUE(logged("user_channel_join channelID=\"kept\""));
  EXPECT_TRUE(other.lines.empty());
}

TEST_F(ApiFixture, EmptyChannelLeaveMeansTheChannelLastJoined) {
  api.channelJoin("x");
  // Neither call is waited for, so the empty name has to find a join made only just before.
  api.channelLeave("");
  EXPECT_TRUE(logged("user_channel_leave channelID=\"x\""));
}

TEST_F(ApiFixture, NamedChannelLeaveIsPassedOn) {
  api.channelJoin("x");
  api.channelLeave("y");
  EXPECT_TRUE(logged("user_channel_leave channelID=\"y\""));
}

TEST_F(ApiFixture, FlagsBecomeBooleansWhenTheTaskRuns) {
  api.setBackground(5);
  api.setNetworkStatus(0);
  EXPECT_TRUE(logged("user_set_background is_background=1"));
  EXPECT_TRUE(logged("user_setNetworkStatus isvalid=0"));
}

TEST_F(ApiFixture, EveryNonZeroFlagIsTrue) {
  size_t seen = 0;
  // The values catch narrow conversions: 2 has its lowest bit clear, 256 has a zero low byte, and
  // 0x80000000 is negative as a signed number.
  for (uint32_t v : {2u, 1u, 0u, 0x80000000u, 256u}) {
    api.setBackground(v);
    api.setNetworkStatus(v);
    // One at a time: calls made while one is queued would merge into it.
    ++seen;
    ASSERT_TRUE(zelto_test::run_until(
        [&] {
          std::lock_guard<std::mutex> lock(rec.mu);
          size_t n = 0;
          for (const auto& l : rec.lines)
            n += l.find("user_setNetworkStatus isvalid=") != std::string::npos;
          return n == seen;
        },
        2000));
  }
  const std::string bg = "user_set_background is_background=";
  const std::string net = "user_setNetworkStatus isvalid=";
  std::string got_bg, got_net;
  // run_until() may call this several times, so both strings are cleared first; otherwise earlier
  // digits would be added again.
  auto collect = [&] {
    std::lock_guard<std::mutex> lock(rec.mu);
    got_bg.clear();
    got_net.clear();
    for (const auto& l : rec.lines) {
      size_t at = l.find(bg);
      // Takes all text after the prefix, so the size of five is reached only when each line ends
      // in a single digit. The inputs 2, 1, 0, 0x80000000 and 256 give 1, 1, 0, 1, 1.
      if (at != std::string::npos) got_bg += l.substr(at + bg.size());
      at = l.find(net);
      if (at != std::string::npos) got_net += l.substr(at + net.size());
    }
    return got_bg.size() == 5 && got_net.size() == 5;
  };
  ASSERT_TRUE(zelto_test::run_until(collect, 2000)) << got_bg << " " << got_net;
  EXPECT_EQ(got_bg, "11011");
  EXPECT_EQ(got_net, "11011");
}

TEST_F(ApiFixture, ChannelSendVariantsDifferOnlyInType) {
  api.messageChannelSend("c", "m", "id1");
  api.messageChannelSendType2("c", "m", "id2");
  // The id and the type are matched in one string, which ties each type to its own call.
  EXPECT_TRUE(logged("msgID=\"id1\" type=0"));
  EXPECT_TRUE(logged("msgID=\"id2\" type=2"));
}

TEST_F(ApiFixture, DbgOtherThanNologIsPostedToTheEngine) {
  api.dbg("dbgip", "127.0.0.9");
  EXPECT_TRUE(logged("user_dbg a=\"dbgip\" b=\"127.0.0.9\""));
}

TEST_F(ApiFixture, QueryUserNumBuildsAMessageIdFromTheClockWhenTheTaskRuns) {
  // Read before the call and again after the line was seen, so the stamp in the message id must
  // lie between the two.
  const unsigned long long before = mynet::now_ms();
  api.channelQueryUserNum("room");
  const std::string key = "channelID=\"room\" msgID=\"queryMsgNum_";
  ASSERT_TRUE(logged(key));
  const unsigned long long after = mynet::now_ms();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    for (const auto& l : rec.lines)
      if (l.find(key) != std::string::npos) line = l;
  }
  const std::string digits = line.substr(line.find(key) + key.size());
  const unsigned long long stamp = std::stoull(digits);
  // stoull() stops quietly at the first character that is no digit, so this checks that the
  // closing quote follows the stamp directly.
  EXPECT_EQ(digits.substr(digits.find_first_not_of("0123456789"), 1), "\"");
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}
