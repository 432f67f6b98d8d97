// The C interface against zelto-devserver (a child process on ephemeral
// loopback ports):
//   - what a client costs: 100 clients logged in, the resident memory they
//     add divided by 100, and the process's fds before, during and after;
//   - the send path through the C interface next to the C++ interface, in
//     the same run: rounds of channel sends through each, alternating, each
//     timed from the first call to the last onMessageSent; the ratio of the
//     two medians (target: within 5 %).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi/devserver_child_world.h"
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/c_client.h"
#include "sdk2/zeltosdk/loop_policy.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_c.h"

namespace {

using capi_test::Clock;

// Counters only: the callbacks cost the same on both sides.
struct Counts {
  std::atomic<uint32_t> logins{0};
  std::atomic<uint64_t> sent{0};
};

zeltosdk_callbacks counting_callbacks() {
  zeltosdk_callbacks cb{};
  cb.size = sizeof(cb);
  cb.on_login_success = [](void* u, uint32_t, uint32_t) { ++static_cast<Counts*>(u)->logins; };
  cb.on_message_sent = [](void* u, const char*, size_t) { ++static_cast<Counts*>(u)->sent; };
  return cb;
}

class CppCounts final : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t, uint32_t) override { ++c.logins; }
  void onMessageSent(std::string) override { ++c.sent; }
  Counts c;
};

capi_test::DevServer& server() {
  static capi_test::DevServer s({"--quiet-messages"});  // stopped at exit
  return s;
}

// ---- memory and fds per client --------------------------------------------------

void BM_CApi_HundredClients(benchmark::State& state) {
  constexpr int kClients = 100;
  const int mode = static_cast<int>(state.range(0));
  if (!server().ok()) {
    state.SkipWithError("zelto-devserver did not start");
    return;
  }
  capi_test::warm_up_libuv();
  for (auto _ : state) {
    std::unique_ptr<capi_test::LoopThread> loop;
    if (mode == ZELTOSDK_LOOP_ATTACHED) loop = std::make_unique<capi_test::LoopThread>();
    const size_t fds0 = capi_test::open_fds(), rss0 = capi_test::rss_kib();
    std::vector<Counts> counts(kClients);
    std::vector<zeltosdk_client*> clients(kClients, nullptr);
    const zeltosdk_callbacks cb = counting_callbacks();
    const auto create = [&] {
      for (int i = 0; i < kClients; ++i) {
        const zeltosdk_options o =
            capi_test::options_for(server(), mode, loop ? loop->loop() : nullptr);
        clients[i] = zeltosdk_client_new(&o, &cb, &counts[i]);
      }
    };
    if (loop)
      loop->call(create, 20000);
    else
      create();
    for (int i = 0; i < kClients; ++i)
      capi_test::login(clients[i], "bench", "member" + std::to_string(i));
    const bool all_in = capi_test::wait_until(
        [&] {
          for (const Counts& c : counts)
            if (c.logins.load() == 0) return false;
          return true;
        },
        30000);
    const size_t fds1 = capi_test::open_fds(), rss1 = capi_test::rss_kib();
    for (zeltosdk_client* c : clients) zeltosdk_client_stop(c, 3000);
    for (zeltosdk_client* c : clients) zeltosdk_client_free(c);
    capi_test::wait_until([&] { return capi_test::open_fds() == fds0; }, 5000);
    const size_t fds2 = capi_test::open_fds();
    const int closed = loop ? loop->finish(5000) : 0;
    if (!all_in) state.SkipWithError("not every client logged in");
    if (closed != 0) state.SkipWithError("the attached loop did not close");
    const double per_client = (static_cast<double>(rss1) - static_cast<double>(rss0)) / kClients;
    state.counters["KiB_per_client"] = per_client;
    state.counters["fds_before"] = static_cast<double>(fds0);
    state.counters["fds_logged_in"] = static_cast<double>(fds1);
    state.counters["fds_after"] = static_cast<double>(fds2);
    std::printf("C interface, %d clients (%s): %.0f KiB resident per client; fds %zu before, %zu "
                "logged in, %zu after free\n",
                kClients, mode == ZELTOSDK_LOOP_ATTACHED ? "one attached loop" : "own threads",
                per_client, fds0, fds1, fds2);
  }
}
BENCHMARK(BM_CApi_HundredClients)
    ->ArgName("attached")
    ->Arg(ZELTOSDK_LOOP_OWN_THREAD)
    ->Arg(ZELTOSDK_LOOP_ATTACHED)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- the send path: C interface next to the C++ interface ------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ns per send of one round: sends channel sends, until the last onMessageSent.
template <typename SendFn>
double round_ns(const Counts& c, int sends, SendFn&& send) {
  const uint64_t base = c.sent.load();
  const auto t0 = Clock::now();
  for (int i = 0; i < sends; ++i) send(i);
  // Spun, not slept: a sleep's granularity would be part of the figure.
  const auto deadline = t0 + std::chrono::seconds(20);
  while (c.sent.load() < base + sends) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::yield();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / sends;
}

void BM_SendPath_CVersusCpp(benchmark::State& state) {
  constexpr int kRounds = 31, kSends = 5000;
  if (!server().ok()) {
    state.SkipWithError("zelto-devserver did not start");
    return;
  }
  // Both clients get the same settings: the C options, as the library reads
  // them; a send bound that a round never reaches.
  zeltosdk_options o = capi_test::options_for(server());
  o.send_queue_max_bytes = 256u << 20;
  Counts cc;
  const zeltosdk_callbacks cb = counting_callbacks();
  zeltosdk_client* c = zeltosdk_client_new(&o, &cb, &cc);
  // The C++ object on the default context, its loop on a thread of its own
  // (as an application lends one to start); both live to the process end.
  static auto* cpp_cb = new CppCounts;
  static auto* cpp = new zelto_sdk::ZeltoAPI(zelto_sdk::c_options_settings(o));
  static bool loop_started = false;
  if (!loop_started) {
    loop_started = true;
    cpp->callbackSet(cpp_cb);
    std::thread([spin = o.loop_answer_spin_us] { mynet::run_loop(zelto_sdk::process_loop_policy(spin)); }).detach();
  }
  capi_test::login(c, "bench", "c-sender");
  cpp->login("bench", "cpp-sender", "", 0, "bench");
  if (!capi_test::wait_until([&] { return cc.logins && cpp_cb->c.logins; }, 10000)) {
    state.SkipWithError("a sender did not log in");
    zeltosdk_client_free(c);
    return;
  }
  const std::string msg(100, 'm');
  const std::string channel = "bench-sink";
  uint64_t refused = 0;
  const auto c_send = [&](int) {
    refused += zeltosdk_message_channel_send(c, channel.data(), channel.size(), msg.data(),
                                             msg.size(), "b", 1) != ZELTOSDK_OK;
  };
  const auto cpp_send = [&](int) { cpp->messageChannelSend(channel, msg, "b"); };
  for (auto _ : state) {
    // One warm-up round each, then alternating which goes first.
    round_ns(cc, kSends, c_send);
    round_ns(cpp_cb->c, kSends, cpp_send);
    std::vector<double> c_ns, cpp_ns;
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 0) {
        c_ns.push_back(round_ns(cc, kSends, c_send));
        cpp_ns.push_back(round_ns(cpp_cb->c, kSends, cpp_send));
      } else {
        cpp_ns.push_back(round_ns(cpp_cb->c, kSends, cpp_send));
        c_ns.push_back(round_ns(cc, kSends, c_send));
      }
    }
    if (*std::min_element(c_ns.begin(), c_ns.end()) < 0 ||
        *std::min_element(cpp_ns.begin(), cpp_ns.end()) < 0) {
      std::fprintf(stderr, "C sends refused: %llu\n", static_cast<unsigned long long>(refused));
      state.SkipWithError("a round's sends were not all reported sent");
      break;
    }
    const double mc = median(c_ns), mcpp = median(cpp_ns), ratio = mc / mcpp;
    state.counters["C_ns_per_send"] = mc;
    state.counters["Cpp_ns_per_send"] = mcpp;
    state.counters["C_over_Cpp"] = ratio;
    std::printf("send path, median of %d rounds of %d channel sends: C %.0f ns, C++ %.0f ns per "
                "send; C/C++ %.3f (%s the 5%% target)\n",
                kRounds, kSends, mc, mcpp, ratio, ratio <= 1.05 ? "within" : "outside");
  }
  cpp->logout();
  zeltosdk_client_stop(c, 3000);
  zeltosdk_client_free(c);
}
BENCHMARK(BM_SendPath_CVersusCpp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
