// What zeltosdk_client_stats costs the thread that calls it: the median of
// several rounds of back-to-back calls on a logged-in client, once while the
// client is idle and once while another thread sends (so the loop thread
// keeps writing the counters being read). Target: under 1 us a call.
//
//   bench_stats_cost [rounds, default 7]
#include <cstdio>
#include <cstdlib>

#include "live_clients.h"

namespace {

constexpr int kCallsPerRound = 200000;
constexpr double kTargetNs = 1000;

// ns per call of each round.
std::vector<double> rounds_of(zeltosdk_client* c, int rounds) {
  std::vector<double> ns;
  zeltosdk_stats s;
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      s.size = sizeof(s);
      zeltosdk_client_stats(c, &s);
      sink += s.frames_out;
    }
    const double total = std::chrono::duration<double, std::nano>(bench::Clock::now() - t0).count();
    ns.push_back(total / kCallsPerRound);
  }
  if (sink == 1) std::printf(" ");  // keeps the reads
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  bench::DevServerChild server(ZELTO_DEVSERVER_PATH);
  if (!server.ok()) {
    std::fprintf(stderr, "bench_stats_cost: the development server did not start\n");
    return 2;
  }
  bench::CCounts counts;
  zeltosdk_client* c = bench::logged_in_client(server, &counts, "statsreader");
  if (!c) {
    std::fprintf(stderr, "bench_stats_cost: no login\n");
    return 2;
  }

  const double idle = bench::median(rounds_of(c, rounds));

  // A sender keeps the loop thread counting while the rounds read.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string payload(100, 'x');
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      const std::string id = "s" + std::to_string(i);
      if (zeltosdk_message_channel_send(c, "sink", 4, payload.data(), payload.size(), id.data(),
                                        id.size()) != ZELTOSDK_OK)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const double busy = bench::median(rounds_of(c, rounds));
  stop = true;
  sender.join();
  zeltosdk_stats s;
  s.size = sizeof(s);
  zeltosdk_client_stats(c, &s);
  zeltosdk_client_free(c);

  std::printf("zeltosdk_client_stats: median of %d rounds of %d calls (target < %.0f ns)\n",
              rounds, kCallsPerRound, kTargetNs);
  std::printf("  %-34s %8.1f ns/call  %s\n", "idle client", idle, idle < kTargetNs ? "ok" : "OVER");
  std::printf("  %-34s %8.1f ns/call  %s   (%llu messages out meanwhile)\n",
              "while another thread sends", busy, busy < kTargetNs ? "ok" : "OVER",
              static_cast<unsigned long long>(s.msgs_out[ZELTOSDK_KIND_CHANNEL]));
  return 0;
}
