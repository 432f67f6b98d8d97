// The block pool under the pattern it is made for: one thread allocates, another
// frees. Blocks must come back intact and be reused, so memory stays bounded.
#include "mynetlib/block_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Handed {
  void* block;
  size_t size;
  unsigned char fill;
};

// A bounded hand-over between a producer and a consumer thread.
class Channel {
 public:
  void put(Handed h) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return q_.size() < 256; });
    q_.push_back(h);
    cv_.notify_all();
  }
  Handed get() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    Handed h = q_.front();
    q_.pop_front();
    cv_.notify_all();
    return h;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Handed> q_;
};

TEST(BlockPool, BlocksCrossingThreadsArriveIntactAndAreReused) {
  // Sizes on both sides of the class steps and of the pooled limit.
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 210, 1000, mynet::kPooledMax,
                                     mynet::kPooledMax + 1, 16384};
  constexpr int kRounds = 20000;
  Channel ch;
  std::set<void*> seen;  // producer side only
  size_t bad = 0;
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      Handed h = ch.get();
      const auto* p = static_cast<const unsigned char*>(h.block);
      for (size_t k = 0; k < h.size; ++k)
        if (p[k] != h.fill) {
          ++bad;
          break;
        }
      mynet::block_free(h.block, h.size);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const size_t size = sizes[static_cast<size_t>(i) % sizes.size()];
    void* b = mynet::block_alloc(size);
    ASSERT_NE(b, nullptr);
    const auto fill = static_cast<unsigned char>(i);
    std::memset(b, fill, size);
    if (size <= mynet::kPooledMax) seen.insert(b);
    ch.put(Handed{b, size, fill});
  }
  consumer.join();
  EXPECT_EQ(bad, 0u);
  // 16,000 pooled allocations, at most 256 in flight: without reuse every one
  // would be a fresh block.
  EXPECT_LT(seen.size(), 4000u);
}

TEST(BlockPool, AThreadThatEndsGivesItsCacheBack) {
  // Under LeakSanitizer this fails if a finished thread's cache is lost.
  std::vector<std::pair<void*, size_t>> made;
  std::thread t([&] {
    for (size_t i = 0; i < 300; ++i) made.emplace_back(mynet::block_alloc(i * 7), i * 7);
    for (auto& m : made) mynet::block_free(m.first, m.second);
  });
  t.join();
  SUCCEED();
}

// A flood fills the blocks kept between threads up to their bound; a trim
// frees them past the low-water mark, and what is left still serves.
TEST(BlockPool, TrimFreesTheBlocksAFloodLeftBetweenThreads) {
  constexpr size_t kSize = 1000;
  constexpr size_t kBlocks = 8000;  // about 8 MiB, past what is kept between threads
  std::vector<void*> made;
  std::thread producer([&] {
    for (size_t i = 0; i < kBlocks; ++i) made.push_back(mynet::block_alloc(kSize));
  });
  producer.join();
  std::thread consumer([&] {
    for (void* b : made) mynet::block_free(b, kSize);
  });
  consumer.join();
  EXPECT_GT(mynet::block_pool_shared_bytes(), size_t{2} << 20);
  mynet::block_pool_trim();
  EXPECT_LE(mynet::block_pool_shared_bytes(), size_t{1} << 20);
  EXPECT_GT(mynet::block_pool_shared_bytes(), 0u) << "a little stays for calm traffic";
  // The kept batches still hand out whole, writable blocks.
  std::thread user([&] {
    std::vector<void*> again;
    for (int i = 0; i < 500; ++i) {
      again.push_back(mynet::block_alloc(kSize));
      std::memset(again.back(), 0x5a, kSize);
    }
    for (void* b : again) mynet::block_free(b, kSize);
  });
  user.join();
}

}  // namespace
