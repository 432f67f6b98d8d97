// The kept connection's data path: frames in, frames out.
#include "link/conn_linkd.h"
#include "link/frame_reassembly.h"
#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"

namespace conn_linkd {

void Conn_LinkD::reset_recvbuf() { reset_reassembly(*m_recvbuf); }

void Conn_LinkD::on_stream_data(mynet::NetworkTcpStream* stream,
                                const mynet::ByteBufferPtr& chunk, uint32_t id) {
  if (id != m_connid) {
    const mynet::InetSocketAddress& peer = stream->peer_address();
    log_printf(2, 100, "%llu : [ conn ] %u cancel connection data %s : %d,  %u", mynet::now_ms(),
               id, peer.ip.c_str(), static_cast<int>(peer.port), m_connid);
    stream->close();
    return;
  }
  // Only the kept stream reads into the buffer; any other one is already closing.
  if (!m_tcpConn || stream != m_tcpConn.get()) return;
  m_bytes_received += chunk->remaining();
  std::weak_ptr<int> alive = m_alive;
  // The owner may destroy us from inside recvData; the buffer must outlive the cut.
  const mynet::ByteBufferPtr buf = m_recvbuf;
  FeedResult r = feed_frames(*buf, chunk->current(), chunk->remaining(),
                             [this, &alive, id](std::string&& frame) {
                               m_events->on_ConnLinkD_recvData(m_connid, frame);
                               // A newer id (or our end) leaves the rest of this stream unread.
                               return !alive.expired() && id == m_connid;
                             });
  if (alive.expired()) return;
  if (r == FeedResult::kDecodeError && !stream->closed()) stream->close();
}

void Conn_LinkD::send(const std::string& frame) {
  if (!m_tcpConn) {
    log_printf(2, 100, "%llu : [ conn ] send when no connection.", mynet::now_ms());
    return;
  }
  m_tcpConn->send(std::make_shared<mynet::_ByteBuffer>(frame));
}

}  // namespace conn_linkd
