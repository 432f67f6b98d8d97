#include "protocol/frame.h"

namespace zeltosessionsdk {

namespace {
// Storage a thread keeps between frames; a larger one is given back after use.
constexpr size_t kKeptStore = 64 * 1024;

// The thread's store while one frame is built with it.
class ReusedStore {
 public:
  ReusedStore() : buffer_(in_use_ ? local_ : kept_) {
    own_ = !in_use_;
    in_use_ = true;
    buffer_.resize(0);
  }
  ~ReusedStore() {
    if (!own_) return;
    if (buffer_.capacity() > kKeptStore) buffer_.release();
    in_use_ = false;
  }
  sox::PackBuffer& get() { return buffer_; }

 private:
  static thread_local sox::PackBuffer kept_;
  static thread_local bool in_use_;
  sox::PackBuffer local_;  // only when a packet builds a frame while marshalling
  sox::PackBuffer& buffer_;
  bool own_ = false;
};
thread_local sox::PackBuffer ReusedStore::kept_;
thread_local bool ReusedStore::in_use_ = false;
}  // namespace

std::string buildFrame(uint32_t uri, const sox::Marshallable& packet) {
  // A fresh store per frame would cost an allocation (and its page faults) each time.
  ReusedStore store;
  sox::PackBuffer& buffer = store.get();
  sox::Pack header(buffer, 0);
  sox::Pack body(buffer, kFrameHeaderSize);
  packet.marshal(body);
  header.replaceU32(4, uri);
  header.replaceU16(8, kResOk);
  const size_t len = body.size() + kFrameHeaderSize;
  header.replaceU32(0, static_cast<uint32_t>(len));
  // Only short of len when the 10 header bytes could not even be reserved.
  if (buffer.size() < len) return std::string();
  return std::string(header.data(), len);
}

bool readFrameHeader(const void* bytes, size_t size, FrameHeader& out) {
  if (!bytes || size < kFrameHeaderSize) return false;
  sox::Unpack u(bytes, kFrameHeaderSize);
  out.len = u.getU32();
  out.uri = u.getU32();
  out.res = u.getU16();
  return true;
}

sox::Unpack frameBody(const void* bytes, size_t size) {
  if (!bytes || size <= kFrameHeaderSize) return sox::Unpack(nullptr, 0);
  return sox::Unpack(static_cast<const char*>(bytes) + kFrameHeaderSize, size - kFrameHeaderSize);
}

}  // namespace zeltosessionsdk
