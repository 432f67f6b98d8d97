// The exported adapter factory over the real core object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testsupport/recording.h"
#include "config/zelto_settings.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "protocol/channel_gid.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "sdk2/zeltosdk/zelto_api_win.h"
#include "testsupport/loop_harness.h"

using adapter_test::RecordingAppCallback;

namespace {

bool any_log_contains(const RecordingAppCallback& app, const std::string& needle) {
  for (const auto& c : app.calls)
    if (c.op == "onLog" && c.strs[0].find(needle) != std::string::npos) return true;
  return false;
}

// Callbacks registered with the process-wide objects must outlive every later
// test in this process, and the log facility must not point at them afterwards.
class AdapterFactory : public ::testing::Test {
 protected:
  void TearDown() override { zelto_sdk::set_log_callback(nullptr); }
};

TEST_F(AdapterFactory, ReturnsOneAdapterOverTheCoreSingleton) {
  zelto_sdk_win::IZeltoAPI* first = getZeltoSDKInstanceWin();
  zelto_sdk_win::IZeltoAPI* second = getZeltoSDKInstanceWin();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<zelto_sdk_win::ZeltoAPI*>(first)->core(), getZeltoSDKInstance());
}

TEST_F(AdapterFactory, BothFactoriesDriveTheSameCore) {
  static RecordingAppCallback app;
  zelto_sdk_win::IZeltoAPI* win = getZeltoSDKInstanceWin();
  zelto_sdk::IZeltoAPI* core = getZeltoSDKInstance();

  win->callbackSet(&app);
  // The adapter hands out the application's object, the core its forwarder.
  EXPECT_EQ(win->callbackGet(), &app);
  EXPECT_EQ(core->callbackGet(), static_cast<zelto_sdk_win::ZeltoAPI*>(win)->forwarder());

  // A switch thrown through one factory's object is seen through the other's.
  win->dbg("nolog", 5, "true", 4);
  EXPECT_TRUE(zelto_log::nolog());
  core->dbg("nolog", "false");
  EXPECT_FALSE(zelto_log::nolog());

  // The core's log lines now reach the application through the forwarder.
  app.calls.clear();
  log_printf(2, 100, "%llu : adapter factory probe", mynet::now_ms());
  EXPECT_TRUE(any_log_contains(app, "adapter factory probe"));
}

// A loopback UDP socket that swallows report datagrams of the engine under test.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      socklen_t n = sizeof(a);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
  }
  ~UdpSink() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(AdapterFactory, OperationsReachTheEngineOnTheLoopThread) {
  static UdpSink sink;
  ASSERT_NE(sink.port(), 0);
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.account_host = "127.0.0.1";
  s.report_host = "127.0.0.1";
  s.report_port = sink.port();
  // Engines live for the process, so their core and adapter do as well.
  static auto* core = new zelto_sdk::ZeltoAPI(s);
  static auto* win = new zelto_sdk_win::ZeltoAPI(core);
  static RecordingAppCallback app;
  win->callbackSet(&app);
  ASSERT_NE(core->engine(), nullptr);

  const std::string msg("dt\0mf", 5);
  win->messageDTMFSend(4242, msg.data(), static_cast<uint32_t>(msg.size()), "id", 2);
  const std::string room("room\0x", 6);
  win->channelJoin(room.data(), static_cast<uint32_t>(room.size()));
  EXPECT_TRUE(zelto_test::run_until(
      [] {
        return any_log_contains(app, "[if usr] user_send_dtmf_msg") &&
               any_log_contains(app, "[if usr] user_channel_join");
      },
      5000));
  EXPECT_TRUE(any_log_contains(app, "4242"));
  // The log prints the name only up to its zero byte, but the gid is hashed
  // over every byte the engine got (no login yet, so the vid is empty).
  const std::string whole = "gid=" + std::to_string(zeltosessionsdk::channel_gid("", room));
  const std::string cut = "gid=" + std::to_string(zeltosessionsdk::channel_gid("", "room"));
  ASSERT_NE(whole, cut);
  EXPECT_TRUE(any_log_contains(app, "user_channel_join channelID=\"room\" " + whole));
  EXPECT_FALSE(any_log_contains(app, cut));
}

// A second callbackSet through the adapter is refused as the core refuses it:
// the engine's callbacks keep reaching the first application callback.
TEST_F(AdapterFactory, ASecondCallbackSetIsRefusedAndCallbacksStayWithTheFirst) {
  static UdpSink sink;
  ASSERT_NE(sink.port(), 0);
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.account_host = "127.0.0.1";
  s.report_host = "127.0.0.1";
  s.report_port = sink.port();
  s.task_queue_max_tasks = 0;  // a join is refused with its callback, raised by the loop
  static auto* core = new zelto_sdk::ZeltoAPI(s);
  static auto* win = new zelto_sdk_win::ZeltoAPI(core);
  static RecordingAppCallback first, second;
  win->callbackSet(&first);
  win->callbackSet(&second);
  EXPECT_EQ(win->callbackGet(), &first);
  EXPECT_EQ(core->callbackGet(), win->forwarder());
  EXPECT_TRUE(any_log_contains(first, "callbackSet refused: a callback is already registered"));

  std::thread app([] { win->channelJoin("full", 4); });
  app.join();
  ASSERT_TRUE(zelto_test::run_until(
      [] {
        for (const auto& c : first.calls)
          if (c.op == "onChannelJoinFailed") return true;
        return false;
      },
      5000));
  for (const auto& c : second.calls) ADD_FAILURE() << "reached the refused callback: " << c.op;
}

// Run in a fresh process so that these really are the first calls.
TEST(AdapterFactoryDeathTest, ConcurrentFirstCallsCreateOneAdapter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zelto_test::LogCapture log;
        constexpr int kThreads = 8;
        std::atomic<bool> go{false};
        std::vector<zelto_sdk_win::IZeltoAPI*> got(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[i] = getZeltoSDKInstanceWin();
          });
        go = true;
        for (auto& t : threads) t.join();
        bool same = got[0] != nullptr;
        for (auto* p : got) same = same && p == got[0];
        bool one_core = log.count("new ZeltoAPI") == 1;
        // Only the creating call reaches the core factory, and the adapter
        // factory adds no line of its own: one line in all, then none.
        bool quiet = log.count("getZeltoSDKInstance") == 1 && log.lines().size() == 2;
        getZeltoSDKInstanceWin();
        quiet = quiet && log.lines().size() == 2;
        bool core_matches = static_cast<zelto_sdk_win::ZeltoAPI*>(got[0])->core() ==
                            getZeltoSDKInstance();
        std::exit(same && one_core && quiet && core_matches ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
