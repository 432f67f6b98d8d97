// Random chunkings of random bytes through the link reassembly step: the
// frames handed out and the decode verdict must match a plain sequential cut
// of the whole byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/frame_reassembly.h"
#include "log/zelto_log.h"

namespace {

struct Reference {
  std::vector<std::string> frames;
  bool error = false;
  size_t leftover = 0;
};

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

Reference cut_whole(const std::string& stream, uint32_t capacity) {
  Reference r;
  size_t pos = 0;
  while (stream.size() - pos > 4) {
    const uint32_t len = le32(stream, pos);
    if (len == 0 || len >= 0x80000000u || len > capacity) {
      r.error = true;
      return r;
    }
    if (stream.size() - pos < len) break;
    r.frames.push_back(stream.substr(pos, len));
    pos += len;
  }
  r.leftover = stream.size() - pos;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelto_log::set_nolog(true);  // decode errors log a line each
  if (size < 3) return 0;
  // Byte 0: buffer capacity; byte 1: chunking seed; the rest is the stream.
  const uint32_t capacity = data[0] < 250 ? 8u + data[0] * 4u : 0x100000u;
  uint32_t seed = data[1] * 2654435761u + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

  mynet::_ByteBuffer buf(capacity);
  conn_linkd::reset_reassembly(buf);
  std::vector<std::string> got;
  bool error = false;
  size_t off = 0;
  while (off < stream.size() && !error) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 97;
    if ((seed & 7) == 0) piece = 1 + (seed >> 8) % 3000;
    if (piece > stream.size() - off) piece = stream.size() - off;
    auto r = conn_linkd::feed_frames(buf, reinterpret_cast<const uint8_t*>(stream.data() + off),
                                     piece, [&got](std::string_view f) {
                                       got.emplace_back(f);
                                       return true;
                                     });
    if (r == conn_linkd::FeedResult::kDecodeError) error = true;
    else if (r != conn_linkd::FeedResult::kOk) std::abort();
    off += piece;
  }

  // The verdict can only be compared on what was fed before the error.
  const Reference ref = cut_whole(stream.substr(0, off), capacity);
  if (ref.error != error) std::abort();
  if (ref.frames != got) std::abort();
  if (!error && ref.leftover != buf.remaining()) std::abort();
  for (const std::string& f : got)
    if (f.size() < 4 ? f.size() == 0 : le32(f, 0) != f.size()) std::abort();
  return 0;
}
