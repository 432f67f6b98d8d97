// Two clients in one process through the development server: alice attached
// to the test's own loop, run on the test thread beside the test's own timer,
// bob on a thread of his own. They exchange channel and instant messages and
// go through an invitation; alice is stopped from the test's timer callback
// (pending until control is back in the loop), and in the end the loop has
// nothing left open: uv_loop_close returns 0.
#include <gtest/gtest.h>
#include <uv.h>

#include <string>
#include <thread>

#include "devserver_child_world.h"

namespace capi_test {
namespace {

struct TestLoop {
  uv_loop_t loop;
  uv_timer_t tick;      // the application's own timer; keeps uv_run(ONCE) short
  uv_timer_t watchdog;  // unreferenced: ends a run that would never end
  uint64_t ticks = 0;
  std::function<void()> in_tick;  // run once from the next tick
  bool watchdog_fired = false;

  TestLoop() {
    uv_loop_init(&loop);
    uv_timer_init(&loop, &tick);
    tick.data = this;
    uv_timer_start(
        &tick,
        [](uv_timer_t* t) {
          auto* self = static_cast<TestLoop*>(t->data);
          ++self->ticks;
          if (self->in_tick) {
            auto fn = std::move(self->in_tick);
            self->in_tick = nullptr;
            fn();
          }
        },
        5, 5);
    uv_timer_init(&loop, &watchdog);
    watchdog.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&watchdog));
  }

  bool run_until(const std::function<bool()>& cond, uint32_t timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond() && Clock::now() < deadline) uv_run(&loop, UV_RUN_ONCE);
    return cond();
  }

  // Runs until nothing referenced is left, at most timeout_ms.
  bool run_out(uint32_t timeout_ms) {
    uv_timer_start(
        &watchdog,
        [](uv_timer_t* t) {
          static_cast<TestLoop*>(t->data)->watchdog_fired = true;
          uv_stop(t->loop);
        },
        timeout_ms, 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_timer_stop(&watchdog);
    return !watchdog_fired;
  }
};

TEST(CapiTwoClients, OneOnTheTestsLoopOneOnItsOwnThread) {
  DevServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  TestLoop tl;
  Recorder ra, rb;
  const zeltosdk_options oa = options_for(server, ZELTOSDK_LOOP_ATTACHED, &tl.loop);
  const zeltosdk_options ob = options_for(server);
  const zeltosdk_callbacks ca = ra.callbacks(), cbb = rb.callbacks();
  zeltosdk_client* alice = zeltosdk_client_new(&oa, &ca, &ra);
  zeltosdk_client* bob = zeltosdk_client_new(&ob, &cbb, &rb);
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  const auto has = [](const Recorder& r, const char* name, size_t n = 1) {
    return [&r, name, n] { return r.count(name) >= n; };
  };

  ASSERT_EQ(login(alice, "capi", "alice"), ZELTOSDK_OK);
  ASSERT_EQ(login(bob, "capi", "bob"), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until([&] { return ra.count("login_success") && rb.count("login_success"); }))
      << "alice: " << ra.trace() << "\nbob: " << rb.trace();
  const uint32_t alice_uid = ra.of("login_success")[0].n[0];
  const uint32_t bob_uid = rb.of("login_success")[0].n[0];

  ASSERT_EQ(zeltosdk_channel_join(alice, "lobby", 5), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until(has(ra, "channel_user_list")));
  ASSERT_EQ(zeltosdk_channel_join(bob, "lobby", 5), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until(has(ra, "channel_user_joined", 2))) << ra.trace();

  ASSERT_EQ(zeltosdk_message_channel_send(alice, "lobby", 5, "from alice", 10, "c1", 2),
            ZELTOSDK_OK);
  ASSERT_EQ(zeltosdk_message_channel_send(bob, "lobby", 5, "from bob", 8, "c2", 2), ZELTOSDK_OK);
  ASSERT_EQ(zeltosdk_message_instant_send(alice, "bob", 3, bob_uid, "im a", 4, "i1", 2),
            ZELTOSDK_OK);
  ASSERT_EQ(zeltosdk_message_instant_send(bob, "alice", 5, alice_uid, "im b", 4, "i2", 2),
            ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until([&] {
    return ra.count("message_channel_receive") && rb.count("message_channel_receive") &&
           ra.count("message_instant_receive") && rb.count("message_instant_receive");
  })) << "alice: " << ra.trace() << "\nbob: " << rb.trace();
  EXPECT_EQ(rb.of("message_channel_receive")[0].s,
            (std::vector<std::string>{"lobby", "alice", "from alice"}));
  EXPECT_EQ(ra.of("message_channel_receive")[0].s,
            (std::vector<std::string>{"lobby", "bob", "from bob"}));
  EXPECT_EQ(rb.of("message_instant_receive")[0].s, (std::vector<std::string>{"alice", "im a"}));
  EXPECT_EQ(ra.of("message_instant_receive")[0].n, (std::vector<uint32_t>{bob_uid}));

  // bob calls alice, she accepts from her loop, he hangs up.
  ASSERT_EQ(zeltosdk_channel_invite_user(bob, "call", 4, "alice", 5, 0), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until(has(ra, "invite_received"))) << ra.trace();
  ASSERT_EQ(zeltosdk_channel_invite_accept(alice, "call", 4, "bob", 3, bob_uid), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until(has(rb, "invite_accepted_by_peer"))) << rb.trace();
  ASSERT_EQ(zeltosdk_channel_invite_end(bob, "call", 4, "alice", 5, alice_uid), ZELTOSDK_OK);
  ASSERT_TRUE(tl.run_until(has(ra, "invite_end_by_peer"))) << ra.trace();
  EXPECT_EQ(ra.of("invite_end_by_peer")[0].s, (std::vector<std::string>{"call", "bob"}));

  // Callbacks ran where each client's loop runs.
  ASSERT_EQ(ra.threads().size(), 1u);
  EXPECT_EQ(ra.threads()[0], std::this_thread::get_id());
  ASSERT_EQ(rb.threads().size(), 1u);
  EXPECT_NE(rb.threads()[0], std::this_thread::get_id());
  EXPECT_GT(tl.ticks, 0u);

  // bob from a thread that is not his: done when it returns.
  EXPECT_EQ(zeltosdk_client_stop(bob, 5000), ZELTOSDK_OK);
  rb.mark_stopped();
  // alice from the test's timer, beside her on the loop but outside her own
  // callbacks: stop runs her remaining work right there and is done.
  int stop_result = -1;
  tl.in_tick = [&] {
    stop_result = zeltosdk_client_stop(alice, 5000);
    ra.mark_stopped();
    uv_close(reinterpret_cast<uv_handle_t*>(&tl.tick), nullptr);
  };
  EXPECT_TRUE(tl.run_out(5000)) << "alice's handles still open after her stop";
  EXPECT_EQ(stop_result, ZELTOSDK_OK)
      << "zeltosdk_c.h: on the attached loop's thread, outside the client's callbacks, stop "
         "finishes before it returns";
  EXPECT_EQ(zeltosdk_login(alice, "v", 1, "a", 1, "", 0, 0, "", 0), ZELTOSDK_ERR_NO_CLIENT);
  zeltosdk_client_free(alice);
  zeltosdk_client_free(bob);
  EXPECT_EQ(ra.late.load(), 0);
  EXPECT_EQ(rb.late.load(), 0);
  EXPECT_EQ(ra.inside.load() + rb.inside.load(), 0);

  uv_close(reinterpret_cast<uv_handle_t*>(&tl.watchdog), nullptr);
  uv_run(&tl.loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&tl.loop), 0);
}

}  // namespace
}  // namespace capi_test
