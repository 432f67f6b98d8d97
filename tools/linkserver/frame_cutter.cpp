// Frame cutting: whole frames straight from the read, split ones gathered in room
// that grows only with what arrives.
#include "linkserver/frame_cutter.h"

#include <algorithm>

namespace zelto_linkserver {

namespace {
constexpr size_t kLenField = 4;
// Room taken ahead for a frame split across reads: more grows with the bytes
// that really come, so a peer announcing big frames it never sends costs
// only what it sent.
constexpr size_t kMaxReserve = 64u << 10;

uint32_t read_u32le(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
}  // namespace

bool FrameCutter::feed(const char* data, size_t n, const OnFrame& on_frame) {
  if (!partial_.empty()) {
    if (partial_.size() < kLenField) {
      const size_t take = std::min(kLenField - partial_.size(), n);
      partial_.append(data, take);
      data += take;
      n -= take;
      if (partial_.size() < kLenField) return true;
    }
    const uint32_t len = read_u32le(partial_.data());
    if (!len_ok(len)) return false;
    partial_.reserve(std::min<size_t>(len, kMaxReserve));
    const size_t take = std::min<size_t>(len - partial_.size(), n);
    partial_.append(data, take);
    data += take;
    n -= take;
    if (partial_.size() < len) return true;
    std::string frame;
    frame.swap(partial_);
    if (!on_frame(std::move(frame))) return true;
  }
  while (n >= kLenField) {
    const uint32_t len = read_u32le(data);
    if (!len_ok(len)) return false;
    if (n < len) {
      partial_.reserve(std::min<size_t>(len, kMaxReserve));
      break;
    }
    if (!on_frame(std::string(data, len))) return true;
    data += len;
    n -= len;
  }
  partial_.append(data, n);
  return true;
}

}  // namespace zelto_linkserver
