// Golden-frame helpers: encode a filled packet and compare with hand-written
// bytes; decode hand-written bytes back into a fresh packet.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protocol/frame.h"
#include "hex.h"

namespace proto_test {

template <class T>
void expect_frame(const T& packet, const std::string& expected) {
  EXPECT_EQ(to_hex(zeltosessionsdk::buildFrame(T::uri, packet)), to_hex(expected));
}

// Decodes the body of a frame; the whole body must be consumed.
template <class T>
T decode_frame(const std::string& frame) {
  T packet;
  zeltosessionsdk::sox::Unpack body = zeltosessionsdk::frameBody(frame);
  packet.unmarshal(body);
  EXPECT_EQ(body.remaining(), 0u) << "bytes left over after the last field";
  return packet;
}

}  // namespace proto_test
