// TCP connection attempts and connected streams over libuv.
#include "mynetlib/tcp.h"

#include <uv.h>

#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/getaddrinfo_hook.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/uv_fatal.h"
#include "mynetlib/zlog.h"

namespace mynet {

// One read takes up to kReadArea bytes (a syscall per 2 KiB was most of the
// cost of receiving large frames); it is handed on in pieces of at most
// kChunkMax, the chunk size every reader assumes.
constexpr size_t kReadArea = 64 * 1024;
constexpr size_t kChunkMax = 2048;

// One per TCP socket, freed only in the handle's close callback. It owns the
// client until the connect succeeds and the stream until the socket closes.
struct SocketRecord {
  uv_tcp_t tcp;
  std::shared_ptr<NetworkTcpClient> client;
  std::shared_ptr<NetworkTcpStream> stream;
  // Left uninitialised (the record is made with `new SocketRecord`, not
  // `SocketRecord()`): zeroing 64 KiB per socket, and faulting in pages a
  // short answer never reaches, was most of the cost of opening one.
  char read_area[kReadArea];
};

struct TcpConnectRequest {
  uv_connect_t req;
  std::shared_ptr<NetworkTcpClient> client;
};

struct TcpResolveRequest {
  uv_getaddrinfo_t req;
  std::shared_ptr<NetworkTcpClient> client;
};

struct TcpWriteRequest {
  uv_write_t req;
  uv_buf_t buf;
  ByteBufferPtr buffer;
  ByteBufferPtr plain;  // with a codec: the user's buffer behind the wire bytes
  std::shared_ptr<NetworkTcpStream> stream;
  uint32_t bytes;  // counted into pending at send time
  bool report = true;  // false for the codec's own bytes: no on_sent
};

namespace {

uv_handle_t* as_handle(SocketRecord* record) {
  return reinterpret_cast<uv_handle_t*>(&record->tcp);
}

uv_stream_t* as_stream(SocketRecord* record) {
  return reinterpret_cast<uv_stream_t*>(&record->tcp);
}

}  // namespace

// The libuv callbacks and the steps between them; a friend of both classes.
struct TcpGlue {
  static void connect(NetworkTcpClient* client);
  static void close_client(NetworkTcpClient* client);
  static void connect_step(NetworkTcpClient* client);
  static void on_timeout(const std::shared_ptr<NetworkTcpClient>& client);
  static void on_resolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res);
  static void on_connect(uv_connect_t* req, int status);
  static void on_handle_closed(uv_handle_t* handle);
  static void finish_client_close(SocketRecord* record);
  static void finish_stream_close(SocketRecord* record);
  static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_read(uv_stream_t* handle, ssize_t nread, const uv_buf_t* buf);
  static void on_write(uv_write_t* req, int status);
  static void write_done(NetworkTcpStream* s, TcpWriteRequest* wr);
  static void deliver_written(NetworkTcpStream* s);
  static void report_written_next_turn(std::shared_ptr<NetworkTcpStream> s);
  static void deliver(const std::shared_ptr<NetworkTcpStream>& s, const char* data, size_t n);
  // ---- codec ----
  static void start_upgrade(const std::shared_ptr<NetworkTcpClient>& c,
                            const std::shared_ptr<NetworkTcpStream>& s);
  static void send_codec_bytes(NetworkTcpStream* s, std::string wire);
  static void send_encoded(NetworkTcpStream* s, const ByteBufferPtr& buffer);
  static void codec_read(const std::shared_ptr<NetworkTcpStream>& s, const char* data, size_t n);
  static void fail_upgrade(const std::shared_ptr<NetworkTcpStream>& s);
};

bool is_ipv4_literal(const std::string& host) {
  bool any_digit = false;
  for (char c : host) {
    if (c == '.') continue;
    if (c < '0' || c > '9') return false;
    any_digit = true;
  }
  return any_digit;
}

// ---- client ---------------------------------------------------------------

std::shared_ptr<NetworkTcpClient> NetworkTcpClient::create(std::string host, uint16_t port,
                                                           uint32_t connect_timeout_ms) {
  return std::shared_ptr<NetworkTcpClient>(
      new NetworkTcpClient(std::move(host), port, connect_timeout_ms));
}

NetworkTcpClient::NetworkTcpClient(std::string host, uint16_t port, uint32_t connect_timeout_ms)
    : record_(new SocketRecord),
      host_(std::move(host)),
      port_(port),
      connect_timeout_ms_(connect_timeout_ms) {
  std::memset(&record_->tcp, 0, sizeof(record_->tcp));
}

NetworkTcpClient::~NetworkTcpClient() {
  // Once connect() ran, the record holds this client until its close callback
  // or the hand-over, so a record still here was never given to libuv.
  delete record_;
}

void NetworkTcpClient::connect() { TcpGlue::connect(this); }

void NetworkTcpClient::close() { TcpGlue::close_client(this); }

void TcpGlue::connect(NetworkTcpClient* c) {
  if (c->started_) {
    ZLOG(" net  ", "connect called twice: %s:%u", c->host_.c_str(), c->port_);
    return;
  }
  if (c->closed_) {
    ZLOG(" net  ", "connect when closed: %s:%u", c->host_.c_str(), c->port_);
    return;
  }
  c->started_ = true;
  std::shared_ptr<NetworkTcpClient> self = c->shared_from_this();
  SocketRecord* record = c->record_;

  int ret = uv_tcp_init(default_loop(), &record->tcp);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  c->handle_init_ = (ret == 0);
  record->tcp.data = record;
  record->client = self;

  c->connect_timeout_ = set_timeout(c->connect_timeout_ms_, [self] { on_timeout(self); });

  if (!c->handle_init_) {
    // Connecting on a handle libuv never set up is not safe: end the attempt.
    c->failure_code_ = ret;
    c->failure_text_ = uv_err_name(ret);
    c->close();
    return;
  }

  if (is_ipv4_literal(c->host_) || is_ipv6_literal(c->host_)) {
    const bool v6 = is_ipv6_literal(c->host_);
    ret = make_sockaddr(c->host_, c->port_, &c->address_);
    if (ret != 0) {
      log_printf(2, 100, v6 ? "%llu : [ net  ] not an ipv6 address: \"%s\" %d %s"
                            : "%llu : [ net  ] not an ipv4 address: \"%s\" %d %s",
                 now_ms(), c->host_.c_str(), ret, uv_err_name(ret));
      c->failure_code_ = ret;
      c->failure_text_ = uv_err_name(ret);
      c->close();
      return;
    }
    connect_step(c);
    return;
  }

  std::memset(&c->address_, 0, sizeof(c->address_));
  auto* rq = new TcpResolveRequest();
  rq->req.data = rq;
  rq->client = self;
  c->resolve_req_ = rq;
  ret = start_getaddrinfo(default_loop(), &rq->req, on_resolved, c->host_.c_str());
  if (ret != 0) {
    c->resolve_req_ = nullptr;
    delete rq;
    ZLOG(" net  ", "getaddrinfo error: %s %d %s ", c->host_.c_str(), ret, uv_err_name(ret));
    c->close();
  }
}

void TcpGlue::on_timeout(const std::shared_ptr<NetworkTcpClient>& c) {
  if (c->connected_ || c->closed_) return;
  ZLOG(" net  ", "tcp connect timeout to %s:%d", c->host_.c_str(), static_cast<int>(c->port_));
  c->close();
}

void TcpGlue::on_resolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  auto* rq = static_cast<TcpResolveRequest*>(req->data);
  std::shared_ptr<NetworkTcpClient> c = std::move(rq->client);
  c->resolve_req_ = nullptr;
  delete rq;

  if (status == 0) {
    if (c->closed_) {
      ZLOG(" net  ", "Client Closed before getaddrinfo");
      uv_freeaddrinfo(res);
      return;
    }
    // One destination, no race: IPv4 when the name has it (where it always
    // worked), else IPv6 (an IPv6-only network).
    const struct addrinfo* first = res;
    while (first && (first->ai_family != AF_INET || !first->ai_addr)) first = first->ai_next;
    if (!first) {
      first = res;
      while (first && (first->ai_family != AF_INET6 || !first->ai_addr)) first = first->ai_next;
    }
    if (first) {
      if (first->ai_family == AF_INET) {
        sockaddr_in a = *reinterpret_cast<const sockaddr_in*>(first->ai_addr);
        a.sin_port = htons(c->port_);
        std::memcpy(&c->address_, &a, sizeof(a));
      } else {
        sockaddr_in6 a = *reinterpret_cast<const sockaddr_in6*>(first->ai_addr);
        a.sin6_port = htons(c->port_);
        std::memcpy(&c->address_, &a, sizeof(a));
      }
      uv_freeaddrinfo(res);
      connect_step(c.get());
      return;
    }
    uv_freeaddrinfo(res);  // an answer without an IP entry counts as a failure
  } else {
    uv_freeaddrinfo(res);
  }
  ZLOG(" net  ", "on get addr error :");
  if (!c->closed_) c->close();
}

void TcpGlue::connect_step(NetworkTcpClient* c) {
  auto* rq = new TcpConnectRequest();
  rq->req.data = rq;
  rq->client = c->shared_from_this();
  c->connect_req_ = rq;
  int ret = uv_tcp_connect(&rq->req, &c->record_->tcp,
                           reinterpret_cast<const struct sockaddr*>(&c->address_), on_connect);
  if (ret != 0) {
    c->connect_req_ = nullptr;
    delete rq;
    ZLOG(" net  ", "on tcp connect failed : %d %s", ret, uv_err_name(ret));
    c->failure_code_ = ret;
    c->failure_text_ = uv_err_name(ret);
    c->close();
  }
}

void TcpGlue::on_connect(uv_connect_t* req, int status) {
  auto* rq = static_cast<TcpConnectRequest*>(req->data);
  std::shared_ptr<NetworkTcpClient> c = std::move(rq->client);
  c->connect_req_ = nullptr;
  delete rq;

  if (status == 0 && c->closed_) {
    ZLOG(" net  ", "tcp conntected when close");
    return;
  }
  if (status != 0) {
    c->failure_code_ = status;
    c->failure_text_ = uv_strerror(status);
    ZLOG(" net  ", "on tcp connect failed : %s:%u %d %s", c->host_.c_str(),
         static_cast<unsigned>(c->port_), status, c->failure_text_.c_str());
    if (!c->closed_) c->close();
    return;
  }

  SocketRecord* record = c->record_;
  const int nodelay = uv_tcp_nodelay(&record->tcp, 1);
  if (nodelay != 0) log_uv_fatal(__FILE__, __LINE__, nodelay);
  c->record_ = nullptr;  // the socket belongs to the stream from here on
  std::shared_ptr<NetworkTcpStream> stream(new NetworkTcpStream(record));
  struct sockaddr_storage peer;
  int len = sizeof(peer);
  std::memset(&peer, 0, sizeof(peer));
  if (uv_tcp_getpeername(&record->tcp, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 &&
      (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
    stream->peer_ = InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  } else {  // peer already gone: the dialled address
    stream->peer_ =
        InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&c->address_));
  }
  record->stream = stream;
  if (c->codec_factory && (stream->codec_ = c->codec_factory(c.get()))) {
    start_upgrade(c, stream);  // the time-out runs on over the handshake
    return;
  }
  c->connected_ = true;
  cancel_timeout(c->connect_timeout_);  // it would only keep the client alive
  c->connect_timeout_ = 0;
  stream->start_read();
  // The local c keeps the client alive through the callback.
  record->client.reset();
  NetworkTcpClient::ConnectedCallback cb = c->on_connected;
  if (cb) cb(c.get(), stream.get());
}

void TcpGlue::close_client(NetworkTcpClient* c) {
  if (c->closed_) {
    ZLOG(" net  ", "close when closed");
    return;
  }
  if (c->connected_) {
    // The socket is the stream's now; closing it here would cut the stream
    // without its on_close.
    ZLOG(" net  ", "close when connected: %s:%u", c->host_.c_str(), c->port_);
    return;
  }
  if (std::shared_ptr<NetworkTcpStream> s = c->upgrading_.lock()) {
    // Connected, its codec not ready: the stream's close reports the failure.
    c->closed_ = true;
    cancel_timeout(c->connect_timeout_);
    c->connect_timeout_ = 0;
    if (!s->closed()) s->close();
    return;
  }
  c->closed_ = true;
  cancel_timeout(c->connect_timeout_);
  c->connect_timeout_ = 0;
  if (!c->started_) return;  // nothing was opened; the record goes with the client
  SocketRecord* record = c->record_;
  if (!c->handle_init_) {
    post_task([record] { finish_client_close(record); });
    return;
  }
  uv_close(as_handle(record), on_handle_closed);
}

void TcpGlue::on_handle_closed(uv_handle_t* handle) {
  auto* record = static_cast<SocketRecord*>(handle->data);
  if (record->stream)
    finish_stream_close(record);
  else
    finish_client_close(record);
}

void TcpGlue::finish_client_close(SocketRecord* record) {
  std::shared_ptr<NetworkTcpClient> c = std::move(record->client);
  c->record_ = nullptr;
  delete record;
  NetworkTcpClient::ConnectFailedCallback cb = c->on_connect_failed;
  if (cb) cb(c.get(), c->failure_code_, c->failure_text_);
}

// ---- stream ---------------------------------------------------------------

NetworkTcpStream::NetworkTcpStream(SocketRecord* record) : record_(record) {}

NetworkTcpStream::~NetworkTcpStream() {
  for (TcpWriteRequest* wr : written_) delete wr;
}

void NetworkTcpStream::start_read() {
  if (reading_) {
    ZLOG(" net  ", "resume when reading");
    return;
  }
  reading_ = true;
  if (closed_ || !record_) return;
  int ret = uv_read_start(as_stream(record_), TcpGlue::on_alloc, TcpGlue::on_read);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
}

void TcpGlue::on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* record = static_cast<SocketRecord*>(handle->data);
  *buf = uv_buf_init(record->read_area, kReadArea);
}

void TcpGlue::on_read(uv_stream_t* handle, ssize_t nread, const uv_buf_t*) {
  auto* record = static_cast<SocketRecord*>(handle->data);
  std::shared_ptr<NetworkTcpStream> stream = record->stream;
  if (!stream) return;
  if (nread < 0) {
    stream->close();
    return;
  }
  if (nread == 0) {
    log_printf(2, 100, "%llu : todo %s : %d \n", now_ms(), __FILE__, __LINE__);
    return;
  }
  note_bytes_read();
  if (stream->codec_) {
    codec_read(stream, record->read_area, static_cast<size_t>(nread));
    return;
  }
  deliver(stream, record->read_area, static_cast<size_t>(nread));
}

void TcpGlue::deliver(const std::shared_ptr<NetworkTcpStream>& stream, const char* data,
                      size_t total) {
  // Copies: a callback may replace them.
  const NetworkTcpStream::BytesCallback bytes_cb = stream->on_bytes;
  const NetworkTcpStream::DataCallback data_cb = bytes_cb ? nullptr : stream->on_data;
  if (!bytes_cb && !data_cb) return;
  for (size_t at = 0; at < total; at += kChunkMax) {
    // The callback may close the stream: what follows is not read then.
    if (at > 0 && stream->closed()) return;
    const char* chunk = data + at;
    const size_t n = std::min(kChunkMax, total - at);
    if (bytes_cb)
      bytes_cb(stream.get(), reinterpret_cast<const uint8_t*>(chunk), n);
    else
      data_cb(stream.get(), std::make_shared<_ByteBuffer>(chunk, static_cast<uint32_t>(n)));
  }
}

void NetworkTcpStream::send(const ByteBufferPtr& buffer) {
  if (closed_ || !record_) {
    ZLOG(" net  ", "%p is closed", static_cast<void*>(this));
    return;
  }
  if (!buffer) {
    ZLOG(" net  ", "send without buffer");
    return;
  }
  if (codec_) {
    TcpGlue::send_encoded(this, buffer);
    return;
  }
  write_wire(buffer, nullptr, true);
}

void NetworkTcpStream::write_wire(const ByteBufferPtr& buffer, ByteBufferPtr plain, bool report) {
  auto* wr = new TcpWriteRequest();
  wr->req.data = wr;
  wr->buffer = buffer;
  wr->plain = std::move(plain);
  wr->report = report;
  wr->stream = shared_from_this();
  wr->bytes = buffer->remaining();
  wr->buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(buffer->current())),
                        wr->bytes);
  pending_ += wr->bytes;
  submitted_ += wr->bytes;
  if (pending_ > high_water_ && !over_high_water_) {
    over_high_water_ = true;
    writable_ = false;
    WaterCallback cb = on_full;
    if (cb) cb(this, pending_);
  }
  // on_full may have closed the stream: libuv then refuses the write.
  if (!closed_ && record_ && in_flight_ == 0) {
    // With nothing queued, the bytes go out now. Written whole, they need no
    // libuv request: completing one re-arms the socket's poll (an epoll_ctl
    // per write). A part or EAGAIN leaves the rest to uv_write, and so does
    // an error, which uv_write then reports.
    const int n = uv_try_write(as_stream(record_), &wr->buf, 1);
    if (n >= 0 && static_cast<uint32_t>(n) == wr->bytes) {
      wr->stream.reset();  // the record must not keep its stream alive
      written_.push_back(wr);
      if (!written_posted_) {
        written_posted_ = true;
        TcpGlue::report_written_next_turn(shared_from_this());
      }
      return;
    }
    if (n > 0) {
      wr->buf.base += n;
      wr->buf.len -= static_cast<size_t>(n);
    }
  }
  int ret = closed_ || !record_
                ? UV_EBADF
                : uv_write(&wr->req, as_stream(record_), &wr->buf, 1, TcpGlue::on_write);
  if (ret == 0) ++in_flight_;
  if (ret != 0) {
    // No completion will come: treat it as a failed write, and its rest as
    // never written.
    submitted_ -= wr->buf.len;
    ZLOG(" net  ", "send error. ");
    close();
    delete wr;
  }
}

uint64_t NetworkTcpStream::bytes_written() const {
  return codec_ ? plain_at(wire_written()) : wire_written();
}

uint64_t NetworkTcpStream::bytes_acked() const {
  if (!codec_) return wire_acked();
  const uint64_t acked = wire_acked();
  while (!marks_.empty() && marks_.front().first <= acked) {
    plain_base_ = marks_.front().second;
    marks_.pop_front();
  }
  return plain_base_;
}

uint64_t NetworkTcpStream::plain_at(uint64_t wire) const {
  uint64_t plain = plain_base_;
  for (const auto& m : marks_) {
    if (m.first > wire) break;
    plain = m.second;
  }
  return plain;
}

uint64_t NetworkTcpStream::wire_written() const {
  if (written_frozen_ || !record_) return written_seen_;
  // Whatever libuv still queues has not reached the kernel; a write that
  // failed leaves that queue before its callback, so this reads on until then.
  const uint64_t queued = uv_stream_get_write_queue_size(
      reinterpret_cast<const uv_stream_t*>(&record_->tcp));
  const uint64_t now = submitted_ >= queued ? submitted_ - queued : 0;
  if (now > written_seen_) written_seen_ = now;
  return written_seen_;
}

uint64_t NetworkTcpStream::wire_acked() const {
  const uint64_t written = wire_written();
  if (written_frozen_ || !record_) return acked_seen_;
  uint64_t acked = written;
#ifdef SIOCOUTQ
  uv_os_fd_t fd;
  int unacked = 0;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&record_->tcp), &fd) == 0 &&
      ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked >= 0) {
    const uint64_t q = static_cast<uint64_t>(unacked);
    acked = written >= q ? written - q : 0;
  }
#endif
  if (acked > acked_seen_) acked_seen_ = acked;
  return acked_seen_;
}

void TcpGlue::write_done(NetworkTcpStream* s, TcpWriteRequest* wr) {
  NetworkTcpStream::DataCallback sent = wr->report ? s->on_sent : nullptr;
  if (sent) sent(s, wr->plain ? wr->plain : wr->buffer);
  s->pending_ -= wr->bytes;
  if (s->pending_ < s->low_water_ && !s->writable_) {
    s->writable_ = true;
    s->over_high_water_ = false;
    NetworkTcpStream::WaterCallback drain = s->on_drain;
    if (drain) drain(s, s->pending_);
  }
}

// Streams whose writes send did itself await their on_sent are reported early
// in the next turn, before its poll: a posted task would cost a turn of its
// own (a poll that does not wait). Loop thread only.
void TcpGlue::report_written_next_turn(std::shared_ptr<NetworkTcpStream> s) {
  defer_before_poll([stream = std::move(s)] {
    stream->written_posted_ = false;
    deliver_written(stream.get());
  });
}

// In send order: any that are written went out before every write in flight.
void TcpGlue::deliver_written(NetworkTcpStream* s) {
  while (!s->written_.empty()) {
    TcpWriteRequest* wr = s->written_.front();
    s->written_.pop_front();
    write_done(s, wr);
    delete wr;
  }
}

void TcpGlue::on_write(uv_write_t* req, int status) {
  auto* wr = static_cast<TcpWriteRequest*>(req->data);
  NetworkTcpStream* s = wr->stream.get();
  --s->in_flight_;
  deliver_written(s);
  if (status != 0) {
    // libuv no longer counts what this write left unsent, and does not say
    // how much that was: the position stays below the whole of it.
    if (!s->written_frozen_ && s->record_) {
      const uint64_t queued = uv_stream_get_write_queue_size(
          reinterpret_cast<const uv_stream_t*>(&s->record_->tcp));
      const uint64_t gone = queued + wr->buf.len;
      const uint64_t floor = s->submitted_ >= gone ? s->submitted_ - gone : 0;
      if (floor > s->written_seen_) s->written_seen_ = floor;
      s->written_frozen_ = true;
    }
    ZLOG(" net  ", "send error. ");
    s->close();
  } else {
    write_done(s, wr);
  }
  delete wr;
}

void NetworkTcpStream::close() {
  if (closed_ || !record_) {
    ZLOG(" net  ", "close when closed");
    return;
  }
  bytes_written();  // nothing more reaches the kernel once the socket closes
  written_frozen_ = true;
  closed_ = true;
  uv_close(as_handle(record_), TcpGlue::on_handle_closed);
}

void NetworkTcpStream::close_reset() {
  if (closed_ || !record_) {
    ZLOG(" net  ", "close when closed");
    return;
  }
  bytes_written();
  written_frozen_ = true;
  closed_ = true;
  const int ret = uv_tcp_close_reset(&record_->tcp, TcpGlue::on_handle_closed);
  if (ret != 0) {
    ZLOG(" net  ", "close with reset failed (%s): closed plainly", uv_err_name(ret));
    uv_close(as_handle(record_), TcpGlue::on_handle_closed);
  }
}

void TcpGlue::finish_stream_close(SocketRecord* record) {
  std::shared_ptr<NetworkTcpStream> s = std::move(record->stream);
  s->record_ = nullptr;
  if (s->upgrading_client_) {
    deliver_written(s.get());
    s->closed_ = true;
    delete record;
    fail_upgrade(s);
    return;
  }
  deliver_written(s.get());  // their bytes left before the close, as libuv's writes do
  NetworkTcpStream::CloseCallback cb = s->on_close;
  if (cb) cb(s.get());
  s->closed_ = true;
  delete record;
}

// ---- codec ----------------------------------------------------------------
// The stream carries the codec's own bytes until it is ready; only then does
// the client report on_connected, and only then can the user send.

void TcpGlue::start_upgrade(const std::shared_ptr<NetworkTcpClient>& c,
                            const std::shared_ptr<NetworkTcpStream>& s) {
  c->upgrading_ = s;
  s->upgrading_client_ = c;
  c->record_ = nullptr;
  s->record_->client.reset();
  std::string wire;
  const bool ok = s->codec_->start(&wire);
  s->start_read();
  if (!wire.empty()) send_codec_bytes(s.get(), std::move(wire));
  if (!ok && !s->closed()) s->close();
}

void TcpGlue::send_codec_bytes(NetworkTcpStream* s, std::string wire) {
  if (s->closed_ || !s->record_) return;
  s->write_wire(std::make_shared<_ByteBuffer>(std::move(wire)), nullptr, false);
}

void TcpGlue::send_encoded(NetworkTcpStream* s, const ByteBufferPtr& buffer) {
  std::string wire;
  if (!s->codec_->ready() ||
      !s->codec_->encode(buffer->current(), buffer->remaining(), &wire)) {
    ZLOG(" net  ", "encode failed: %s", s->codec_->failure_text().c_str());
    s->close();
    return;
  }
  s->plain_submitted_ += buffer->remaining();
  s->write_wire(std::make_shared<_ByteBuffer>(std::move(wire)), buffer, true);
  if (!s->closed_) s->marks_.emplace_back(s->submitted_, s->plain_submitted_);
  // Marks go as the peer acknowledges; a peer that never does must not grow them for ever.
  if (s->marks_.size() > 4096) s->bytes_acked();
}

void TcpGlue::codec_read(const std::shared_ptr<NetworkTcpStream>& s, const char* data, size_t n) {
  std::string plain, wire;
  const bool ok =
      s->codec_->decode(reinterpret_cast<const uint8_t*>(data), n, &plain, &wire);
  if (!wire.empty()) send_codec_bytes(s.get(), std::move(wire));
  if (s->upgrading_client_) {
    if (!ok || !s->codec_->ready()) {
      if (!ok && !s->closed()) s->close();
      return;
    }
    std::shared_ptr<NetworkTcpClient> c = std::move(s->upgrading_client_);
    c->upgrading_.reset();
    c->connected_ = true;
    cancel_timeout(c->connect_timeout_);
    c->connect_timeout_ = 0;
    NetworkTcpClient::ConnectedCallback cb = c->on_connected;
    if (cb) cb(c.get(), s.get());
  }
  if (!plain.empty() && !s->closed()) deliver(s, plain.data(), plain.size());
  if (!ok && !s->closed()) {
    ZLOG(" net  ", "the codec ends the stream: %s", s->codec_->failure_text().c_str());
    s->close();
  }
}

void TcpGlue::fail_upgrade(const std::shared_ptr<NetworkTcpStream>& s) {
  std::shared_ptr<NetworkTcpClient> c = std::move(s->upgrading_client_);
  c->upgrading_.reset();
  c->closed_ = true;
  cancel_timeout(c->connect_timeout_);
  c->connect_timeout_ = 0;
  c->failure_code_ = s->codec_->failure_code();
  c->failure_text_ = s->codec_->failure_text();
  ZLOG(" net  ", "%s:%u closed before its codec was ready: %d %s", c->host_.c_str(),
       static_cast<unsigned>(c->port_), c->failure_code_, c->failure_text_.c_str());
  NetworkTcpClient::ConnectFailedCallback cb = c->on_connect_failed;
  if (cb) cb(c.get(), c->failure_code_, c->failure_text_);
}

}  // namespace mynet
