// The reconnect policy of C interface clients, with the fault proxy taking
// the link server away: a client that rides an outage out comes back soon
// after the server does and is in its channel again; one with the old rule
// gives up with on_logout(102); many clients cut at once spread their
// attempts by the jitter; the application's chooser sets each wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proxied_servers_world.h"
#include "mynetlib/event_loop.h"
#include "testsupport/loop_harness.h"

using capi_test::Client;
using capi_test::CWorld;
using capi_test::Event;
using capi_test::wait_for;
using mynet::now_ms;

namespace {

// A reconnect_delay chooser that records its calls and returns `value`
// (0: the proposed wait).
struct Chooser {
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // (attempt, proposed)
  uint32_t value = 0;

  static uint32_t choose(void* user, uint32_t attempt, uint32_t proposed) {
    auto* self = static_cast<Chooser*>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->calls.emplace_back(attempt, proposed);
    return self->value ? self->value : proposed;
  }
  std::vector<std::pair<uint32_t, uint32_t>> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  void attach(zeltosdk_options& o) {
    o.reconnect_delay = &Chooser::choose;
    o.reconnect_delay_user = this;
  }
};

class ReconnectPolicy : public ::testing::Test {
 protected:
  // Through the proxy, riding out with waits of first_ms doubling to max_ms.
  zeltosdk_options ride_out(uint32_t first_ms, uint32_t max_ms, uint32_t jitter_pct) const {
    zeltosdk_options o = world.options(true);
    EXPECT_EQ(o.reconnect_backoff, 1) << "riding out is the C interface's default";
    o.reconnect_wait_first_ms = first_ms;
    o.reconnect_wait_max_ms = max_ms;
    o.reconnect_wait_factor_pct = 200;
    o.reconnect_jitter_pct = jitter_pct;
    return o;
  }
  // Takes the link server away: new connections refused, live ones cut.
  void outage_begins() {
    world.proxy.set_refuse(true);
    world.proxy.cut();
  }

  zelto_test::LogCapture log;
  CWorld world;
};

}  // namespace

TEST_F(ReconnectPolicy, RideOutClientComesBackIntoItsChannelSoonAfterTheServer) {
  constexpr uint32_t kFirst = 200, kMax = 1000, kJitter = 20;
  Client* amy = world.logged_in("amy", ride_out(kFirst, kMax, kJitter));
  Client* bob = world.logged_in("bob", world.options(false));  // straight to the server
  ASSERT_TRUE(amy && bob);
  ASSERT_TRUE(amy->join("room") && bob->join("room"));

  outage_begins();
  const unsigned long long down_at = now_ms();
  zelto_test::run_for(3000);
  EXPECT_EQ(amy->count("reconnected"), 0u);
  // A ping asked for inside the last wait has no link to go out on: it
  // neither starts an attempt nor, unanswered, ends the relogin.
  EXPECT_EQ(zeltosdk_ping(amy->c()), ZELTOSDK_OK);
  zelto_test::run_for(20);
  const unsigned long long back_at = now_ms();
  world.proxy.set_refuse(false);
  ASSERT_TRUE(wait_for([&] { return amy->count("reconnected") == 1; }, 4000)) << amy->trace();
  const Event reconnected = amy->of("reconnected")[0];
  // Within about one longest wait of the server's return.
  EXPECT_LE(reconnected.at_ms - back_at, kMax * (100 + kJitter) / 100 + 400) << amy->trace();

  // One on_reconnecting per attempt, numbered from 1, each one wait after
  // the one before (an attempt to a refusing server fails within milliseconds).
  const std::vector<Event> attempts = amy->of("reconnecting");
  ASSERT_GE(attempts.size(), 4u) << "waits of 200, 400, 800 and 1000 ms fit a 3 s outage";
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].n[0], i + 1) << amy->trace();
    if (i == 0) {
      EXPECT_LE(attempts[0].at_ms - down_at, 200u) << "the cut is seen at once";
      continue;
    }
    const double wait = std::min<double>(kFirst << (i - 1), kMax);
    const double gap = static_cast<double>(attempts[i].at_ms - attempts[i - 1].at_ms);
    EXPECT_GE(gap, wait * (100 - kJitter) / 100 - 5) << "attempt " << i + 1;
    EXPECT_LE(gap, wait * (100 + kJitter) / 100 + 250) << "attempt " << i + 1;
  }
  EXPECT_LT(attempts.back().at_ms, reconnected.at_ms);
  EXPECT_EQ(amy->count("logout"), 0u);

  // In the channel again: a message bob sends now reaches amy.
  ASSERT_TRUE(wait_for([&] { return world.is_member("room", "amy"); }, 2000));
  ASSERT_EQ(zeltosdk_message_channel_send(bob->c(), "room", 4, "welcome back", 12, "b1", 2),
            ZELTOSDK_OK);
  ASSERT_TRUE(wait_for([&] { return amy->count("channel_received") == 1; }, 2000)) << amy->trace();
  const Event got = amy->of("channel_received")[0];
  EXPECT_EQ(got.s, (std::vector<std::string>{"room", "bob", "welcome back"}));
  // And the link it came back on stays: no attempt after the return.
  const size_t attempts_made = amy->count("reconnecting");
  zelto_test::run_for(1000);
  EXPECT_EQ(amy->count("reconnecting"), attempts_made) << amy->trace();
  EXPECT_EQ(amy->stats().reconnections, 1u);
}

TEST_F(ReconnectPolicy, WithoutBackoffTheOldRuleEndsTheSessionWithLogout102) {
  zeltosdk_options o = world.options(true);
  o.reconnect_backoff = 0;
  o.reconnect_max = 3;
  o.reconnect_window_ms = 2000;
  Client* amy = world.logged_in("amy", o);
  ASSERT_TRUE(amy);
  outage_begins();
  ASSERT_TRUE(wait_for([&] { return amy->count("logout") == 1; }, 5000)) << amy->trace();
  EXPECT_EQ(amy->of("logout")[0].n[0], 102u);
  const std::vector<Event> attempts = amy->of("reconnecting");
  ASSERT_GE(attempts.size(), 1u);
  EXPECT_LE(attempts.size(), 3u) << amy->trace();
  for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i].n[0], i + 1);
  EXPECT_EQ(amy->count("reconnected"), 0u);
  world.proxy.set_refuse(false);
  zelto_test::run_for(300);
  EXPECT_EQ(amy->count("reconnected") + amy->count("login_success"), 1u) << "no session came back";
  EXPECT_EQ(amy->stats().state, static_cast<uint32_t>(ZELTOSDK_STATE_CLOSED));
}

// 50 clients behind one proxy lose their links in the same instant: the
// jitter (+-20 % of 1 s) spreads their first attempts, and each comes back
// when its own proposed wait has passed.
TEST_F(ReconnectPolicy, ClientsCutAtOnceSpreadTheirAttemptsByTheJitter) {
  constexpr size_t kClients = 50;
  constexpr uint32_t kWait = 1000, kJitter = 20;
  std::vector<std::unique_ptr<Chooser>> choosers;
  std::vector<Client*> clients;
  for (size_t i = 0; i < kClients; ++i) {
    choosers.push_back(std::make_unique<Chooser>());
    zeltosdk_options o = ride_out(kWait, kWait, kJitter);
    choosers.back()->attach(o);
    Client& c = world.add(o);
    ASSERT_NE(c.c(), nullptr);
    const std::string account = "u" + std::to_string(i);
    ASSERT_EQ(zeltosdk_login(c.c(), CWorld::kVid, 4, account.data(), account.size(), "t", 1, 0,
                             "d", 1),
              ZELTOSDK_OK);
    clients.push_back(&c);
  }
  auto all = [&](const char* name) {
    return std::all_of(clients.begin(), clients.end(),
                       [&](Client* c) { return c->count(name) == 1; });
  };
  ASSERT_TRUE(wait_for([&] { return all("login_success"); }, 10000));

  // Taken before the cut: a client may notice it before this thread runs again.
  const unsigned long long cut_at = now_ms();
  world.proxy.cut();
  ASSERT_TRUE(wait_for([&] { return all("reconnected"); }, 5000));
  std::vector<double> back;  // each client's return after the cut, ms
  for (size_t i = 0; i < kClients; ++i) {
    const double at = static_cast<double>(clients[i]->of("reconnected")[0].at_ms - cut_at);
    back.push_back(at);
    const auto calls = choosers[i]->taken();
    ASSERT_EQ(calls.size(), 1u) << "client " << i;
    EXPECT_EQ(calls[0].first, 1u);
    const double proposed = calls[0].second;
    EXPECT_GE(proposed, kWait * (100 - kJitter) / 100.0) << "client " << i;
    EXPECT_LE(proposed, kWait * (100 + kJitter) / 100.0) << "client " << i;
    // The attempt came when the proposed wait had passed, not before.
    EXPECT_GE(at, proposed - 5) << "client " << i;
    EXPECT_LE(at, proposed + 400) << "client " << i;
  }
  const auto [lo, hi] = std::minmax_element(back.begin(), back.end());
  const double window = 2.0 * kWait * kJitter / 100;  // 400 ms
  EXPECT_GE(*hi - *lo, window / 3) << "returns between " << *lo << " and " << *hi << " ms";
  std::set<int> slots;  // 10 ms slots that saw a return
  for (double at : back) slots.insert(static_cast<int>(at / 10));
  EXPECT_GE(slots.size(), 10u) << "the returns bunch together";
}

// The chooser is asked for every wait with the attempt and the proposed wait
// (here 20 s doubling to 60 s, no jitter), and its answer is the wait.
TEST_F(ReconnectPolicy, TheChoosersWaitIsTheOneUsed) {
  Chooser chooser;
  chooser.value = 100;
  zeltosdk_options o = ride_out(20000, 60000, 0);
  chooser.attach(o);
  Client* amy = world.logged_in("amy", o);
  ASSERT_TRUE(amy);
  outage_begins();
  // Proposed waits would keep even the second attempt 20 s away.
  ASSERT_TRUE(wait_for([&] { return amy->count("reconnecting") >= 4; }, 3000)) << amy->trace();
  world.proxy.set_refuse(false);
  ASSERT_TRUE(wait_for([&] { return amy->count("reconnected") == 1; }, 1500)) << amy->trace();
  const auto calls = chooser.taken();
  ASSERT_EQ(calls.size(), amy->count("reconnecting"));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first, i + 1);
    EXPECT_EQ(calls[i].second, std::min<uint32_t>(20000u << i, 60000u)) << "attempt " << i + 1;
  }
}
