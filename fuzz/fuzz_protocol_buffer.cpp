// Byte-driven sequences of writes on a small BlockBuffer, checked against a
// plain string model: content, growth by whole blocks and the block cap.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "protocol/sox.h"

using zeltosessionsdk::sox::BlockBuffer;
using zeltosessionsdk::sox::default_block_allocator_malloc_free;

namespace {

using Buf = BlockBuffer<default_block_allocator_malloc_free<8>, 16>;
constexpr size_t kCap = 8 * 16;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buf b;
  std::string model;
  size_t peak = 0;  // the largest size any successful call had to make room for
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = next() % 4;
    const size_t n = next() % 48;
    const size_t pos = next() % 160;
    const std::string bytes(n, static_cast<char>('a' + (i % 26)));
    size_t want = model.size();
    bool ok = false;
    switch (op) {
      case 0:
        want = model.size() + n;
        ok = b.append(bytes.data(), n);
        if (ok) model += bytes;
        break;
      case 1:
        want = pos >= model.size() ? model.size() + n : std::max(model.size(), pos + n);
        ok = b.replace(pos, bytes.data(), n);
        if (ok) {
          if (pos >= model.size()) model += bytes;
          else if (pos + n < model.size()) model.replace(pos, n, bytes);
          else model = model.substr(0, pos) + bytes;
        }
        break;
      case 2:
        want = pos;
        ok = b.resize(pos, '#');
        if (ok) model.resize(pos, '#');
        break;
      case 3:
        want = model.size() + n;
        ok = b.growBy(n);
        break;
    }
    check(ok == (want <= kCap));
    if (ok && want > peak) peak = want;
    check(b.size() == model.size());
    check(model.empty() || std::string(b.data(), b.size()) == model);
    // Exactly the blocks the largest request needed: no doubling, no shrinking.
    check(b.blocks() == (peak + 7) / 8);
  }
  return 0;
}
