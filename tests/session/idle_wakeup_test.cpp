// An idle client sleeps: a logged-in, joined engine with the real default
// timers, on the real loop runner, counted through the loop's own wake-up
// counter for 30 s. The servers run as child processes so that their work
// does not wake this loop; only the client's own I/O and timers count.
// run_loop takes its thread for good: ctest runs each case in its own process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/child_process.h"
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/loop_policy.h"
#include "session/interface_linkd.h"
#include "testsupport/session_world.h"


using cli_test::ChildProcess;

namespace {

constexpr auto kWindow = std::chrono::seconds(30);
// Foreground, at the default ping interval: every 10 s a ping timer and its
// answer: 6 in 30 s (the login's time-outs are cancelled once answered, and
// the margin is for a late report resend). The target is 15 a minute.
constexpr uint64_t kForegroundMax = 8;
// Background: no pings, no time-outs left: nothing (2 a minute at most).
constexpr uint64_t kBackgroundMax = 1;

// Runs fn on the loop thread and waits for it (bounded).
bool on_loop(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  mynet::post_task([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Polls cond on the loop thread until it holds or timeout_ms passed.
bool wait_on_loop(const std::function<bool()>& cond, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool ok = false;
    if (!on_loop([&] { ok = cond(); })) return false;
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

uint16_t port_of_line(const std::string& line) {
  return static_cast<uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

std::string first_line(const ChildProcess& c) {
  const auto lines = c.lines();
  return lines.empty() ? std::string() : lines.front();
}

// The report server says where it listens on standard error.
uint16_t report_port_from(const std::string& path, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (line.find("listening on ") != std::string::npos) return port_of_line(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

double cpu_ms_of(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class IdleClient : public ::testing::Test {
 protected:
  void SetUp() override {
    report_log_ = ::testing::TempDir() + "idle_reportserver.log";
    link_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELTO_LINKSERVER_PATH, "127.0.0.1", "0"});
    account_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELTO_ACCOUNTSERVER_PATH, "127.0.0.1", "0"});
    report_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELTO_REPORTSERVER_PATH, "127.0.0.1", "0"}, report_log_);
    ASSERT_TRUE(link_->wait_for_line("listening on 127.0.0.1:", 5000));
    ASSERT_TRUE(account_->wait_for_line("listening on 127.0.0.1:", 5000));
    const uint16_t report_port = report_port_from(report_log_, 5000);
    ASSERT_NE(report_port, 0);

    // Only the addresses change: every time constant is the real default.
    settings_ = zelto::Settings::defaults();
    settings_.linkd_host = "127.0.0.1";
    settings_.linkd_builtin_ips = {{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}};
    settings_.linkd_port = port_of_line(first_line(*link_));
    settings_.linkd_alt_ports = {{settings_.linkd_port, settings_.linkd_port}};
    settings_.account_host = "127.0.0.1";
    settings_.account_port = port_of_line(first_line(*account_));
    settings_.report_host = "127.0.0.1";
    settings_.report_port = report_port;

    std::thread loop([spin = settings_.loop_answer_spin_us] { mynet::run_loop(zelto_sdk::process_loop_policy(spin)); });
    loop_thread_ = loop.native_handle();
    loop.detach();
  }

  void TearDown() override {
    on_loop([this] { client_.reset(); });
  }

  // Logs in and joins a channel, then waits until the one-off time-outs of
  // that work have passed: they cannot be cancelled, and each wakes the loop
  // once although it has nothing left to do (login answer 6 s, join 5 s,
  // connect attempts and resolutions 6 s, the account lookup 10 s). Only the
  // account check, 30 s after the login began, is still to come.
  void log_in_and_join() {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(on_loop([this] {
      client_ = std::make_unique<zelto_test::Client>();
      client_->engine = std::make_unique<InterfaceLinkD>(&client_->cb, settings_);
      (*client_)->user_login("app1", "idle", "tok", 0, "dev-1");
    }));
    ASSERT_TRUE(wait_on_loop([this] { return client_->cb.count("onLoginSuccess") == 1; }, 5000));
    ASSERT_TRUE(on_loop([this] { (*client_)->channels().user_channel_join("room"); }));
    ASSERT_TRUE(wait_on_loop([this] { return client_->cb.count("onChannelJoined") == 1; }, 5000))
        << trace();
    std::this_thread::sleep_until(began + std::chrono::seconds(11));
  }

  struct Count {
    uint64_t wakeups;
    double cpu_ms;
  };
  Count count_window() {
    const uint64_t w0 = mynet::loop_wakeups();
    const double c0 = cpu_ms_of(loop_thread_);
    std::this_thread::sleep_for(kWindow);
    return {mynet::loop_wakeups() - w0, cpu_ms_of(loop_thread_) - c0};
  }

  std::string trace() {
    std::string t;
    on_loop([&] { t = client_ ? client_->cb.trace() : std::string(); });
    return t;
  }

  std::string report_log_;
  std::unique_ptr<ChildProcess> link_, account_, report_;
  zelto::Settings settings_;
  pthread_t loop_thread_{};
  std::unique_ptr<zelto_test::Client> client_;  // loop thread only
};

TEST_F(IdleClient, ForegroundWakesOnlyForPingsAndTheirAnswers) {
  log_in_and_join();
  const Count c = count_window();
  std::printf("foreground: %llu wake-ups, %.2f ms CPU in 30 s\n",
              static_cast<unsigned long long>(c.wakeups), c.cpu_ms);
  // Three pings in the window, each a timer and an answer to read.
  EXPECT_GE(c.wakeups, 3u) << "the counter missed the pings";
  EXPECT_LE(c.wakeups, kForegroundMax);
  const std::string t = trace();
  EXPECT_EQ(t.find("onReconnect"), std::string::npos) << t;
  EXPECT_EQ(t.find("onLogout"), std::string::npos) << t;
}

TEST_F(IdleClient, BackgroundWakesForNothing) {
  log_in_and_join();
  ASSERT_TRUE(on_loop([this] { (*client_)->user_set_background(true); }));
  // The background ping's answer, and the "u_bg" report with its resolution,
  // acknowledgement and that resolution's time-out.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const Count c = count_window();
  std::printf("background: %llu wake-ups, %.2f ms CPU in 30 s\n",
              static_cast<unsigned long long>(c.wakeups), c.cpu_ms);
  EXPECT_LE(c.wakeups, kBackgroundMax);
}

}  // namespace
