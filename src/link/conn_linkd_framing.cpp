// The kept connection's data path: frames in, frames out. Every frame's bytes
// are held by a send charge (mynetlib/send_budget.h) from the moment it is
// queued: that of this turn's buffer, then that of the write buffer in flight
// (given back when the stream lets go of it), or that of the frames held over
// a lost link.
#include <algorithm>

#include "link/conn_linkd.h"
#include "link/frame_reassembly.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/send_budget.h"
#include "mynetlib/zlog.h"

namespace conn_linkd {

namespace {
// Frames of one turn are written together, at most this many bytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;
// Spare write buffers kept per connection: under load as many as the send
// bound keeps in flight (a busy turn hands many chunks to the stream before
// the first comes back); once the stream has caught up, only a few.
constexpr size_t kSpareOutbufs = 64;
constexpr size_t kSpareOutbufsIdle = 2;
constexpr size_t kSpareMaxCapacity = 2 * kWriteChunk;
}  // namespace

void Conn_LinkD::reset_recvbuf() { reset_reassembly(*m_recvbuf); }

void Conn_LinkD::on_stream_data(mynet::NetworkTcpStream* stream, const uint8_t* bytes, size_t size,
                                uint32_t id) {
  if (id != m_connid) {
    const mynet::InetSocketAddress& peer = stream->peer_address();
    ZLOG(" conn ", "%u cancel connection data %s : %d,  %u", id, peer.ip.c_str(),
         static_cast<int>(peer.port), m_connid);
    stream->close();
    return;
  }
  // Only the kept stream reads into the buffer; any other one is already closing.
  if (!m_tcpConn || stream != m_tcpConn.get()) return;
  m_bytes_received += size;
  // Most chunks complete no frame, so what guards against our destruction
  // inside recvData is taken at the first frame, not per chunk.
  struct Cut {
    Conn_LinkD* self;
    uint32_t id;
    std::weak_ptr<void> alive;
    mynet::ByteBufferPtr keep;  // the frames lie in it: it must outlive their handling
  } cut{this, id, {}, {}};
  FeedResult r = feed_frames(*m_recvbuf, bytes, size, [&cut](std::string_view frame) {
    Conn_LinkD* self = cut.self;
    if (!cut.keep) {
      cut.alive = self->m_life.watch();
      cut.keep = self->m_recvbuf;
    }
    self->m_events->on_ConnLinkD_recvData(self->m_connid, frame);
    // A newer id (or our end) leaves the rest of this stream unread.
    return !cut.alive.expired() && cut.id == self->m_connid;
  });
  if (cut.keep && cut.alive.expired()) return;
  if (r == FeedResult::kDecodeError && !stream->closed()) stream->close();
}

void Conn_LinkD::send(std::string_view frame) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  if (!m_tcpConn) {
    ZLOG(" conn ", "send when no connection.");
    return;
  }
  if (frame.empty()) return;
  // A full chunk goes to the stream at once: growing one buffer for a whole
  // turn of large frames copies it at every doubling, into fresh pages.
  if (!m_outbuf.empty() && m_outbuf.size() + frame.size() > kWriteChunk) {
    // The frame may be a view into a store that handing the chunk to the
    // stream could reuse (a callback that sends): hold it apart first.
    const std::string held(frame);
    flush_writes();
    m_outbuf.append(held);
  } else {
    m_outbuf.append(frame);
  }
  // Within a queued send the frame carries on that send's charge.
  m_outbuf_charge.merge(mynet::SendCharge::for_frame(frame.size()));
  m_queued_pos += frame.size();
  if (m_flush_posted) return;
  m_flush_posted = true;
  // Posted from the loop thread, this runs at the end of the current turn.
  mynet::post_task(m_life.bind([this] {
    m_flush_posted = false;
    flush_writes();
  }));
}

void Conn_LinkD::flush_writes() {
  if (m_outbuf.empty()) return;
  const uint64_t bytes = m_outbuf.size();
  if (!m_tcpConn) {
    ZLOG(" conn ", "send when no connection.");
    m_outbuf.clear();
    m_outbuf_charge.reset();
    return;
  }
  // The bound counts these bytes until the stream lets go of the buffer:
  // written, failed or dropped. Its storage then waits for the next chunk.
  // A reused buffer may be far larger than what it carries: the room beyond
  // the bytes counts too while it is in flight, so that the bound holds for
  // the memory and not only for the bytes.
  const uint64_t slack = m_outbuf.capacity() > bytes ? m_outbuf.capacity() - bytes : 0;
  m_outbuf_charge.grow(slack);
  std::shared_ptr<std::vector<std::string>> spares = m_spare_outbufs;
  mynet::ByteBufferPtr buffer(new mynet::_ByteBuffer(std::move(m_outbuf)),
                              [charge = std::move(m_outbuf_charge),
                               spares](mynet::_ByteBuffer* b) mutable {
                                std::string storage = b->take_storage();
                                delete b;
                                if (spares->size() < kSpareOutbufs &&
                                    storage.capacity() <= kSpareMaxCapacity) {
                                  storage.clear();
                                  spares->push_back(std::move(storage));
                                }
                                charge.reset();
                              });
  if (m_tcpConn->pending() == 0 && m_spare_outbufs->size() > kSpareOutbufsIdle)
    m_spare_outbufs->resize(kSpareOutbufsIdle);
  if (m_spare_outbufs->empty()) {
    m_outbuf = std::string();
    // Room for a whole chunk at once, when this one filled up: growing by
    // doubling copies the chunk at every step.
    if (bytes + kWriteChunk / 16 > kWriteChunk) m_outbuf.reserve(kWriteChunk);
  } else {
    m_outbuf = std::move(m_spare_outbufs->back());
    m_spare_outbufs->pop_back();
  }
  m_inflight.push_back(InFlightChunk{buffer, m_queued_pos - bytes});
  m_tcpConn->send(buffer);
  check_watch();
}

void Conn_LinkD::on_chunk_sent(mynet::NetworkTcpStream* stream) {
  // One report per chunk handed over, in order; a stream no longer kept has
  // had its chunks cut out already.
  if (!m_tcpConn || stream != m_tcpConn.get() || m_inflight.empty()) return;
  m_inflight.pop_front();
  check_watch();
}

void Conn_LinkD::check_watch() {
  if (m_watch_ms != 0 || !m_tcpConn || m_tcpConn->bytes_written() < m_watch_pos) return;
  m_watch_ms = mynet::now_ms();
}

void Conn_LinkD::watch_written(uint64_t pos) {
  m_watch_pos = pos;
  m_watch_ms = 0;
  check_watch();
}

unsigned long long Conn_LinkD::watched_written_ms() {
  check_watch();
  return m_watch_ms;
}

uint64_t Conn_LinkD::bytes_written_total() const {
  return m_written_base + (m_tcpConn ? m_tcpConn->bytes_written() : 0);
}

namespace {
// Length of the frame at the front of bytes, or all of bytes when its length
// field does not fit what is there (only frames of our own making get here).
size_t frame_size_at(std::string_view bytes) {
  if (bytes.size() < 4) return bytes.size();
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t len = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                       uint32_t{b[3]} << 24;
  return len < 4 || len > bytes.size() ? bytes.size() : len;
}
}  // namespace

void Conn_LinkD::lose_kept_stream() {
  const uint64_t written = m_tcpConn->bytes_written();
  hold_unwritten(written);
  m_written_base += written;
  m_tcpConn.reset();
  m_queued_pos = 0;
  m_watch_pos = UINT64_MAX;
  m_watch_ms = 0;
}

void Conn_LinkD::hold_unwritten(uint64_t written) {
  const size_t frames_before = m_held_frames;
  const size_t bytes_before = m_held.size();
  // The chunks keep their own count in the bound until they go; the copy
  // held here counts from now on.
  for (const InFlightChunk& c : m_inflight) {
    const std::string_view all(reinterpret_cast<const char*>(c.buffer->current()),
                               c.buffer->remaining());
    if (c.start + all.size() <= written) continue;
    size_t at = 0;
    while (at < all.size()) {
      const size_t n = frame_size_at(all.substr(at));
      // A frame of which the kernel did not take the last byte goes again whole.
      if (c.start + at + n > written) {
        m_held.append(all.data() + at, n);
        m_held_charge.grow(n);
        ++m_held_frames;
      }
      at += n;
    }
  }
  m_inflight.clear();
  // The frames of this turn not yet handed over carry their count with them.
  for (size_t at = 0; at < m_outbuf.size();) {
    at += frame_size_at(std::string_view(m_outbuf).substr(at));
    ++m_held_frames;
  }
  m_held.append(m_outbuf);
  m_outbuf.clear();
  m_held_charge.merge(std::move(m_outbuf_charge));
  if (m_held_frames != frames_before)
    ZLOG(" conn ",
         "link lost with %zu frames (%zu bytes) not written: held "
         "for the next link",
         m_held_frames - frames_before, m_held.size() - bytes_before);
}

size_t Conn_LinkD::resend_held(const std::function<bool(std::string_view frame)>& keep) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  if (!m_tcpConn || m_held.empty()) return 0;
  std::string held;
  held.swap(m_held);
  m_held_frames = 0;
  // The held copy's charge moves frame by frame to the frames sent again, so
  // that no frame is counted twice; what is left out goes back to the budget.
  mynet::SendCharge held_charge = std::move(m_held_charge);
  size_t sent = 0, dropped = 0;
  for (size_t at = 0; at < held.size();) {
    const std::string_view frame = std::string_view(held).substr(at, frame_size_at(
        std::string_view(held).substr(at)));
    at += frame.size();
    if (keep(frame)) {
      const mynet::ChargeInHand hand(held_charge);
      send(frame);
      ++sent;
    } else {
      held_charge.give_back(frame.size());
      ++dropped;
    }
  }
  ZLOG(" conn ", "%zu held frames sent again, %zu left out", sent, dropped);
  return sent;
}

size_t Conn_LinkD::drop_held() {
  const size_t n = m_held_frames;
  m_held_charge.reset();
  m_held.clear();
  m_held.shrink_to_fit();
  m_held_frames = 0;
  return n;
}

}  // namespace conn_linkd
