// The kept connection's data path: frames in, frames out.
#include <algorithm>

#include "link/conn_linkd.h"
#include "link/frame_reassembly.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/send_budget.h"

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
    log_printf(2, 100, "%llu : [ conn ] %u cancel connection data %s : %d,  %u", mynet::now_ms(),
               id, peer.ip.c_str(), static_cast<int>(peer.port), m_connid);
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
    log_printf(2, 100, "%llu : [ conn ] send when no connection.", mynet::now_ms());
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
  mynet::send_budget_add(frame.size());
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
    log_printf(2, 100, "%llu : [ conn ] send when no connection.", mynet::now_ms());
    m_outbuf.clear();
    mynet::send_budget_release(bytes);
    return;
  }
  // The bound counts these bytes until the stream lets go of the buffer:
  // written, failed or dropped. Its storage then waits for the next chunk.
  // A reused buffer may be far larger than what it carries: the room beyond
  // the bytes counts too while it is in flight, so that the bound holds for
  // the memory and not only for the bytes.
  const uint64_t slack = m_outbuf.capacity() > bytes ? m_outbuf.capacity() - bytes : 0;
  mynet::send_budget_add(slack);
  const uint64_t held = bytes + slack;
  std::shared_ptr<std::vector<std::string>> spares = m_spare_outbufs;
  mynet::ByteBufferPtr buffer(new mynet::_ByteBuffer(std::move(m_outbuf)),
                              [held, spares](mynet::_ByteBuffer* b) {
                                std::string storage = b->take_storage();
                                delete b;
                                if (spares->size() < kSpareOutbufs &&
                                    storage.capacity() <= kSpareMaxCapacity) {
                                  storage.clear();
                                  spares->push_back(std::move(storage));
                                }
                                mynet::send_budget_release(held);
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
  m_tcpConn->send(buffer);
}

}  // namespace conn_linkd
