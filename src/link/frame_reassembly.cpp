// Frame reassembly: the length-prefixed cut of the link's byte stream into frames.
#include "link/frame_reassembly.h"

#include <algorithm>
#include <cstring>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/zlog.h"

namespace conn_linkd {

namespace {

void log_decode_error(uint32_t len, size_t got) {
  ZLOG(" conn ", "decode packet error size=%d, packet.size()=%d", static_cast<int>(len),
       static_cast<int>(got));
}

// Cuts frames out of the unread bytes. A frame is handed out in place: the
// position passes it first, so the sink may reset the buffer.
FeedResult cut(mynet::_ByteBuffer& buf, const FrameSink& on_frame) {
  for (;;) {
    if (buf.remaining() <= 4) return FeedResult::kOk;  // a frame is longer than its length field
    buf.mark();
    const uint32_t len = buf.get_u32();
    buf.reset();
    const int32_t slen = static_cast<int32_t>(len);
    // Such a frame could never be completed in the buffer.
    if (slen > 0 && len > buf.capacity()) {
      log_decode_error(len, 0);
      return FeedResult::kDecodeError;
    }
    if (static_cast<int32_t>(buf.remaining()) < slen) return FeedResult::kOk;
    if (slen <= 0) {
      const std::string frame = buf.get_string(len);  // "wrong size 3." for a negative length
      log_decode_error(len, frame.size());
      return FeedResult::kDecodeError;
    }
    const char* frame = reinterpret_cast<const char*>(buf.current());
    buf.set_position(buf.position() + len);
    if (!on_frame(std::string_view(frame, len))) return FeedResult::kStopped;
  }
}

}  // namespace

void reset_reassembly(mynet::_ByteBuffer& buf) {
  buf.set_big_endian(false);
  buf.clear();
  buf.flip();
}

FeedResult feed_frames(mynet::_ByteBuffer& buf, const uint8_t* data, size_t n,
                       const FrameSink& on_frame) {
  do {
    // Bytes are appended after the unread ones; those move to the front only
    // when the room behind them is too small, not once per chunk.
    if (buf.remaining() == 0) {
      buf.clear();
      buf.flip();
    } else if (buf.capacity() - buf.limit() < n && buf.position() > 0) {
      buf.compact();
      buf.flip();
    }
    const size_t room = buf.capacity() - buf.limit();
    const uint32_t take = static_cast<uint32_t>(std::min(room, n));
    if (take == 0 && n > 0) {
      // Cannot happen while lengths stay within the capacity; never drop bytes
      // of a live stream.
      ZLOG(" conn ", "recv buffer full, %u bytes do not fit", static_cast<unsigned>(n));
      return FeedResult::kDecodeError;
    }
    if (take > 0) {
      const uint32_t end = buf.limit();
      std::memcpy(buf.data() + end, data, take);
      buf.set_limit(end + take);
    }
    data += take;
    n -= take;
    FeedResult r = cut(buf, on_frame);
    if (r != FeedResult::kOk) return r;
  } while (n > 0);
  return FeedResult::kOk;
}

}  // namespace conn_linkd
