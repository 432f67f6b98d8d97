// Cuts a TCP byte stream into link frames by their little-endian u32 length
// (which counts the whole frame). Works on one reassembly buffer in reading
// mode; no I/O. Loop thread only, like the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mynetlib/byte_buffer.h"

namespace conn_linkd {

// Empties the buffer for a new connection: little-endian, reading mode, no bytes.
void reset_reassembly(mynet::_ByteBuffer& buf);

enum class FeedResult {
  kOk,           // every complete frame was handed out; the rest waits
  kStopped,      // on_frame asked to stop; bytes after that frame are left unread
  kDecodeError,  // a length that can never make a frame: the stream must be closed
};

// Returns false to stop cutting (the stream is no longer wanted). The frame
// lies in the buffer and is valid until the next feed or reset.
using FrameSink = std::function<bool(std::string_view frame)>;

// Appends the chunk and hands out every frame completed so far, in order.
// Lengths of 0, of 2^31 or more, and above the buffer's capacity are decode
// errors (logged). A chunk larger than the free room is taken in pieces, so
// no byte is ever dropped.
FeedResult feed_frames(mynet::_ByteBuffer& buf, const uint8_t* data, size_t n,
                       const FrameSink& on_frame);

}  // namespace conn_linkd
