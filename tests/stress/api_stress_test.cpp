// Eight application threads call every operation of a live session at once,
// half of them through the adapter. Every call that does not merge with a
// queued one must reach the engine in its thread's order, and every callback must come on the loop thread. The loop
// runs for good on a detached thread, so this file holds one case only.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linkserver/channel_features.h"
#include "mynetlib/event_loop.h"
#include "protocol/link_packets.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "sdk2/zeltosdk/zelto_api_win.h"
#include "testsupport/session_world.h"

namespace {

constexpr int kThreads = 8;
constexpr uint32_t kPeerUid = 4242;  // nobody: envelopes and invitations go nowhere

int rounds() {
  // A longer run on request; the default keeps the sanitizer builds quick.
  const char* env = std::getenv("ZELTO_STRESS_ROUNDS");
  // atoi gives 0 for text that is not a number, so a bad value, like zero or a negative one, falls
  // back to 200. The call count checked at the end of the run needs at least 158 rounds.
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 200;
}

// Polls with sleeps instead of turning the loop, because the loop runs on a thread of its own and
// cond reads what that thread publishes.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// "s<thread>_<seq>": the thread is recovered from any log line that carries it.
std::string token(int thread, int seq) {
  // Each thread counts its own seq, so thread 3's call 17 is "s3_17" and no two threads share a
  // token.
  return "s" + std::to_string(thread) + "_" + std::to_string(seq);
}

// The first token of a line and the thread it names; -1 when none.
int first_token(const std::string& text, size_t from, std::string* tok) {
  // Looks for a quote followed by s, digits and an underscore. A quoted word such as "stress" has
  // no digits after its s and is passed over, which lets the token behind it be found.
  for (size_t p = text.find("\"s", from); p != std::string::npos; p = text.find("\"s", p + 1)) {
    size_t i = p + 2, digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (digits == 0 || i >= text.size() || text[i] != '_') continue;
    const size_t end = text.find('"', i);
    if (end == std::string::npos) return -1;
    *tok = text.substr(p + 1, end - p - 1);
    // Skips the quote and the s; atoi then stops at the underscore, so "s3_17" gives 3.
    return std::atoi(text.c_str() + p + 2);
  }
  return -1;
}

// Records, per application thread, the engine's "[if usr]" lines in the order
// the engine wrote them, and whether each callback came on the loop thread.
class StressRecorder final : public zelto_sdk::ICallBack {
 public:
  // Written by the first task on the loop, before the recorder is set as callback; here() compares
  // each calling thread with it.
  std::atomic<std::thread::id> loop_id{};
  std::atomic<int> off_loop{0};
  std::atomic<int> logins{0}, logouts{0}, login_failed{0}, sent{0};
  // Counts the lines of calls that carry no string and so cannot be placed in a thread's order;
  // their total is compared instead.
  std::atomic<size_t> untokened_ops{0};

  std::vector<std::string> keys(int thread) {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_[thread];
  }
  size_t key_count(int thread) {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_[thread].size();
  }
  std::string first_off_loop() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_off_loop_;
  }

  // Turns an engine line into the key Caller wrote for the same call: the word after the marker, a
  // space and the first token, as in "user_dbg s3_17".
  void onLog(std::string text) override {
    here("onLog");
    const size_t at = text.find("[if usr] ");
    if (at == std::string::npos) return;
    // 9 is the length of "[if usr] " with its space.
    const size_t op_at = at + 9;
    const size_t op_end = text.find(' ', op_at);
    const std::string op = text.substr(op_at, op_end == std::string::npos ? std::string::npos
                                                                          : op_end - op_at);
    // A ping's line does not have the operation as its first word, so it is searched for in the
    // whole text.
    if (op.rfind("user_", 0) != 0) {
      if (text.find(" user_ping") != std::string::npos) ++untokened_ops;
      return;
    }
    std::string tok;
    const int thread = first_token(text, op_at, &tok);
    if (thread < 0 || thread >= kThreads) {
      // Only these two are counted here; counting a line from the main thread's own calls as well
      // would upset the total the threads are checked against.
      if (op == "user_set_background" || op == "user_setNetworkStatus") ++untokened_ops;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    keys_[thread].push_back(op + " " + tok);
  }
  void onLoginSuccess(uint32_t, uint32_t) override { here("onLoginSuccess"), ++logins; }
  void onLoginFailed(uint32_t) override { here("onLoginFailed"), ++login_failed; }
  void onLogout(uint32_t) override { here("onLogout"), ++logouts; }
  void onMessageSent(std::string) override { here("onMessageSent"), ++sent; }
  void onReconnecting(uint32_t) override { here("onReconnecting"); }
  void onReconnected(uint32_t) override { here("onReconnected"); }
  void onChannelJoined(std::string) override { here("onChannelJoined"); }
  void onChannelJoinFailed(std::string, uint32_t) override { here("onChannelJoinFailed"); }
  void onChannelLeaved(std::string, uint32_t) override { here("onChannelLeaved"); }
  void onChannelUserJoined(std::string, uint32_t) override { here("onChannelUserJoined"); }
  void onChannelUserLeaved(std::string, uint32_t) override { here("onChannelUserLeaved"); }
  void onChannelUserList(uint32_t, char**, uint32_t*) override { here("onChannelUserList"); }
  void onChannelQueryUserNumResult(std::string, uint32_t, uint32_t) override {
    here("onChannelQueryUserNumResult");
  }
  void onInviteReceived(std::string, std::string, uint32_t) override { here("onInviteReceived"); }
  void onInviteReceivedByPeer(std::string, std::string, uint32_t) override {
    here("onInviteReceivedByPeer");
  }
  void onInviteAcceptedByPeer(std::string, std::string, uint32_t) override {
    here("onInviteAcceptedByPeer");
  }
  void onInviteRefusedByPeer(std::string, std::string, uint32_t) override {
    here("onInviteRefusedByPeer");
  }
  void onInviteFailed(std::string, std::string, uint32_t, uint32_t) override {
    here("onInviteFailed");
  }
  void onInviteEndByPeer(std::string, std::string, uint32_t) override { here("onInviteEndByPeer"); }
  void onInviteEnd(std::string, std::string, uint32_t) override { here("onInviteEnd"); }
  void onMessageAppReceived(std::string) override { here("onMessageAppReceived"); }
  void onMessageInstantReceive(std::string, uint32_t, std::string) override {
    here("onMessageInstantReceive");
  }
  void onMessageChannelReceive(std::string, std::string, uint32_t, std::string) override {
    here("onMessageChannelReceive");
  }

 private:
  // The increment is atomic, so only one caller sees 0 and stores its name; later offenders are
  // counted but not named.
  void here(const char* name) {
    if (std::this_thread::get_id() == loop_id.load()) return;
    if (off_loop++ == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      first_off_loop_ = name;
    }
  }
  std::mutex mu_;
  std::map<int, std::vector<std::string>> keys_;
  std::string first_off_loop_;
};

// One application thread's calls. Each call that carries a string carries the
// thread's next token first, so the engine's log line names the call; keys
// lists what those lines must be, in order.
class Caller {
 public:
  Caller(int id, zelto_sdk::IZeltoAPI* core, zelto_sdk_win::IZeltoAPI* win)
      : id_(id), core_(core), win_(win) {}

  // With an even number of rounds the last one, such as r = 199, ends in background(1), which the
  // closing call undoes.
  void run(int n_rounds) {
    for (int r = 0; r < n_rounds; ++r) round(r);
    // Leave the session awake and on line for the logout.
    background(0);
  }
  const std::vector<std::string>& keys() const { return keys_; }
  size_t untokened() const { return untokened_; }
  size_t calls() const { return calls_; }
  std::vector<int> app_seqs;  // the seqs whose token went out as an app message

 private:
  // Notes the expected key before the call is made. Only the caller's own thread touches these
  // fields until the test has joined it, so they need no lock.
  std::string next(const char* op) {
    const std::string t = token(id_, seq_++);
    keys_.push_back(std::string(op) + " " + t);
    ++calls_;
    return t;
  }
  static const char* p(const std::string& s) { return s.data(); }
  static uint32_t n(const std::string& s) { return static_cast<uint32_t>(s.size()); }

  void background(uint32_t on) {
    ++calls_, ++untokened_;
    win_ ? win_->setBackground(on) : core_->setBackground(on);
  }

  void round(int r) {
    const std::string ch = next("user_channel_join");
    win_ ? win_->channelJoin(p(ch), n(ch)) : core_->channelJoin(ch);
    std::string t = next("user_send_channel_msg");
    keys_.back() = "user_send_channel_msg " + ch;  // the channel is logged first
    win_ ? win_->messageChannelSend(p(ch), n(ch), "m", 1, p(t), n(t))
         : core_->messageChannelSend(ch, "m", t);
    t = next("user_send_channel_msg");
    keys_.back() = "user_send_channel_msg " + ch;
    win_ ? win_->messageChannelSendType2(p(ch), n(ch), "m", 1, p(t), n(t))
         : core_->messageChannelSendType2(ch, "m", t);
    t = next("user_channel_query_num");
    win_ ? win_->channelQueryUserNum(p(t), n(t)) : core_->channelQueryUserNum(t);
    keys_.push_back("user_channel_leave " + ch);
    ++calls_;
    win_ ? win_->channelLeave(p(ch), n(ch)) : core_->channelLeave(ch);

    app_seqs.push_back(seq_);
    t = next("user_send_app_msg");
    win_ ? win_->messageAppSend(p(t), n(t), p(t), n(t)) : core_->messageAppSend(t, t);
    t = next("user_send_instant_msg");
    win_ ? win_->messageInstantSend(p(t), n(t), kPeerUid, "hi", 2, p(t), n(t))
         : core_->messageInstantSend(t, kPeerUid, "hi", t);
    t = next("user_send_push_msg");
    win_ ? win_->messagePushSend(p(t), n(t), kPeerUid, "hi", 2, p(t), n(t))
         : core_->messagePushSend(t, kPeerUid, "hi", t);
    t = next("user_send_chat_msg");
    win_ ? win_->messageChatSend(p(t), n(t), kPeerUid, "hi", 2, p(t), n(t))
         : core_->messageChatSend(t, kPeerUid, "hi", t);
    t = next("user_send_dtmf_msg");
    win_ ? win_->messageDTMFSend(kPeerUid, p(t), n(t), p(t), n(t))
         : core_->messageDTMFSend(kPeerUid, t, t);

    t = next("user_invite_user");
    win_ ? win_->channelInviteUser(p(t), n(t), p(t), n(t), kPeerUid)
         : core_->channelInviteUser(t, t, kPeerUid);
    t = next("user_invite_phone");
    win_ ? win_->channelInvitePhone(p(t), n(t), "13800000000", 11, kPeerUid)
         : core_->channelInvitePhone(t, "13800000000", kPeerUid);
    t = next("user_invite_accept");
    win_ ? win_->channelInviteAccept(p(t), n(t), p(t), n(t), kPeerUid)
         : core_->channelInviteAccept(t, t, kPeerUid);
    t = next("user_invite_refuse");
    win_ ? win_->channelInviteRefuse(p(t), n(t), p(t), n(t), kPeerUid)
         : core_->channelInviteRefuse(t, t, kPeerUid);
    t = next("user_invite_end");
    win_ ? win_->channelInviteEnd(p(t), n(t), p(t), n(t), kPeerUid)
         : core_->channelInviteEnd(t, t, kPeerUid);

    // A key of its own each time: calls of one key merge while one is queued.
    t = next("user_dbg");
    win_ ? win_->dbg(p(t), n(t), p(t), n(t)) : core_->dbg(t, t);
    ++calls_, ++untokened_;
    win_ ? win_->ping() : core_->ping();
    background(r % 2);
    if (r % 50 == 49) {  // a dropped network now and then: the link is rebuilt
      ++calls_, ++untokened_;
      win_ ? win_->setNetworkStatus(0) : core_->setNetworkStatus(0);
    }
    ++calls_, ++untokened_;
    win_ ? win_->setNetworkStatus(1) : core_->setNetworkStatus(1);
    (void)(win_ ? static_cast<void*>(win_->callbackGet()) : static_cast<void*>(core_->callbackGet()));
  }

  int id_;
  int seq_ = 0;
  zelto_sdk::IZeltoAPI* core_;
  zelto_sdk_win::IZeltoAPI* win_;
  std::vector<std::string> keys_;
  size_t untokened_ = 0;
  size_t calls_ = 0;
};

// Outlive the test: the loop thread keeps running until the process ends.
struct Live {
  zelto_test::World* world = nullptr;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  std::mutex mu;
  std::map<int, std::vector<int>> app_loads;  // seqs of app messages the server got, per thread
  std::atomic<bool> ready{false};
  std::unique_ptr<zelto_sdk::ZeltoAPI> core;
  std::unique_ptr<zelto_sdk_win::ZeltoAPI> win;
};

}  // namespace

TEST(ApiStress, EightThreadsCallEveryOperationOfALiveSession) {
  auto* live = new Live;  // reachable from the servers' observers for good
  auto* rec = new StressRecorder;
  mynet::post_task([live, rec] {
    rec->loop_id = std::this_thread::get_id();
    live->world = new zelto_test::World;
    live->features = zelto_linkserver::register_channel_features(live->world->link);
    live->world->link.set_frame_observer([live](const zelto_linkserver::Connection&,
                                                const zelto_linkserver::Frame& f) {
      if (f.uri != zeltosessionsdk::PUserAppRouteMsg::uri) return;
      zeltosessionsdk::PUserAppRouteMsg m;
      f.decode(m);
      std::string tok;
      const int thread = first_token("\"" + m.load + "\"", 0, &tok);
      if (thread < 0) return;
      std::lock_guard<std::mutex> lock(live->mu);
      live->app_loads[thread].push_back(std::atoi(tok.c_str() + tok.find('_') + 1));
    });
    live->ready = true;
  });
  std::thread loop([] { mynet::run_loop(); });
  loop.detach();
  ASSERT_TRUE(wait_for([&] { return live->ready.load(); }, 10000));
  // The servers' ports are read on their thread.
  zelto::Settings settings;
  std::atomic<bool> got_settings{false};
  mynet::post_task([&] {
    settings = live->world->settings();
    got_settings = true;
  });
  ASSERT_TRUE(wait_for([&] { return got_settings.load(); }, 10000));
  settings.invite_timeout_ms = 300;
  settings.invite_phone_timeout_ms = 300;

  live->core = std::make_unique<zelto_sdk::ZeltoAPI>(settings);
  live->win = std::make_unique<zelto_sdk_win::ZeltoAPI>(live->core.get());
  zelto_sdk::ZeltoAPI* core = live->core.get();
  zelto_sdk_win::ZeltoAPI* win = live->win.get();
  core->callbackSet(rec);
  core->login("app7", "stress", "tok", 0, "dev-1");
  ASSERT_TRUE(wait_for([&] { return rec->logins.load() == 1 || rec->login_failed.load(); }, 10000));
  ASSERT_EQ(rec->logins.load(), 1);

  const int n_rounds = rounds();
  std::vector<Caller> callers;
  for (int i = 0; i < kThreads; ++i) callers.emplace_back(i, core, i % 2 ? win : nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&callers, i, n_rounds] { callers[i].run(n_rounds); });
  for (auto& t : threads) t.join();

  size_t all_calls = 0, untokened = 0;
  for (const auto& c : callers) all_calls += c.calls(), untokened += c.untokened();
  EXPECT_GE(all_calls / kThreads, 3000u) << "each thread makes thousands of calls";
  const bool all_arrived = wait_for(
      [&] {
        for (int i = 0; i < kThreads; ++i)
          if (rec->key_count(i) < callers[i].keys().size()) return false;
        return true;
      },
      120000);
  EXPECT_TRUE(all_arrived);
  for (int i = 0; i < kThreads; ++i) {
    const std::vector<std::string> got = rec->keys(i);
    const std::vector<std::string>& want = callers[i].keys();
    ASSERT_EQ(got.size(), want.size()) << "thread " << i;
    for (size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(got[k], want[k]) << "thread " << i << ", call " << k;
  }
  // ping, setBackground and setNetworkStatus merge while one is queued, so
  // fewer reach the engine than were called, but some do.
  EXPECT_GT(rec->untokened_ops.load(), 0u);
  EXPECT_LE(rec->untokened_ops.load(), untokened);

  core->logout();
  EXPECT_TRUE(wait_for([&] { return rec->logouts.load() == 1; }, 10000));
  EXPECT_EQ(rec->logins.load(), 1);
  EXPECT_EQ(rec->login_failed.load(), 0);
  EXPECT_GT(rec->sent.load(), 0);

  // What the server got of the app messages: in each thread's order (some
  // were lost with the links that setNetworkStatus(0) dropped).
  std::atomic<bool> copied{false};
  std::map<int, std::vector<int>> loads;
  mynet::post_task([&] {
    std::lock_guard<std::mutex> lock(live->mu);
    loads = live->app_loads;
    copied = true;
  });
  ASSERT_TRUE(wait_for([&] { return copied.load(); }, 10000));
  size_t relayed = 0;
  for (int i = 0; i < kThreads; ++i) {
    const std::vector<int>& got = loads[i];
    relayed += got.size();
    for (size_t k = 1; k < got.size(); ++k)
      ASSERT_LT(got[k - 1], got[k]) << "thread " << i << " app message " << k;
  }
  EXPECT_GT(relayed, 0u);
  EXPECT_EQ(rec->off_loop.load(), 0) << "first callback off the loop thread: "
                                     << rec->first_off_loop();
}

// The loop thread never stops, so the process ends without running static
// destructors under it (libuv's own state among them).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // _Exit does not flush stdio, so the test report must be flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
