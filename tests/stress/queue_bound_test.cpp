// The bound on control operations waiting for the loop thread, through the API
// object against real servers on loopback. The test thread runs the loop in
// steps; the operations come from other threads, as an application's do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mynetlib/send_budget.h"
#include "mynetlib/task_budget.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/session_world.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace {

using zelto_sdk::codes::kTooManyQueued;
using zelto_test::LogCapture;
using zelto_test::run_for;
using zelto_test::run_until;

// Like the process-wide object, an API object is never destroyed; its engine
// is, before the world's servers go.
class QueueBound : public ::testing::Test {
 protected:
  zelto_sdk::ZeltoAPI& make_api(const zelto::Settings& s) {
    static auto* kept = new std::vector<zelto_sdk::ZeltoAPI*>;  // reachable for good
    api_ = new zelto_sdk::ZeltoAPI(s);
    kept->push_back(api_);
    api_->callbackSet(&rec);
    return *api_;
  }
  void TearDown() override {
    // Joins, queries and invitations give their shares back after their time-outs.
    EXPECT_TRUE(run_until([] { return mynet::task_budget_tasks() == 0; }, 10000));
    EXPECT_EQ(mynet::task_budget_bytes(), 0u);
    zelto_sdk::set_log_callback(nullptr);
    if (api_) delete api_->engine();
  }
  // Runs fn on a thread of its own (not the loop thread) and waits for it.
  static void from_app_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

  zelto_test::World w;
  zelto_test::Recorder rec;
  zelto_sdk::ZeltoAPI* api_ = nullptr;
};

size_t count_with(const std::vector<zelto_test::CbEvent>& events, uint32_t code) {
  size_t n = 0;
  for (const auto& e : events)
    for (uint32_t v : e.n) n += v == code;
  return n;
}

TEST_F(QueueBound, PastTheBoundRequestsAreRefusedWithTheirOutcomeAndTheEssentialOnesGoThrough) {
  zelto::Settings s = w.settings();
  s.task_queue_max_tasks = 2;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  LogCapture log;
  // The loop does not run meanwhile, so the bound is decided at each call.
  from_app_thread([&] {
    api.channelJoin("a");
    api.channelJoin("b");
    api.channelJoin("c");
    api.channelQueryUserNum("q");
    api.channelInviteUser("ch", "bob", 7);
    api.channelInvitePhone("ch", "13800000000", 0);
    api.channelInviteAccept("ch", "bob", 7);
    api.channelInviteRefuse("ch", "bob", 7);
    api.channelInviteEnd("ch", "bob", 7);
    api.dbg("key", "value");
    api.login("app1", "bound-user", "", 0, "d");
    api.channelLeave("a");
    api.logout();
  });
  EXPECT_EQ(mynet::task_budget_tasks(), 5u) << "two joins, then login, leave and logout";
  for (const char* op :
       {"channelJoin", "channelQueryUserNum", "channelInviteUser", "channelInvitePhone",
        "channelInviteAccept", "channelInviteRefuse", "channelInviteEnd", "dbg"})
    EXPECT_EQ(log.count(std::string("[if usr] ") + op + " refused: 2 operations"), 1u) << op;

  ASSERT_TRUE(run_until([&] { return rec.count("onInviteFailed") == 2; }));
  run_until([&] { return log.contains("[if usr] user_logout"); });
  // a and b were admitted and reach an engine with no session yet (901).
  const auto joins = rec.of("onChannelJoinFailed");
  ASSERT_EQ(joins.size(), 3u);
  ASSERT_EQ(count_with(joins, kTooManyQueued), 1u);
  for (const auto& join : joins) {
    if (join.n != std::vector<uint32_t>{kTooManyQueued}) {
      EXPECT_EQ(join.n, std::vector<uint32_t>{zelto_sdk::codes::kNoSession});
      continue;
    }
    EXPECT_EQ(join.s, std::vector<std::string>{"c"});
  }
  ASSERT_EQ(rec.count("onChannelQueryUserNumResult"), 1u);
  const zelto_test::CbEvent* query = rec.last("onChannelQueryUserNumResult");
  EXPECT_EQ(query->s, std::vector<std::string>{"q"});
  EXPECT_EQ(query->n, (std::vector<uint32_t>{kTooManyQueued, 0}));
  const auto invites = rec.of("onInviteFailed");
  EXPECT_EQ(invites[0].s, (std::vector<std::string>{"ch", "bob"}));
  EXPECT_EQ(invites[0].n, (std::vector<uint32_t>{7, kTooManyQueued}));
  EXPECT_EQ(invites[1].s, (std::vector<std::string>{"ch", "13800000000"}));
  EXPECT_EQ(invites[1].n, (std::vector<uint32_t>{0, kTooManyQueued}));
  EXPECT_STREQ(zelto_sdk::codeText(kTooManyQueued), "too many requests queued");

  // What was admitted reached the engine, in order; nothing refused did.
  const auto lines = zelto_test::engine_lines(log);
  std::vector<std::string> ops;
  for (const auto& l : lines)
    for (const char* op : {"user_channel_join channelID=", "user_login:", "user_channel_leave",
                           "user_logout", "user_invite", "user_dbg", "user_channel_query"})
      if (l.find(std::string("[if usr] ") + op) != std::string::npos) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"user_channel_join channelID=",
                                           "user_channel_join channelID=", "user_login:",
                                           "user_channel_leave", "user_logout"}));
}

TEST_F(QueueBound, StateCallsMergeWhileOneIsQueuedAndTheLatestValueWins) {
  zelto_sdk::ZeltoAPI& api = make_api(w.settings());
  LogCapture log;
  from_app_thread([&] {
    for (int i = 0; i < 1000; ++i) {
      api.setBackground(i % 2);         // ends with 1
      api.setNetworkStatus(1 - i % 2);  // ends with 0
      api.ping();
      api.dbg("key", "v" + std::to_string(i));
      api.dbg("other" + std::to_string(i % 3), "x" + std::to_string(i));
    }
  });
  EXPECT_LE(mynet::task_budget_tasks(), 4u) << "one dbg task per key";
  ASSERT_TRUE(run_until([&] { return log.contains("user_dbg a=\"other2\""); }));
  run_for(50);
  EXPECT_EQ(log.count("[if usr] user_set_background"), 1u);
  EXPECT_EQ(log.count("[if usr] user_set_background is_background=1"), 1u);
  EXPECT_EQ(log.count("[if usr] user_setNetworkStatus"), 1u);
  EXPECT_EQ(log.count("[if usr] user_setNetworkStatus isvalid=0"), 1u);
  EXPECT_EQ(log.count(" user_ping"), 1u);
  EXPECT_EQ(log.count("[if usr] user_dbg a=\"key\""), 1u);
  EXPECT_EQ(log.count("[if usr] user_dbg a=\"key\" b=\"v999\""), 1u);
  EXPECT_EQ(log.count("[if usr] user_dbg a=\"other0\" b=\"x999\""), 1u);
  EXPECT_EQ(log.count("[if usr] user_dbg a=\"other1\" b=\"x997\""), 1u);
  EXPECT_EQ(log.count("[if usr] user_dbg a=\"other2\" b=\"x998\""), 1u);

  // Once run, each call posts anew.
  from_app_thread([&] {
    api.setBackground(0);
    api.dbg("key", "again");
  });
  EXPECT_TRUE(run_until(
      [&] { return log.contains("is_background=0") && log.contains("a=\"key\" b=\"again\""); }));
}

// Queued control operations no longer hold the send bound: a send goes out
// while thousands of joins wait.
TEST_F(QueueBound, SendsAreAcceptedWhileControlOperationsWait) {
  zelto::Settings s = w.settings();
  s.send_queue_max_bytes = 64 * 1024;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  api.login("app1", "sender", "", 0, "d");
  ASSERT_TRUE(run_until([&] { return rec.count("onLoginSuccess") == 1; }));
  ASSERT_TRUE(run_until([] { return mynet::send_budget_held() == 0; }));
  LogCapture log;
  from_app_thread([&] {
    for (int i = 0; i < 5000; ++i) api.channelJoin("room" + std::to_string(i));
    api.messageAppSend("hello", "m1");
  });
  EXPECT_FALSE(log.contains("not sent"));
  EXPECT_EQ(mynet::task_budget_tasks(), 5000u);
  EXPECT_TRUE(run_until([&] { return rec.count("onMessageSent") == 1; }));
}

// A join that has run keeps its share while the engine waits for the answer
// (its record and timer live until the time-out), so joins the loop keeps up
// with cannot pile up engine state past the bound either.
TEST_F(QueueBound, AJoinKeepsItsShareUntilItsTimeOut) {
  zelto::Settings s = w.settings();
  s.task_queue_max_tasks = 1;
  s.join_timeout_ms = 400;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  LogCapture log;
  from_app_thread([&] { api.channelJoin("a"); });
  ASSERT_TRUE(run_until([&] { return log.contains("user_channel_join channelID=\"a\""); }));
  from_app_thread([&] { api.channelJoin("b"); });
  // "a" itself may fail too (no session), but with another code.
  const auto refused_b = [&] {
    for (const auto& e : rec.of("onChannelJoinFailed"))
      if (e.s == std::vector<std::string>{"b"} && e.n == std::vector<uint32_t>{kTooManyQueued})
        return true;
    return false;
  };
  ASSERT_TRUE(run_until(refused_b));
  ASSERT_TRUE(run_until([] { return mynet::task_budget_tasks() == 0; }, 5000));
  from_app_thread([&] { api.channelJoin("c"); });
  EXPECT_TRUE(run_until([&] { return log.contains("user_channel_join channelID=\"c\""); }));
  EXPECT_EQ(count_with(rec.of("onChannelJoinFailed"), kTooManyQueued), 1u);
}

// The real defaults: the queue holds at most 16 MiB of control operations
// (the byte bound comes first for small ones).
TEST_F(QueueBound, TheDefaultBoundHoldsSixteenMebibytesOfQueuedOperations) {
  zelto::Settings s = w.settings();
  const zelto::Settings d = zelto::Settings::defaults();
  EXPECT_EQ(d.task_queue_max_tasks, 100000u);
  EXPECT_EQ(d.task_queue_max_bytes, 16u << 20);
  s.task_queue_max_tasks = d.task_queue_max_tasks;
  s.task_queue_max_bytes = d.task_queue_max_bytes;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  LogCapture log;
  constexpr size_t kCalls = 80000;
  from_app_thread([&] {
    for (size_t i = 0; i < kCalls; ++i) api.channelInviteRefuse("c", "bob", 7);
  });
  const uint64_t queued = mynet::task_budget_tasks();
  EXPECT_LE(mynet::task_budget_bytes(), uint64_t{16} << 20);
  EXPECT_GT(mynet::task_budget_bytes(), (uint64_t{16} << 20) - 1024);
  EXPECT_EQ(log.count("[if usr] channelInviteRefuse refused:"), kCalls - queued);
  EXPECT_TRUE(run_until([&] { return log.count("[if usr] user_invite_refuse") == queued; }, 30000));
}

// Eight threads flood joins while the loop runs: what waits never exceeds the
// bound, and every join either reaches the engine or gets its refusal.
TEST_F(QueueBound, AFloodFromEightThreadsStaysWithinTheBoundAndEveryJoinHasAnOutcome) {
  zelto::Settings s = w.settings();
  s.task_queue_max_tasks = 300;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  LogCapture log;
  constexpr int kThreads = 8, kJoins = 3000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJoins; ++i) api.channelJoin("t" + std::to_string(t));
      ++done;
    });
  uint64_t most = 0;
  const bool finished = run_until(
      [&] {
        most = std::max(most, mynet::task_budget_tasks());
        return done.load() == kThreads;
      },
      60000);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished);
  EXPECT_LE(most, 300u);
  const size_t refused = log.count("[if usr] channelJoin refused:");
  EXPECT_GT(refused, 0u) << "the flood must have met the bound";
  ASSERT_TRUE(run_until(
      [&] {
        return count_with(rec.of("onChannelJoinFailed"), kTooManyQueued) == refused &&
               log.count("[if usr] user_channel_join channelID=") + refused ==
                   size_t{kThreads} * kJoins;
      },
      30000))
      << refused << " refused, " << log.count("[if usr] user_channel_join channelID=")
      << " reached the engine";
}

// Refusals on their way to the loop are bounded as well: past the limit the
// refusing thread waits until the loop has raised the ones before.
TEST_F(QueueBound, RefusalsWaitForTheLoopPastTheirLimit) {
  zelto::Settings s = w.settings();
  s.task_queue_max_tasks = 0;  // every join is refused
  s.refusals_pending_max = 16;
  s.task_queue_wait_ms = 30000;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  std::atomic<int> calls{0};
  std::thread app([&] {
    for (int i = 0; i < 200; ++i) {
      api.channelJoin("full");
      ++calls;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 16) << "the 17th refusal waits for the loop";
  EXPECT_TRUE(run_until([&] { return rec.count("onChannelJoinFailed") == 200; }, 30000));
  app.join();
  EXPECT_EQ(count_with(rec.of("onChannelJoinFailed"), kTooManyQueued), 200u);
}

// login, logout and channelLeave are never refused: past the bound they use a
// reserve, and past that too their caller waits for the loop to take tasks.
TEST_F(QueueBound, LeavePastTheReserveWaitsForTheLoopAndIsNeverRefused) {
  zelto::Settings s = w.settings();
  s.task_queue_max_tasks = 0;
  s.task_queue_reserve_tasks = 3;
  s.task_queue_wait_ms = 30000;
  zelto_sdk::ZeltoAPI& api = make_api(s);
  LogCapture log;
  std::atomic<int> calls{0};
  std::thread app([&] {
    for (int i = 0; i < 10; ++i) {
      api.channelLeave("x" + std::to_string(i));
      ++calls;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 3) << "the reserve holds three; the fourth waits";
  EXPECT_TRUE(run_until([&] { return log.count("[if usr] user_channel_leave") == 10; }, 30000));
  app.join();
  EXPECT_EQ(log.count("refused"), 0u);
}

}  // namespace
