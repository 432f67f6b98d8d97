// zeltosdk_client_stop in every state a client can be in, for both loop
// modes: while the account lookup hangs, while the connect hangs (a black
// hole) or the login is unanswered, logged in, reconnecting after the server
// died, with 16 MiB of sends queued, from inside a callback, and from eight
// threads at once. Each time stop returns within its time-out, no callback
// runs once it returned, and after free the process has the fds and threads
// it had before the client (an attached client's loop closes with nothing
// left open).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devserver_child_world.h"

namespace capi_test {
namespace {

enum class How { from_test, from_callback, from_8_threads };

struct Ctx {
  DevServer* server = nullptr;
  Recorder rec;
  zeltosdk_options opt{};
  std::atomic<zeltosdk_client*> c{nullptr};
  std::unique_ptr<MuteListener> mute;
  std::unique_ptr<BlackholePort> hole;
  std::unique_ptr<DevServer> own;     // a server of this case alone (it gets killed)
  std::atomic<int> cb_result{-1};     // stop's result inside the callback
};

struct StopRow {
  const char* name;
  // Before the client exists: listeners and options.
  void (*prepare)(Ctx&);
  // The client exists: bring it into the state.
  void (*arrange)(Ctx&);
  How how;
  uint32_t timeout_ms;
  bool may_time_out;
  // After a stop that returned in time (may be null).
  void (*after)(Ctx&) = nullptr;
};

bool logged_in(Ctx& x) {
  return login(x.c, "capi", "stopper") == ZELTOSDK_OK && x.rec.wait_for("login_success", 1, 8000);
}

const StopRow kRows[] = {
    {"AccountLookupUnanswered",
     [](Ctx& x) {
       x.mute = std::make_unique<MuteListener>();
       x.opt = options_with_ports(*x.server, x.server->link_port, x.mute->port());
       x.opt.account_lookup_timeout_ms = 30000;
       x.opt.account_check_ms = 60000;
     },
     [](Ctx& x) {
       ASSERT_EQ(login(x.c, "capi", "stopper"), ZELTOSDK_OK);
       std::this_thread::sleep_for(std::chrono::milliseconds(200));
       EXPECT_EQ(x.rec.count("login_success") + x.rec.count("login_failed"), 0u);
     },
     How::from_test, 3000, false},
    {"ConnectIntoABlackHole",
     [](Ctx& x) {
       x.hole = std::make_unique<BlackholePort>();
       ASSERT_TRUE(x.hole->ok()) << "could not fill a listen queue";
       x.opt = options_with_ports(*x.server, x.hole->port(), x.server->account_port);
       x.opt.connect_timeout_ms = 30000;
       x.opt.account_check_ms = 60000;
     },
     [](Ctx& x) {
       ASSERT_EQ(login(x.c, "capi", "stopper"), ZELTOSDK_OK);
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       EXPECT_EQ(x.rec.count("login_success") + x.rec.count("login_failed"), 0u);
     },
     How::from_test, 3000, false},
    {"LoginUnanswered",
     [](Ctx& x) {
       x.mute = std::make_unique<MuteListener>();
       x.opt = options_with_ports(*x.server, x.mute->port(), x.server->account_port);
       x.opt.login_timeout_ms = 30000;
       x.opt.account_check_ms = 60000;
     },
     [](Ctx& x) {
       ASSERT_EQ(login(x.c, "capi", "stopper"), ZELTOSDK_OK);
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       EXPECT_EQ(x.rec.count("login_success") + x.rec.count("login_failed"), 0u);
     },
     How::from_test, 3000, false},
    {"LoggedIn", [](Ctx& x) { x.opt = options_for(*x.server); },
     [](Ctx& x) { ASSERT_TRUE(logged_in(x)) << x.rec.trace(); }, How::from_test, 3000, false},
    {"ReconnectingAfterTheServerDied",
     [](Ctx& x) {
       x.own = std::make_unique<DevServer>();
       ASSERT_TRUE(x.own->ok()) << x.own->output();
       x.opt = options_for(*x.own);
       x.opt.reconnect_window_ms = 30000;
     },
     [](Ctx& x) {
       ASSERT_TRUE(logged_in(x)) << x.rec.trace();
       x.own->kill();
       ASSERT_TRUE(x.rec.wait_for("reconnecting", 1, 5000)) << x.rec.trace();
     },
     How::from_test, 3000, false},
    {"SixteenMiBOfSendsQueued",
     [](Ctx& x) {
       x.opt = options_for(*x.server);
       x.opt.send_queue_max_bytes = 64u << 20;
       x.opt.task_queue_max_bytes = 64u << 20;
       x.opt.task_queue_max_tasks = 1u << 20;
     },
     [](Ctx& x) {
       ASSERT_TRUE(logged_in(x)) << x.rec.trace();
       const std::string msg(16 * 1024, 'q');
       size_t queued = 0;
       for (int i = 0; i < 1024; ++i) {
         const int r = zeltosdk_message_channel_send(x.c, "sink", 4, msg.data(), msg.size(), "", 0);
         ASSERT_EQ(r, ZELTOSDK_OK) << "send " << i;
         queued += msg.size();
       }
       EXPECT_EQ(queued, 16u << 20);
     },
     How::from_test, 3000, true,
     // Each accepted send was either sent or failed, exactly once.
     [](Ctx& x) {
       EXPECT_EQ(x.rec.count("message_sent") + x.rec.count("message_failed"), 1024u);
       for (const Event& e : x.rec.of("message_failed"))
         EXPECT_TRUE(e.n[0] == ZELTOSDK_SEND_STOPPED || e.n[0] == ZELTOSDK_SEND_NO_LINK) << e.n[0];
     }},
    {"FromInsideACallback",
     [](Ctx& x) {
       x.opt = options_for(*x.server);
       x.rec.on_event = [&x](const Event& e) {
         if (e.name != "login_success") return;
         x.cb_result = zeltosdk_client_stop(x.c, 3000);
         x.rec.mark_stopped();
       };
     },
     [](Ctx& x) {
       ASSERT_EQ(login(x.c, "capi", "stopper"), ZELTOSDK_OK);
       ASSERT_TRUE(wait_until([&] { return x.cb_result.load() != -1; }, 8000)) << x.rec.trace();
       EXPECT_EQ(x.cb_result.load(), ZELTOSDK_STOP_PENDING);
     },
     How::from_callback, 3000, false},
    {"FromEightThreadsAtOnce", [](Ctx& x) { x.opt = options_for(*x.server); },
     [](Ctx& x) { ASSERT_TRUE(logged_in(x)) << x.rec.trace(); }, How::from_8_threads, 3000,
     false},
};

struct Case {
  const StopRow* row;
  int mode;
};

// gtest would print the struct's bytes, padding included.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.row->name << (c.mode == ZELTOSDK_LOOP_ATTACHED ? " attached" : " own thread");
}

class CapiStop : public ::testing::TestWithParam<Case> {};

TEST_P(CapiStop, ReturnsInTimeAndNothingComesAfter) {
  const StopRow& row = *GetParam().row;
  const bool attached = GetParam().mode == ZELTOSDK_LOOP_ATTACHED;
  warm_up_libuv();
  DevServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  Ctx x;
  x.server = &server;
  row.prepare(x);
  if (HasFatalFailure()) return;
  std::unique_ptr<LoopThread> loop;
  if (attached) loop = std::make_unique<LoopThread>();
  x.opt.loop_mode = GetParam().mode;
  x.opt.loop = attached ? loop->loop() : nullptr;

  const size_t fds0 = open_fds(), threads0 = thread_count();
  const zeltosdk_callbacks cb = x.rec.callbacks();
  const auto create = [&] { x.c = zeltosdk_client_new(&x.opt, &cb, &x.rec); };
  if (attached) {
    ASSERT_TRUE(loop->call(create));
  } else {
    create();
  }
  ASSERT_NE(x.c.load(), nullptr);
  row.arrange(x);

  if (row.how == How::from_test) {
    const auto t0 = Clock::now();
    const int r = zeltosdk_client_stop(x.c, row.timeout_ms);
    const auto took = Clock::now() - t0;
    x.rec.mark_stopped();
    EXPECT_EQ(x.rec.inside.load(), 0) << "a callback still ran when stop returned";
    EXPECT_TRUE(r == ZELTOSDK_OK || (row.may_time_out && r == ZELTOSDK_ERR_TIMEOUT))
        << r << " " << zeltosdk_strerror(static_cast<uint32_t>(r));
    EXPECT_LT(took, std::chrono::milliseconds(row.timeout_ms + 1500));
    EXPECT_EQ(zeltosdk_client_stop(x.c, row.timeout_ms), r) << "a later stop: the first's state";
    if (r == ZELTOSDK_OK && row.after) row.after(x);
    if (r == ZELTOSDK_OK) {
      // Queued, written, dropped or cut off with the link: every send's bytes are back.
      zeltosdk_stats s{};
      s.size = sizeof(s);
      ASSERT_EQ(zeltosdk_client_stats(x.c, &s), ZELTOSDK_OK);
      EXPECT_EQ(s.send_bytes_held, 0u);
    }
  } else if (row.how == How::from_8_threads) {
    std::atomic<int> ready{0}, ok{0};
    std::atomic<bool> go{false};
    std::atomic<int64_t> slowest_ms{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        const auto t0 = Clock::now();
        const int r = zeltosdk_client_stop(x.c, row.timeout_ms);
        x.rec.mark_stopped();
        if (x.rec.inside.load() != 0) x.rec.late.fetch_add(1);
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        int64_t prev = slowest_ms.load();
        while (ms > prev && !slowest_ms.compare_exchange_weak(prev, ms)) {
        }
        ok += r == ZELTOSDK_OK;
      });
    EXPECT_TRUE(wait_until([&] { return ready.load() == 8; }, 5000));
    go = true;  // also when some were late: every thread ends
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_LT(slowest_ms.load(), row.timeout_ms + 1500);
  }
  // A callback that broke the rule would show within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(x.rec.late.load(), 0) << x.rec.trace();
  EXPECT_EQ(zeltosdk_message_app_send(x.c, "m", 1, "", 0), ZELTOSDK_ERR_NO_CLIENT);

  const auto t0 = Clock::now();
  zeltosdk_client_free(x.c);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(6000));
  EXPECT_EQ(x.rec.late.load(), 0) << x.rec.trace();
  EXPECT_TRUE(wait_until([&] { return open_fds() == fds0 && thread_count() == threads0; }, 5000))
      << "fds " << fds0 << " -> " << open_fds() << ", threads " << threads0 << " -> "
      << thread_count() << "\nfds now: " << fd_list();
  if (attached) {
    EXPECT_EQ(loop->finish(5000), 0) << "the client left a handle open";
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const StopRow& r : kRows)
    for (int mode : {ZELTOSDK_LOOP_OWN_THREAD, ZELTOSDK_LOOP_ATTACHED}) out.push_back({&r, mode});
  return out;
}

INSTANTIATE_TEST_SUITE_P(States, CapiStop, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.row->name) +
                                  (i.param.mode == ZELTOSDK_LOOP_ATTACHED ? "_Attached"
                                                                          : "_OwnThread");
                         });

}  // namespace
}  // namespace capi_test
