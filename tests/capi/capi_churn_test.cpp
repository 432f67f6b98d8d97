// A thousand clients, one after the other, in one process: each is created,
// logs in to the development server, is stopped and freed. Once the first 50
// have warmed the allocator and the server, neither the resident memory nor
// the open fds grow: what a client takes, free gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "devserver_child_world.h"

namespace capi_test {
namespace {

TEST(CapiChurn, AThousandClientsCreatedLoggedInStoppedAndFreed) {
  DevServer server({"--quiet-messages"});
  ASSERT_TRUE(server.ok()) << server.output();
  constexpr int kRounds = 1000, kWarm = 50;
  size_t fds_warm = 0, rss_warm = 0, fds_max = 0, rss_max = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    Recorder rec;
    zeltosdk_options o = options_for(server);
    const zeltosdk_callbacks cb = rec.callbacks();
    zeltosdk_client* c = zeltosdk_client_new(&o, &cb, &rec);
    ASSERT_NE(c, nullptr) << "round " << i;
    ASSERT_EQ(login(c, "capi", "churn"), ZELTOSDK_OK);
    ASSERT_TRUE(rec.wait_for("login_success", 1, 5000)) << "round " << i << ": " << rec.trace();
    ASSERT_EQ(zeltosdk_client_stop(c, 3000), ZELTOSDK_OK) << "round " << i;
    rec.mark_stopped();
    zeltosdk_client_free(c);
    ASSERT_EQ(rec.late.load(), 0) << "round " << i;
    if (i + 1 == kWarm) {
      fds_warm = open_fds();
      rss_warm = rss_kib();
    } else if (i + 1 > kWarm && (i + 1) % 10 == 0) {
      fds_max = std::max(fds_max, open_fds());
      rss_max = std::max(rss_max, rss_kib());
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d rounds in %.1f s; after %d: %zu fds, %zu KiB; most later: %zu fds, %zu KiB\n",
              kRounds, secs, kWarm, fds_warm, rss_warm, fds_max, rss_max);
  EXPECT_LE(fds_max * 10, fds_warm * 11);
  // Sanitizer allocators keep and pad what is freed: the memory bound is the
  // plain build's to prove.
  if (!kSanitized) {
    EXPECT_LE(rss_max * 10, rss_warm * 11);
  }
}

}  // namespace
}  // namespace capi_test
