// Seeded chaos runs (sharded for CTest), the replay of one seed, and the
// generator and checker on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <set>
#include <sstream>

#include "chaos_run.h"
#include "chaos_schedule.h"
#include "chaos_trace.h"
#include "testsupport/loop_harness.h"

namespace zelto_chaos {
namespace {

// An unset or empty variable gives fallback. Text that does not start with a decimal number gives
// 0, so ZELTO_CHAOS_COUNT=abc counts as 0 and the long run is skipped.
uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// With the default 25 seeds per shard this makes 200 seeds. The generator's coverage test below
// walks the same range with its own literal 25, so a change to the default has to be made in both
// places.
constexpr uint32_t kShards = 8;

// The failure message of one seed: what broke, the schedule and how to replay it.
std::string report(uint64_t seed, const RunResult& r) {
  std::ostringstream os;
  os << "chaos seed " << seed << " over " << net_name(r.net) << " failed ("
     << r.violations.size() << " violations):\n";
  size_t shown = 0;
  for (const auto& v : r.violations) {
    if (++shown > 12) break;
    os << "  " << v << '\n';
  }
  os << describe(generate(seed, chaos_timing()));
  os << "replay: " << replay_command(seed) << '\n';
  return os.str();
}

// What the schedules of a run went through, to show that they bite.
struct Tally {
  uint64_t logins = 0, failures = 0, logouts = 0, reconnecting = 0, reconnected = 0;
  uint64_t confirmed = 0, at_server = 0, must_arrive = 0, received = 0, join_timeouts = 0;
  uint64_t stops[3] = {0, 0, 0};  // by how, schedules' stops only
  uint64_t nets[3] = {0, 0, 0};   // runs by network
  uint64_t ipv6_missing = 0;      // IPv6 schedules run over IPv4: no ::1
  void add(const RunResult& r) {
    ++nets[static_cast<int>(r.net)];
    ipv6_missing += r.ipv6_missing;
    add(r.trace);
  }
  void add(const Trace& t) {
    for (const EngineTrace& et : t.engines) {
      if (et.stop.made && et.stop.how < 3) ++stops[et.stop.how];
      for (const Entry& e : et.entries) {
        if (e.type != Entry::kCallback) continue;
        logins += e.name == "onLoginSuccess";
        failures += e.name == "onLoginFailed";
        logouts += e.name == "onLogout";
        reconnecting += e.name == "onReconnecting";
        reconnected += e.name == "onReconnected";
        confirmed += e.name == "onMessageSent";
        received += e.name == "onMessageAppReceived" || e.name == "onMessageInstantReceive" ||
                    e.name == "onMessageChannelReceive";
        join_timeouts += e.name == "onChannelJoinFailed" && !e.n.empty() && e.n[0] == 301;
        must_arrive += e.name == "onMessageSent" && et.healed_logined && e.conn_id == et.healed_conn_id;
      }
    }
    at_server += t.server_got.size();
  }
  std::string text() const {
    std::ostringstream os;
    os << logins << " logins, " << failures << " failed logins, " << logouts << " logouts, "
       << reconnecting << " onReconnecting, " << reconnected << " onReconnected, " << confirmed
       << " messages confirmed (" << must_arrive << " on links that stayed up), " << at_server
       << " at the server, " << received << " received, " << join_timeouts << " join time-outs, "
       << stops[0] << '/' << stops[1] << '/' << stops[2]
       << " stops between steps/inside a callback/from another thread; " << nets[0] << '/'
       << nets[1] << '/' << nets[2] << " runs over IPv4/IPv6/TLS";
    if (ipv6_missing)
      os << " (" << ipv6_missing << " IPv6 schedules ran over IPv4: IPv6 is disabled on lo)";
    return os.str();
  }
};

// Runs seeds [first, first + count); returns the failing ones.
std::vector<uint64_t> run_seeds(uint64_t first, uint64_t count, Tally* tally = nullptr) {
  std::vector<uint64_t> failed;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const RunResult r = run_seed(seed);
    if (tally) tally->add(r);
    if (!r.violations.empty()) {
      failed.push_back(seed);
      ADD_FAILURE() << report(seed, r);
    }
  }
  return failed;
}

// The parameter is the shard's index, from 0 to kShards - 1.
class ChaosShard : public ::testing::TestWithParam<uint32_t> {};

// ZELTO_CHAOS_PER_SHARD schedules per shard (25 by default), starting at
// ZELTO_CHAOS_BASE (0): the shards together cover a contiguous range of seeds.
TEST_P(ChaosShard, SchedulesKeepTheInvariants) {
  const uint64_t per_shard = env_u64("ZELTO_CHAOS_PER_SHARD", 25);
  const uint64_t base = env_u64("ZELTO_CHAOS_BASE", 0);
  Tally tally;
  // With base 0 and 25 per shard, shard 3 runs seeds 75 to 99 and shard 4 goes on at 100, so
  // neighbouring shards neither overlap nor leave a gap.
  const auto failed = run_seeds(base + GetParam() * per_shard, per_shard, &tally);
  std::printf("chaos shard %u: %s\n", GetParam(), tally.text().c_str());
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << per_shard << " schedules failed";
}

// Range leaves out its end, so the indexes are 0 to 7. The 0u makes them uint32_t, as the
// fixture's parameter type needs.
INSTANTIATE_TEST_SUITE_P(Shards, ChaosShard, ::testing::Range(0u, kShards));

// ZELTO_CHAOS_SEED=N replays one schedule and prints its whole trace on failure.
TEST(ChaosReplay, Seed) {
  const char* v = std::getenv("ZELTO_CHAOS_SEED");
  if (!v || !*v) GTEST_SKIP() << "set ZELTO_CHAOS_SEED to replay a schedule";
  const uint64_t seed = std::strtoull(v, nullptr, 10);
  // ZELTO_CHAOS_LOG=text also prints the library's log lines containing text.
  const char* filter = std::getenv("ZELTO_CHAOS_LOG");
  std::unique_ptr<zelto_test::LogCapture> log;
  if (filter) log.reset(new zelto_test::LogCapture());
  // ZELTO_CHAOS_NO_STOP=1 plays the schedule without its stop step: does the
  // failure need the stop?
  Schedule schedule = generate(seed, chaos_timing());
  if (env_u64("ZELTO_CHAOS_NO_STOP", 0) != 0)
    schedule.steps.erase(std::remove_if(schedule.steps.begin(), schedule.steps.end(),
                                        [](const Step& st) { return st.kind == Kind::kStop; }),
                         schedule.steps.end());
  // ZELTO_CHAOS_NET=ipv4|ipv6|tls plays it over that network instead: does
  // the failure need TLS, or IPv6?
  if (const char* net = std::getenv("ZELTO_CHAOS_NET")) {
    bool known = false;
    for (Net n : {Net::kIpv4, Net::kIpv6, Net::kTls}) {
      std::string name = net_name(n);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == net) {
        schedule.net = n;
        known = true;
      }
    }
    ASSERT_TRUE(known) << "ZELTO_CHAOS_NET=" << net << ": ipv4, ipv6 or tls";
  }
  const RunResult r = run_schedule(schedule);
  if (log)
    for (const auto& line : log->lines())
      if (line.find(filter) != std::string::npos) std::printf("%s\n", line.c_str());
  std::ostringstream trace;
  for (size_t i = 0; i < r.trace.engines.size(); ++i) {
    trace << "engine " << i << ":\n";
    const auto& es = r.trace.engines[i].entries;
    for (size_t k = 0; k < es.size(); ++k) {
      const Entry& e = es[k];
      trace << "  #" << k << " +" << e.at_ms - es.front().at_ms << (e.type == Entry::kCall ? " call " : "   cb ")
            << e.name;
      for (const auto& s : e.s) trace << " \"" << s << '"';
      for (uint32_t n : e.n) trace << ' ' << n;
      trace << " [state " << e.state << " conn " << e.conn_id << " epoch " << e.epoch << " seq "
            << e.seq;
      if (e.call >= 0) trace << " in #" << e.call;
      trace << "]\n";
    }
    const StopRecord& st = r.trace.engines[i].stop;
    if (st.made)
      trace << "  stop (" << stop_how_name(st.how) << ") at #" << st.entry << " returned "
            << st.first_status << " at seq " << st.returned_seq << ", then " << st.final_status
            << "; an operation after it " << st.op_after << '\n';
  }
  EXPECT_TRUE(r.violations.empty()) << report(seed, r) << trace.str();
}

// ZELTO_CHAOS_COUNT=N [ZELTO_CHAOS_FIRST=M] runs a long range locally and
// prints the pass/fail counts and the time taken.
TEST(ChaosRange, Seeds) {
  const uint64_t count = env_u64("ZELTO_CHAOS_COUNT", 0);
  // Skipping a count of 0 also keeps first + count - 1 below from naming a seed before the first
  // one.
  if (count == 0) GTEST_SKIP() << "set ZELTO_CHAOS_COUNT for a long run";
  const uint64_t first = env_u64("ZELTO_CHAOS_FIRST", 0);
  const auto t0 = std::chrono::steady_clock::now();
  Tally tally;
  const auto failed = run_seeds(first, count, &tally);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
  // The printed range includes both ends: first 100 with count 50 prints 100..149.
  std::printf("chaos seeds %llu..%llu: %llu passed, %zu failed, %lld s\n",
              static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count - 1),
              static_cast<unsigned long long>(count - failed.size()), failed.size(),
              static_cast<long long>(secs));
  std::printf("chaos seeds went through: %s\n", tally.text().c_str());
  // The failing seeds are repeated at the end, where they are easy to find after long failure
  // messages.
  for (uint64_t seed : failed) std::printf("failed seed %llu\n", static_cast<unsigned long long>(seed));
  EXPECT_TRUE(failed.empty());
}

// ---- the generator ----

TEST(ChaosSchedule, ASeedGivesOneScheduleAndSeedsDiffer) {
  // A fixed timing keeps the generator tests independent of the settings the real runs use.
  const Timing t{200};
  const std::string a = describe(generate(42, t));
  EXPECT_EQ(a, describe(generate(42, t)));
  std::set<std::string> distinct;
  for (uint64_t seed = 0; seed < 50; ++seed) distinct.insert(describe(generate(seed, t)));
  EXPECT_EQ(distinct.size(), 50u);
}

// A stop is drawn apart: without it, the CI seeds' schedules are, byte for
// byte, those they were before stops existed (the hash of their descriptions
// then), so old seeds replay what they did.
TEST(ChaosSchedule, AStopIsAddedWithoutChangingTheOtherSteps) {
  const Timing t{200};
  size_t with_stop = 0;
  std::set<uint32_t> hows;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (uint64_t seed = 0; seed < kShards * 25; ++seed) {
    Schedule s = generate(seed, t);
    size_t stops = 0;
    for (auto it = s.steps.begin(); it != s.steps.end();) {
      if (it->kind != Kind::kStop) {
        ++it;
        continue;
      }
      ++stops;
      hows.insert(it->a);
      EXPECT_LT(it->engine, s.engines);
      // After every step of its time: the logins at +0 come first.
      if (it + 1 != s.steps.end()) {
        EXPECT_GT((it + 1)->at_ms, it->at_ms) << seed;
      }
      it = s.steps.erase(it);
    }
    EXPECT_LE(stops, 1u);
    with_stop += stops;
    for (char c : describe(s)) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  }
  EXPECT_EQ(hash, 4522817782284521761ull);
  EXPECT_GT(with_stop, 30u);
  EXPECT_LT(with_stop, 100u);
  EXPECT_EQ(hows.size(), 3u);
}

TEST(ChaosSchedule, TheCiSeedsCoverEveryStepKindAndBothStallLengths) {
  const Timing t{200};
  std::set<int> kinds;
  bool short_stall = false, long_stall = false;
  for (uint64_t seed = 0; seed < kShards * 25; ++seed) {
    const Schedule s = generate(seed, t);
    uint32_t prev = 0;
    for (const Step& st : s.steps) {
      EXPECT_GE(st.at_ms, prev);
      prev = st.at_ms;
      EXPECT_LT(st.engine, s.engines);
      kinds.insert(static_cast<int>(st.kind));
      if (st.kind == Kind::kStall) {
        short_stall = short_stall || st.a < t.ping_timeout_ms;
        long_stall = long_stall || st.a > t.ping_timeout_ms;
      }
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<size_t>(kLastKind) + 1);
  EXPECT_TRUE(short_stall);
  EXPECT_TRUE(long_stall);
}

// About a fifth of the CI seeds run over IPv6 and a fifth over TLS, drawn
// apart from the steps (so the hash above still holds).
TEST(ChaosSchedule, TheCiSeedsRunOverEachNetwork) {
  const Timing t{200};
  size_t by_net[3] = {0, 0, 0};
  for (uint64_t seed = 0; seed < kShards * 25; ++seed) ++by_net[static_cast<int>(generate(seed, t).net)];
  EXPECT_GT(by_net[static_cast<int>(Net::kIpv6)], 25u);
  EXPECT_LT(by_net[static_cast<int>(Net::kIpv6)], 60u);
  EXPECT_GT(by_net[static_cast<int>(Net::kTls)], 25u);
  EXPECT_LT(by_net[static_cast<int>(Net::kTls)], 60u);
  EXPECT_GT(by_net[static_cast<int>(Net::kIpv4)], 90u);
}

// ---- the checker on small made-up traces ----

Entry call(const std::string& name, uint32_t state, std::vector<std::string> s = {}) {
  // Time, connection number and epoch stay at their defaults of 0, so calls and callbacks made by
  // these helpers all appear to be on one connection.
  Entry e;
  e.type = Entry::kCall;
  e.name = name;
  e.state = state;
  e.s = std::move(s);
  return e;
}
// in_call is the index of the call the callback came from, or -1 for one raised on its own. State
// 5 is also what the clean trace gives its calls after the login.
Entry cb(const std::string& name, std::vector<uint32_t> n = {}, std::vector<std::string> s = {},
         int in_call = -1, uint32_t state = 5) {
  Entry e;
  e.type = Entry::kCallback;
  e.name = name;
  e.n = std::move(n);
  e.s = std::move(s);
  e.call = in_call;
  e.state = state;
  return e;
}

// A clean session: login, a join, a message, a reconnection, logout.
Trace clean_trace() {
  Trace t;
  t.engines.resize(1);
  // The broken cases below address these entries by index: 4 is send_app, 5 its onMessageSent, 6
  // and 7 the two onReconnecting, 9 logout. The 4 and 9 passed to cb are such indexes too, so an
  // entry added in the middle means renumbering both.
  auto& es = t.engines[0].entries;
  es.push_back(call("login", 0, {"amy"}));
  es.push_back(cb("onLoginSuccess", {7, 0}));
  es.push_back(call("join", 5, {"c1"}));
  es.push_back(cb("onChannelJoined", {}, {"c1"}));
  es.push_back(call("send_app", 5, {"app", "e0a0"}));
  es.push_back(cb("onMessageSent", {}, {"e0a0"}, 4));
  es.push_back(cb("onReconnecting", {1}));
  es.push_back(cb("onReconnecting", {2}));
  es.push_back(cb("onReconnected", {0}));
  es.push_back(call("logout", 5));
  es.push_back(cb("onChannelLeaved", {603}, {"c1"}, 9));
  es.push_back(cb("onLogout", {101}, {}, 9));
  t.server_got.push_back(ServerGot{0, 1, 3, "app", "e0a0"});
  return t;
}

// The clean session stopped from inside its logout's first callback: the
// gate took the onLogout away, and with the stop the session ended.
Trace stopped_trace() {
  Trace t = clean_trace();
  auto& es = t.engines[0].entries;
  es.resize(11);  // up to the logout's onChannelLeaved
  Entry stop = call("stop", 5, {"inside a callback"});
  stop.n = {1};
  stop.call = 9;
  es.push_back(stop);
  for (size_t i = 0; i < es.size(); ++i) es[i].seq = i + 1;
  StopRecord& r = t.engines[0].stop;
  r.made = true;
  r.how = 1;
  r.entry = 11;
  r.first_status = 907;
  r.returned_seq = 13;
  r.final_status = 0;
  r.op_after = 904;
  return t;
}

TEST(ChaosCheck, ACleanTracePasses) {
  const auto v = check(clean_trace());
  // v.front() is evaluated only when the expectation fails, and then v has an element.
  EXPECT_TRUE(v.empty()) << v.front();
}

TEST(ChaosCheck, AStopInsideACallbackEndsWhatItCutOff) {
  const auto v = check(stopped_trace());
  EXPECT_TRUE(v.empty()) << v.front();
}

// Every send has exactly one outcome: none (a send the gate swallowed) and two
// (sent and failed) are both violations; a failure alone is an outcome.
TEST(ChaosCheck, EachSendHasExactlyOneOutcome) {
  struct Row {
    const char* what;
    std::vector<Entry> outcomes;  // of the send "e0a1", made in entry 6
    bool ok;
  };
  const std::vector<Row> rows = {
      {"failed", {cb("onMessageFailed", {910}, {"e0a1"}, 6)}, true},
      {"none", {}, false},
      {"sent and failed",
       {cb("onMessageSent", {}, {"e0a1"}, 6), cb("onMessageFailed", {910}, {"e0a1"}, 6)}, false},
  };
  for (const Row& row : rows) {
    Trace t = clean_trace();
    auto& es = t.engines[0].entries;
    std::vector<Entry> added = {call("send_app", 5, {"app", "e0a1"})};
    added.insert(added.end(), row.outcomes.begin(), row.outcomes.end());
    es.insert(es.begin() + 6, added.begin(), added.end());
    const auto v = check(t);
    bool flagged = false;
    for (const auto& line : v) flagged = flagged || line.find("outcomes, not exactly one") != std::string::npos;
    EXPECT_EQ(flagged, !row.ok) << row.what << ": " << (v.empty() ? "" : v.front());
  }
}

// What was in flight when a link went is lost; what the kernel had not taken
// yet is carried to the next link and arrives there, after the relogin.
TEST(ChaosCheck, MessagesCarriedToTheNextLinkAfterOnesLostInFlightPass) {
  Trace t = clean_trace();
  auto& es = t.engines[0].entries;
  es.insert(es.begin() + 6, {call("send_app", 5, {"app", "e0a1"}), cb("onMessageSent", {}, {"e0a1"}, 6),
                             call("send_app", 5, {"app", "e0a2"}), cb("onMessageSent", {}, {"e0a2"}, 8)});
  t.server_got.push_back(ServerGot{0, 1, 4, "app", "e0a2"});  // e0a1 was lost in flight
  const auto v = check(t);
  EXPECT_TRUE(v.empty()) << v.front();
}

// A link that lost everything it had in flight and carried the rest: with
// the link's own server connection known, what arrived on the next one is
// the carried run, not a gap; arriving on the link's own, it is a loss.
TEST(ChaosCheck, AllInFlightLostAndTheRestCarriedPasses) {
  struct Row {
    const char* what;
    uint64_t own;         // the link's server connection (0: unknown)
    uint64_t e0a1_on;     // where the later message arrived
    bool ok;
  };
  const std::vector<Row> rows = {
      {"carried to the next link", 3, 4, true},
      {"on the link's own connection", 3, 3, false},
  };
  for (const Row& row : rows) {
    Trace t = clean_trace();
    auto& es = t.engines[0].entries;
    es.insert(es.begin() + 6, {call("send_app", 5, {"app", "e0a1"}), cb("onMessageSent", {}, {"e0a1"}, 6)});
    t.engines[0].link_server_conn[0] = row.own;
    t.server_got.clear();  // e0a0 was lost in flight
    t.server_got.push_back(ServerGot{0, 1, row.e0a1_on, "app", "e0a1"});
    const auto v = check(t);
    bool flagged = false;
    for (const auto& line : v) flagged = flagged || line.find("e0a0 never reached the server") != std::string::npos;
    EXPECT_EQ(flagged, !row.ok) << row.what << ": " << (v.empty() ? "" : v.front());
  }
}

struct BrokenCase {
  const char* name;
  void (*breakit)(Trace&);
  const char* expect;  // part of the violation text
  Trace (*base)() = clean_trace;
};

const BrokenCase kBroken[] = {
    {"SecondLogout", [](Trace& t) { t.engines[0].entries.push_back(cb("onLogout", {102})); },
     "onLogout without a logged-in session"},
    {"ReconnectCountSkips",
     [](Trace& t) { t.engines[0].entries[7].n = {3}; }, "count should be 2"},
    {"CallbackAfterLogout",
     [](Trace& t) { t.engines[0].entries.push_back(cb("onMessageInstantReceive", {9}, {"bob", "x"})); },
     "outside a logged-in session"},
    {"JoinNeverAnswered",
     [](Trace& t) { t.engines[0].entries.insert(t.engines[0].entries.begin() + 4, call("join", 5, {"c2"})); },
     "2 channelJoin calls ended in 1"},
    {"MessageTwiceAtTheServer",
     [](Trace& t) { t.server_got.push_back(t.server_got.back()); }, "reached the server twice"},
    {"ConfirmedOnALinkThatStayedUpButLost",
     [](Trace& t) {
       t.server_got.clear();
       t.engines[0].healed_logined = true;
     },
     "never reached the server"},
    {"ReceivedTwice",
     [](Trace& t) {
       t.engines[0].entries.insert(t.engines[0].entries.begin() + 6, 2, cb("onMessageAppReceived", {}, {"e0a0"}));
     },
     "received twice"},
    {"SilentRejoinOfAnotherSession",
     [](Trace& t) { t.joins_seen.push_back(JoinSeen{0, 2, 1234}); }, "never asked for"},
    {"ALostMessageBeforeOneThatArrivedOnTheSameLink",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 6, {call("send_app", 5, {"app", "e0a1"}), cb("onMessageSent", {}, {"e0a1"}, 6)});
       t.server_got.clear();
       t.server_got.push_back(ServerGot{0, 1, 3, "app", "e0a1"});
     },
     "never reached the server though e0a1"},
    {"AGapInWhatWasCarriedToTheNextLink",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 6, {call("send_app", 5, {"app", "e0a1"}), cb("onMessageSent", {}, {"e0a1"}, 6),
                                  call("send_app", 5, {"app", "e0a2"}), cb("onMessageSent", {}, {"e0a2"}, 8),
                                  call("send_app", 5, {"app", "e0a3"}), cb("onMessageSent", {}, {"e0a3"}, 10)});
       t.server_got.push_back(ServerGot{0, 1, 4, "app", "e0a1"});
       t.server_got.push_back(ServerGot{0, 1, 4, "app", "e0a3"});
     },
     "e0a2 never reached the server though e0a3"},
    {"ReportQueueOverItsBound", [](Trace& t) { t.engines[0].max_report_queue = 301; },
     "report queue reached 301"},
    {"AJoinedChannelNotReportedLeft",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 4, {call("join", 5, {"c2"}), cb("onChannelJoined", {}, {"c2"})});
     },
     "the session ended without onChannelLeaved for \"c2\""},
    {"AJoinedChannelNotRejoined",
     [](Trace& t) {
       t.engines[0].healed_logined = true;
       t.engines[0].healed_entry = 9;  // after the reconnection, before the logout
       t.engines[0].healed_groups = {"c0"};
     },
     "channel \"c1\" joined but neither rejoined nor reported left"},
    {"ARejoinRaisesJoined",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 9, cb("onChannelJoined", {}, {"c1"}));
     },
     "no join of this channel waits"},
    {"ASecondLoginThatLeavesTheSessionOpen",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 9, call("login", 5, {"amy"}));
     },
     "a login during a session did not end that session first"},
    {"AJoinRefusedForWantOfASessionDuringOne",
     [](Trace& t) {
       auto& es = t.engines[0].entries;
       es.insert(es.begin() + 4, {call("join", 5, {"c2"}), cb("onChannelJoinFailed", {901}, {"c2"}, 4)});
     },
     "901 only at the call, with no session"},
    // ---- stops ----
    {"ACallbackAfterStopReturned",
     [](Trace& t) {
       auto e = cb("onMessageAppReceived", {}, {"x"});
       e.seq = 20;
       t.engines[0].entries.push_back(e);
     },
     "onMessageAppReceived(\"x\"): raised after stop (inside a callback) had returned", stopped_trace},
    {"AStopThatTimedOut",
     [](Trace& t) {
       t.engines[0].stop.how = 0;
       t.engines[0].stop.first_status = 906;
       t.engines[0].stop.left_open = "tcp to the account service";
     },
     "returned 906, not 0: the client did not close every handle in time (open then: tcp",
     stopped_trace},
    {"APendingStopThatNeverFinished", [](Trace& t) { t.engines[0].stop.final_status = 906; },
     "asked again once the callback was over returned 906", stopped_trace},
    {"AStopInsideACallbackThatDidNotWait", [](Trace& t) { t.engines[0].stop.first_status = 0; },
     "inside the callback, not ZELTOSDK_STOP_PENDING", stopped_trace},
    {"AnOperationAcceptedAfterStop", [](Trace& t) { t.engines[0].stop.op_after = 0; },
     "not ZELTOSDK_ERR_NO_CLIENT", stopped_trace},
    // Only a stop inside a callback takes callbacks away; one between steps
    // lets the logout it cut through finish.
    {"ALogoutLeftUnfinishedByAStopBetweenSteps",
     [](Trace& t) {
       t.engines[0].stop.how = 0;
       t.engines[0].stop.first_status = 0;
     },
     "not followed by the matching onLogout", stopped_trace},
    {"TheRunLoopNotClosed",
     [](Trace& t) {
       t.run_loop_close = -16;
       t.run_loop_open = {"poll"};
     },
     "the run's loop did not close after every stop (uv_loop_close -16), still open: poll"},
};

// GoogleTest finds this through the argument's namespace and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class ChaosCheckBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ChaosCheckBroken, IsCaught) {
  Trace t = GetParam().base();
  GetParam().breakit(t);
  const auto v = check(t);
  bool found = false;
  for (const auto& line : v) found = found || line.find(GetParam().expect) != std::string::npos;
  EXPECT_TRUE(found) << "expected \"" << GetParam().expect << "\" among " << v.size()
                     << " violations" << (v.empty() ? "" : ": " + v.front());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChaosCheckBroken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase>& i) {
                           // The name becomes part of the test's name, so it has to be unique in
                           // the table and made of letters and digits.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace zelto_chaos
