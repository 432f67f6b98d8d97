// The send path through the C interface next to the C++ interface, in one
// run against one development server: each round sends n channel messages
// (to a channel nobody joined: the server reads and drops them) and an
// application message the server echoes, and times the calls and the whole
// until the echo is back. Rounds alternate between the two clients; the
// figures are the ratios of the medians, C over C++. Target: the C
// interface's message rate within 5 % of the C++ one's.
//
//   bench_capi_send [rounds, default 7] [messages per round, default 200000]
//
// Both run at the log level info (the built-in one), then at off.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/zelto_settings.h"
#include "live_clients.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace {

constexpr size_t kPayload = 100;
constexpr double kTarget = 0.95;

struct Round {
  double call_ns = 0;  // the application thread's time per send call
  double rate = 0;     // messages per second until the echo, 0 when it never came
  uint64_t refused = 0;
};

// Sends n messages and the barrier through send(i) (i == n: the barrier),
// which returns true when the send was accepted. barriers: counts echoes.
template <typename Send>
Round run_round(long n, const std::atomic<uint64_t>& sent, const std::atomic<uint64_t>& barriers,
                Send&& send) {
  Round r;
  const uint64_t echoes = barriers.load();
  const auto t0 = bench::Clock::now();
  for (long i = 0; i <= n; ++i) {
    while (!send(i)) {  // the send bound is full: wait for progress, as an application would
      ++r.refused;
      const uint64_t before = sent.load(std::memory_order_relaxed);
      bench::wait_until([&] { return sent.load(std::memory_order_relaxed) > before; }, 1);
    }
  }
  const auto t_calls = bench::Clock::now();
  const bool done = bench::wait_until([&] { return barriers.load() > echoes; }, 60000);
  const auto t1 = bench::Clock::now();
  r.call_ns = std::chrono::duration<double, std::nano>(t_calls - t0).count() / (n + 1);
  r.rate = done ? n / std::chrono::duration<double>(t1 - t0).count() : 0;
  return r;
}

class alignas(64) CppCounts final : public zelto_sdk::ICallBack {
 public:
  std::atomic<uint64_t> logins{0}, sent{0}, barriers{0};
  void onLoginSuccess(uint32_t, uint32_t) override { ++logins; }
  void onMessageSent(std::string) override { sent.fetch_add(1, std::memory_order_relaxed); }
  void onMessageAppReceived(std::string msg) override {
    if (msg.compare(0, 7, "BARRIER") == 0) ++barriers;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const long n = argc > 2 ? std::max(100L, std::atol(argv[2])) : 200000;
  bench::DevServerChild server(ZELTO_DEVSERVER_PATH);
  if (!server.ok()) {
    std::fprintf(stderr, "bench_capi_send: the development server did not start\n");
    return 2;
  }

  // The application thread and the loop thread of the side being measured
  // share two CPUs (every thread started from here on inherits them): where
  // the scheduler happened to put each client's loop thread otherwise moved
  // a whole run's ratio by 10 to 20 %. The server, started before, is free.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    sched_setaffinity(0, sizeof two, &two);
  }

  // The C++ interface: the API object the factories hand out, with its
  // settings pointed at the server, on a loop thread lent by start().
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = server.link.ip;
  s.linkd_builtin_ips = {server.link.ip, server.link.ip, server.link.ip, server.link.ip};
  s.linkd_port = server.link.port;
  s.linkd_alt_ports = {server.link.port, server.link.port};
  s.account_host = server.account.ip;
  s.account_port = server.account.port;
  s.report_host = server.report.ip;
  s.report_port = server.report.port;
  auto* cpp = new zelto_sdk::ZeltoAPI(s);  // its loop runs until the process ends
  zelto_sdk::IZeltoAPI* api = cpp;
  auto* cpp_counts = new CppCounts;
  api->callbackSet(cpp_counts);
  std::thread([api] { api->start(); }).detach();
  api->login("bench", "cppsender", "tk", 0, "dev");
  if (!bench::wait_until([&] { return cpp_counts->logins.load() > 0; }, 10000)) {
    std::fprintf(stderr, "bench_capi_send: no login (C++)\n");
    server.stop();
    std::_Exit(2);  // the C++ interface's loop thread runs on
  }

  auto* c_counts_p = new bench::CCounts;  // as far from main's stack as the C++ side's
  bench::CCounts& c_counts = *c_counts_p;
  zeltosdk_client* c = bench::logged_in_client(server, &c_counts, "csender");
  if (!c) {
    std::fprintf(stderr, "bench_capi_send: no login (C)\n");
    server.stop();
    std::_Exit(2);
  }

  const std::string payload(kPayload, 'x');
  const std::string channel = "sink";
  auto id_of = [](long i) { return "m" + std::to_string(i); };
  auto cpp_round = [&] {
    return run_round(n, cpp_counts->sent, cpp_counts->barriers, [&](long i) {
      if (i == n)
        api->messageAppSend("BARRIER", "barrier");
      else
        api->messageChannelSend(channel, payload, id_of(i));
      return zelto_sdk::ZeltoAPI::take_call_result() != zelto_sdk::codes::kSendBoundFull;
    });
  };
  auto c_round = [&] {
    return run_round(n, c_counts.sent, c_counts.barriers, [&](long i) {
      const std::string id = id_of(i);
      const int rc = i == n ? zeltosdk_message_app_send(c, "BARRIER", 7, "barrier", 7)
                            : zeltosdk_message_channel_send(c, channel.data(), channel.size(),
                                                            payload.data(), payload.size(),
                                                            id.data(), id.size());
      return rc != ZELTOSDK_ERR_SEND_BOUND;
    });
  };

  std::printf("send path, C interface vs C++ interface: %d rounds of %ld channel messages of %zu B"
              " each\n", rounds, n, kPayload);
  std::printf("  %-34s %12s %12s %9s\n", "median", "C++", "C", "C / C++");
  // The library's built-in level first, then none: a line per send is part
  // of what the path costs at info.
  for (const char* level : {"info", "off"}) {
    if (std::strcmp(level, "info") != 0) {
      api->dbg("loglevel", level);
      zeltosdk_dbg(c, "loglevel", 8, level, std::strlen(level));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> cpp_rate, c_rate, cpp_call, c_call;
    uint64_t cpp_refused = 0, c_refused = 0;
    bool all_done = true;
    for (int r = 0; r < rounds; ++r) {
      // The order alternates, so that neither side always runs second.
      for (int side = 0; side < 2; ++side) {
        const bool c_side = (side == 0) == (r % 2 == 1);
        const Round got = c_side ? c_round() : cpp_round();
        all_done = all_done && got.rate > 0;
        (c_side ? c_rate : cpp_rate).push_back(got.rate);
        (c_side ? c_call : cpp_call).push_back(got.call_ns);
        (c_side ? c_refused : cpp_refused) += got.refused;
      }
    }
    const double rate_ratio = bench::median(c_rate) / std::max(1.0, bench::median(cpp_rate));
    const double call_ratio = bench::median(c_call) / std::max(1e-9, bench::median(cpp_call));
    const std::string at = std::string(", log ") + level;
    std::printf("  %-34s %12.0f %12.0f %9.3f  %s\n", ("messages/s until the echo" + at).c_str(),
                bench::median(cpp_rate), bench::median(c_rate), rate_ratio,
                all_done && rate_ratio >= kTarget ? "ok (within 5 %)" : "OVER (target within 5 %)");
    std::printf("  %-34s %12.1f %12.1f %9.3f\n", ("ns per send call" + at).c_str(),
                bench::median(cpp_call), bench::median(c_call), call_ratio);
    std::printf("  %-34s %12llu %12llu\n", ("sends refused (sent again)" + at).c_str(),
                static_cast<unsigned long long>(cpp_refused),
                static_cast<unsigned long long>(c_refused));
    std::fflush(stdout);
  }
  zeltosdk_client_free(c);
  server.stop();
  std::fflush(stdout);
  std::_Exit(0);  // the C++ interface's loop thread never ends
}
