// Arbitrary bytes as a frame and as the body of every packet type: decoding
// must never crash or over-read, and what decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/protocol/all_packets.h"
#include "protocol/cityhash64.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"

using namespace zeltosessionsdk;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes body as kind, re-encodes, decodes that again and compares.
void roundtrip(const proto_test::PacketKind& k, const char* body, size_t size) {
  sox::Unpack u(body, size);
  auto p = k.make();
  p->unmarshal(u);
  check(u.remaining() <= size);
  const std::string once = buildFrame(k.uri, *p);
  FrameHeader h;
  check(readFrameHeader(once, h) && h.len == once.size() && h.uri == k.uri && h.res == kResOk);
  sox::Unpack again = frameBody(once);
  auto q = k.make();
  q->unmarshal(again);
  check(again.empty());
  check(buildFrame(k.uri, *q) == once);
}

// Unwraps nested envelopes the way the receiver does, to a bounded depth.
void unwrap(const std::string& frame, int depth) {
  FrameHeader h;
  if (depth > 8 || !readFrameHeader(frame, h)) return;
  if (h.uri != protocol::zelto_session::PP2PMessage2::uri) return;
  protocol::zelto_session::PP2PMessage2 env;
  sox::Unpack u = frameBody(frame);
  env.unmarshal(u);
  check(env.payload.size() + kFrameHeaderSize <= frame.size());
  unwrap(env.payload, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  char* bytes = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(bytes, data, size);

  for (const auto& k : proto_test::all_packet_kinds()) roundtrip(k, bytes, size);

  // As a frame: header, then the body as the packet its uri names.
  FrameHeader h;
  if (readFrameHeader(bytes, size, h)) {
    sox::Unpack body = frameBody(bytes, size);
    check(body.remaining() == size - kFrameHeaderSize);
    for (const auto& k : proto_test::all_packet_kinds()) {
      if (k.uri == h.uri) roundtrip(k, body.cursor(), body.remaining());
    }
    unwrap(std::string(bytes, size), 0);
  } else {
    check(size < kFrameHeaderSize && frameBody(bytes, size).empty());
  }

  // As a sealed packet held by its container.
  if (size) {
    std::unique_ptr<char[]> held(new char[size]);
    std::memcpy(held.get(), bytes, size);
    protocol::zelto_session::ZeltoSessPacket sealed(std::move(held), static_cast<uint32_t>(size));
    protocol::zelto_session::PIMMessage im;
    sealed.unpack(im);
    auto copy = sealed.clone();
    check(copy->bytes() == sealed.bytes());
  }

  (void)CityHash64(bytes, size);
  std::free(bytes);
  return 0;
}
