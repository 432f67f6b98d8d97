#include "protocol/frame.h"

namespace zeltosessionsdk {

std::string buildFrame(uint32_t uri, const sox::Marshallable& packet) {
  sox::PackBuffer buffer;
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
