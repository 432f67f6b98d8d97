// What the report server's reader allocates for hostile input. This program
// replaces the global operator new to keep the high-water mark of live bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "msgpack_reader.h"
#include "report_server.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
constexpr size_t kPrefix = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  void* base = std::malloc(n + kPrefix);
  if (base == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(base) = n;
  const size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(base) + kPrefix;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kPrefix;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}

// Bytes allocated at the peak of fn beyond what was live before it.
template <class Fn>
size_t peak_growth(Fn fn) {
  const size_t before = g_live.load();
  g_peak.store(before);
  fn();
  return g_peak.load() - before;
}

// depth nested containers, each announcing as many elements as the input
// could hold at most, then filler that ends the innermost one at once.
std::string lying_nest(uint8_t marker, int depth, size_t total) {
  std::string out;
  for (int d = 0; d < depth; ++d) {
    const size_t left = total - out.size() - 5;
    const uint32_t n = static_cast<uint32_t>(marker == 0xDF ? left / 2 : left);
    out.push_back(static_cast<char>(marker));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  out.resize(total, '\xC1');  // the reserved marker: the first element fails
  return out;
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace zelto_reportserver {
namespace {

constexpr size_t kDatagram = 65000;   // about the largest UDP payload
constexpr size_t kBudget = 1u << 20;  // 16 times the input: ample for what is really there

TEST(MsgpackReaderMemory, LyingCountsAllocateNothingAhead) {
  struct Case {
    const char* what;
    uint8_t marker;
  };
  for (const Case& c : {Case{"array32", 0xDD}, Case{"map32", 0xDF}}) {
    const std::string data = lying_nest(c.marker, kMaxDepth, kDatagram);
    bool ok = true;
    std::string error;
    const size_t grown = peak_growth([&] {
      MpValue v;
      size_t used = 0;
      ok = mp_read(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &v, &used, &error);
    });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(error.find("reserved type marker"), std::string::npos) << c.what << ": " << error;
    EXPECT_LT(grown, kBudget) << c.what;
  }
}

TEST(MsgpackReaderMemory, HostileDatagramCostsWhatItCarries) {
  std::string payload = lying_nest(0xDD, kMaxDepth, kDatagram - 12);
  std::string datagram;
  datagram.push_back(static_cast<char>(kDatagram & 0xFF));
  datagram.push_back(static_cast<char>(kDatagram >> 8));
  datagram += std::string("\0\1", 2) + std::string(8, '\0') + payload;
  ASSERT_EQ(datagram.size(), kDatagram);
  ReportDatagram d;
  const size_t grown = peak_growth([&] {
    d = parse_report_datagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  });
  EXPECT_FALSE(d.valid);
  // The datagram keeps a copy of its bytes; beyond that, next to nothing.
  EXPECT_LT(grown, kDatagram + kBudget);
}

TEST(MsgpackReaderMemory, HonestInputStillDecodesWhole) {
  // 1000 fixints in an array32, then a map16 of 300 pairs.
  std::string data = {static_cast<char>(0x92), static_cast<char>(0xDD), 0, 0, 0x03,
                      static_cast<char>(0xE8)};
  data += std::string(1000, '\x05');
  data += {static_cast<char>(0xDE), 0x01, 0x2C};
  for (int i = 0; i < 300; ++i) data += {static_cast<char>(0xA1), 'k', static_cast<char>(i % 128)};
  MpValue v;
  size_t used = 0;
  ASSERT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &v, &used, nullptr));
  EXPECT_EQ(used, data.size());
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].items.size(), 1000u);
  EXPECT_EQ(v.items[0].items[999].uint, 5u);
  EXPECT_EQ(v.items[1].pairs.size(), 300u);
  EXPECT_EQ(v.items[1].pairs[299].second.uint, 299u % 128);
}

}  // namespace
}  // namespace zelto_reportserver
