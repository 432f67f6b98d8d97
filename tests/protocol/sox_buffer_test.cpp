// The packer's block buffer: growth by whole blocks, the block cap, failed
// allocations that leave it unchanged, replace and resize.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/sox.h"

using zeltosessionsdk::sox::BlockBuffer;
using zeltosessionsdk::sox::default_block_allocator_malloc_free;
using zeltosessionsdk::sox::PackBuffer;

namespace {

// Small blocks and a small cap, so limits are reachable without 256 MiB.
using TinyBuffer = BlockBuffer<default_block_allocator_malloc_free<16>, 4>;

// An allocator whose next allocation can be made to fail.
struct FlakyAlloc {
  static constexpr size_t requested_size = 16;
  // Static, so the setting is shared by all buffers using this allocator and outlives a test; a
  // test that turns it on has to turn it off again.
  static inline bool fail = false;
  static inline int allocations = 0;
  static char* allocate(size_t n) {
    if (fail) return nullptr;
    ++allocations;
    return static_cast<char*>(std::malloc(n));
  }
  static void deallocate(char* p) { std::free(p); }
};
using FlakyBuffer = BlockBuffer<FlakyAlloc, 8>;

// Builds the string from pointer and size because the buffer's bytes have no terminating zero to
// rely on.
std::string contents(const TinyBuffer& b) { return std::string(b.data(), b.size()); }

}  // namespace

TEST(BlockBuffer, StartsEmptyWithoutStorage) {
  PackBuffer b;
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.blocks(), 0u);
  EXPECT_TRUE(b.growBy(0));
  EXPECT_TRUE(b.append("x", 0));
  EXPECT_EQ(b.data(), nullptr) << "zero-length requests allocate nothing";
}

// Capacity is the size rounded up to whole blocks, with no doubling. At 4096 bytes one block is
// exactly full, 4097 needs a second, and 12289 is one byte more than three blocks hold, so it
// takes four.
TEST(BlockBuffer, GrowsByExactlyTheBlocksNeeded) {
  struct Step {
    size_t append;
    size_t blocks_after;
  };
  // Cumulative sizes 1, 4096, 4097, 12289, 12289 + 8192.
  const Step steps[] = {{1, 1}, {4095, 1}, {1, 2}, {8192, 4}, {8192, 6}};
  PackBuffer b;
  std::string big(8192, 'z');
  size_t total = 0;
  for (const Step& s : steps) {
    ASSERT_TRUE(b.append(big.data(), s.append));
    total += s.append;
    EXPECT_EQ(b.size(), total);
    EXPECT_EQ(b.blocks(), s.blocks_after) << "after " << total << " bytes";
    EXPECT_EQ(b.capacity(), s.blocks_after * 4096);
  }
}

TEST(BlockBuffer, GrowByReservesWithoutChangingSize) {
  PackBuffer b;
  ASSERT_TRUE(b.growBy(10000));
  EXPECT_EQ(b.blocks(), 3u);  // ceil(10000 / 4096)
  EXPECT_EQ(b.size(), 0u);
  ASSERT_TRUE(b.append("abc", 3));
  // 3 bytes are used, so this asks for exactly the rest of the 12288 held; one byte more would
  // need a fourth block.
  ASSERT_TRUE(b.growBy(3 * 4096 - 3));  // fits in what is held
  EXPECT_EQ(b.blocks(), 3u);
}

TEST(BlockBuffer, GrowthKeepsContent) {
  TinyBuffer b;
  ASSERT_TRUE(b.append("0123456789", 10));
  ASSERT_TRUE(b.append("abcdefghij", 10));  // crosses into a second block
  EXPECT_EQ(b.blocks(), 2u);
  EXPECT_EQ(contents(b), "0123456789abcdefghij");
}

TEST(BlockBuffer, RefusesToPassTheBlockCap) {
  TinyBuffer b;
  const std::string full(64, 'q');  // 4 blocks of 16
  ASSERT_TRUE(b.append(full.data(), full.size()));
  EXPECT_EQ(b.blocks(), 4u);
  const char* before = b.data();
  EXPECT_FALSE(b.append("!", 1));
  EXPECT_FALSE(b.growBy(1));
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(contents(b), full);
}

TEST(BlockBuffer, RealCapIs65536BlocksOf4096) {
  PackBuffer b;
  EXPECT_EQ(PackBuffer::kBlockSize, 4096u);
  EXPECT_EQ(PackBuffer::kMaxBlocks, 65536u);
  // The cap is 65536 * 4096 bytes, or 256 MiB, and this asks for one byte more.
  EXPECT_FALSE(b.growBy(size_t{65536} * 4096 + 1));
  EXPECT_FALSE(b.growBy(SIZE_MAX)) << "huge requests must not wrap around";
  EXPECT_EQ(b.blocks(), 0u);
  ASSERT_TRUE(b.append("ab", 2));
  // With 2 bytes held, adding SIZE_MAX - 1 in size_t gives 0, which would look like a request that
  // already fits.
  EXPECT_FALSE(b.growBy(SIZE_MAX - 1));
  EXPECT_EQ(std::string(b.data(), b.size()), "ab");
}

TEST(BlockBuffer, FailedAllocationLeavesBufferUnchanged) {
  FlakyAlloc::fail = false;
  FlakyBuffer b;
  ASSERT_TRUE(b.append("hello", 5));
  FlakyAlloc::fail = true;
  EXPECT_FALSE(b.append("0123456789abcdef", 16));
  // 100 bytes need 7 blocks of 16, within this buffer's cap of 8, so it is the allocator that
  // refuses and not the cap.
  EXPECT_FALSE(b.resize(100, 'x'));
  EXPECT_FALSE(b.replace(3, "0123456789abcdef", 16));
  FlakyAlloc::fail = false;
  EXPECT_EQ(b.blocks(), 1u);
  EXPECT_EQ(std::string(b.data(), b.size()), "hello") << "a failed replace must not truncate";
}

// Replace overwrites from pos, keeps whatever lies behind the new bytes and grows when they run
// past the end. A pos beyond the size is brought back to it: the result has max(6, min(pos, 6) +
// length) bytes, so pos 40 with two bytes gives 8.
TEST(BlockBuffer, Replace) {
  struct Case {
    const char* name;
    size_t pos;
    const char* bytes;
    const char* expected;
  };
  // Start content "abcdef" (size 6).
  const Case cases[] = {
      {"inside", 1, "XY", "aXYdef"},
      {"ending one before the end", 3, "XY", "abcXYf"},
      {"reaching the end exactly", 4, "XY", "abcdXY"},
      {"passing the end", 5, "XYZ", "abcdeXYZ"},
      {"at the end appends", 6, "XY", "abcdefXY"},
      {"past the end appends at the end, not at pos", 40, "XY", "abcdefXY"},
      {"at zero over everything", 0, "123456789", "123456789"},
  };
  for (const Case& c : cases) {
    TinyBuffer b;
    ASSERT_TRUE(b.append("abcdef", 6));
    EXPECT_TRUE(b.replace(c.pos, c.bytes, std::strlen(c.bytes))) << c.name;
    EXPECT_EQ(contents(b), c.expected) << c.name;
  }
}

TEST(BlockBuffer, ResizeFillsAndShrinkKeepsStorage) {
  TinyBuffer b;
  ASSERT_TRUE(b.append("ab", 2));
  ASSERT_TRUE(b.resize(20, '*'));
  EXPECT_EQ(contents(b), "ab" + std::string(18, '*'));
  EXPECT_EQ(b.blocks(), 2u);
  // Shrinking moves the size only; both blocks stay held for later writes.
  ASSERT_TRUE(b.resize(1));
  EXPECT_EQ(contents(b), "a");
  EXPECT_EQ(b.blocks(), 2u);
  EXPECT_FALSE(b.resize(65, 0)) << "past the cap";
  EXPECT_EQ(contents(b), "a");
}
