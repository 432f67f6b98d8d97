// Building frames (header and body) and reading their header.
#include "protocol/frame.h"

namespace zeltosessionsdk {

namespace {
// Storage a thread keeps between frames; a larger one is given back after use.
constexpr size_t kKeptStore = 64 * 1024;

// The thread's store while one frame is built with it. Slot 1 is a second
// store for frames that go inside another frame (buildInnerFrameView).
template <int Slot>
class ReusedStore {
 public:
  ReusedStore() : buffer_(in_use_ ? local_ : kept_) {
    own_ = !in_use_;
    in_use_ = true;
    // Shrunk here rather than after use: the last frame's bytes stay readable
    // until the thread builds its next one (buildFrameView).
    if (own_ && buffer_.capacity() > kKeptStore) buffer_.release();
    buffer_.resize(0);
  }
  ~ReusedStore() {
    if (own_) in_use_ = false;
  }
  bool kept() const { return own_; }
  sox::PackBuffer& get() { return buffer_; }

 private:
  static thread_local sox::PackBuffer kept_;
  static thread_local bool in_use_;
  sox::PackBuffer local_;  // only when a packet builds a frame while marshalling
  sox::PackBuffer& buffer_;
  bool own_ = false;
};
template <int Slot>
thread_local sox::PackBuffer ReusedStore<Slot>::kept_;
template <int Slot>
thread_local bool ReusedStore<Slot>::in_use_ = false;
}  // namespace

namespace {
// Builds the frame into the store; its bytes, or an empty view when the 10
// header bytes could not even be reserved.
std::string_view build_into(sox::PackBuffer& buffer, uint32_t uri,
                            const sox::Marshallable& packet) {
  sox::Pack header(buffer, 0);
  sox::Pack body(buffer, kFrameHeaderSize);
  packet.marshal(body);
  header.replaceU32(4, uri);
  header.replaceU16(8, kResOk);
  const size_t len = body.size() + kFrameHeaderSize;
  header.replaceU32(0, static_cast<uint32_t>(len));
  if (buffer.size() < len) return std::string_view();
  return std::string_view(header.data(), len);
}

template <int Slot>
std::string_view build_view(uint32_t uri, const sox::Marshallable& packet) {
  ReusedStore<Slot> store;
  if (store.kept()) return build_into(store.get(), uri, packet);
  // Built while another frame is being marshalled: the kept store is taken.
  thread_local std::string nested;
  nested.assign(build_into(store.get(), uri, packet));
  return nested;
}
}  // namespace

std::string buildFrame(uint32_t uri, const sox::Marshallable& packet) {
  // A fresh store per frame would cost an allocation (and its page faults) each time.
  ReusedStore<0> store;
  return std::string(build_into(store.get(), uri, packet));
}

std::string_view buildFrameView(uint32_t uri, const sox::Marshallable& packet) {
  return build_view<0>(uri, packet);
}

std::string_view buildInnerFrameView(uint32_t uri, const sox::Marshallable& packet) {
  return build_view<1>(uri, packet);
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
