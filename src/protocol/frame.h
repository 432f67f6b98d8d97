// The 10-byte frame header: len u32 | uri u32 | res u16, little-endian, len
// counting the whole frame. Pure functions over bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/sox.h"

namespace zeltosessionsdk {

constexpr size_t kFrameHeaderSize = 10;
constexpr uint16_t kResOk = 200;  // res of every frame the library builds

// Turns a packet into a frame: header reserved, body marshalled after it,
// then uri, res 200 and len patched in.
std::string buildFrame(uint32_t uri, const sox::Marshallable& packet);
// The same bytes as a view into this thread's frame store, without the copy
// into a string: valid until the thread builds its next frame, so for a frame
// that is copied somewhere at once.
std::string_view buildFrameView(uint32_t uri, const sox::Marshallable& packet);
// The same for a frame that goes inside another (an envelope's payload): a
// store of its own, so building the outer frame with buildFrameView leaves it
// intact. Valid until the thread builds its next inner frame.
std::string_view buildInnerFrameView(uint32_t uri, const sox::Marshallable& packet);

struct FrameHeader {
  uint32_t len = 0;
  uint32_t uri = 0;
  uint16_t res = 0;
};

// Reads the header from the first 10 bytes; false (and out untouched) when
// fewer than 10 bytes are given. len is not checked against size.
bool readFrameHeader(const void* bytes, size_t size, FrameHeader& out);
inline bool readFrameHeader(std::string_view frame, FrameHeader& out) {
  return readFrameHeader(frame.data(), frame.size(), out);
}

// A reader over the body (bytes 10 .. end); empty when size <= 10.
// The bytes must outlive the reader.
sox::Unpack frameBody(const void* bytes, size_t size);
inline sox::Unpack frameBody(std::string_view frame) {
  return frameBody(frame.data(), frame.size());
}

}  // namespace zeltosessionsdk
