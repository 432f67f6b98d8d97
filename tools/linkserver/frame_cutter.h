// Cuts a connection's byte stream into frames by their little-endian length
// field. Whole frames inside one read are handed on straight from the read;
// only a frame split across reads is gathered, once, in room that grows with
// the bytes received. No I/O; one per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zelto_linkserver {

class FrameCutter {
 public:
  // on_frame gets the whole frame's bytes; false stops the cutting (the rest
  // of that read is dropped, e.g. because the connection closed).
  using OnFrame = std::function<bool(std::string&& frame)>;

  // A length outside [min_len, max_len] breaks the stream; min_len >= 4.
  FrameCutter(uint32_t min_len, uint32_t max_len) : min_len_(min_len), max_len_(max_len) {}

  // Hands on every frame that data completes, in order. false once a length
  // is out of bounds; feed no more after that.
  bool feed(const char* data, size_t n, const OnFrame& on_frame);
  // Bytes of an incomplete frame held back.
  size_t pending() const { return partial_.size(); }
  // Memory those bytes take (their buffer's capacity), 0 when none are held.
  size_t held() const { return partial_.empty() ? 0 : partial_.capacity(); }

 private:
  bool len_ok(uint32_t len) const { return len >= min_len_ && len <= max_len_; }

  uint32_t min_len_;
  uint32_t max_len_;
  std::string partial_;
};

}  // namespace zelto_linkserver
