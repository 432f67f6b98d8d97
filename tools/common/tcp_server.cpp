// The development servers' libuv TCP glue: shared read areas, reads deferred a turn
// once an area fills, writes at once or queued, and the listener.
#include "common/tcp_server.h"

#include "common/ip_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <vector>

namespace zelto_tools {

namespace {

// The write callback casts the uv_write_t pointer back to WriteReq, so req must stay the first
// member. data holds the bytes until that callback, because libuv does not copy them.
struct WriteReq {
  uv_write_t req;
  std::string data;
};

// Connections that filled their read area this turn: they read again in the
// next turn, after every other ready connection had its read.
struct ReadAgain {
  uv_check_t check;
  // Plain pointers: close() takes a connection out before it can be deleted.
  std::vector<TcpConnection*> waiting;
  bool started = false;
};

ReadAgain& read_again() {
  static ReadAgain* r = [] {
    auto* x = new ReadAgain();  // lives as long as the loop
    uv_check_init(uv_default_loop(), &x->check);
    // Unreferenced, so this handle alone does not keep uv_run from returning.
    uv_unref(reinterpret_cast<uv_handle_t*>(&x->check));
    return x;
  }();
  return *r;
}

// One read area per size for all connections: a read is handled before the
// next one starts, and on_read's bytes are valid during the call only.
char* shared_area(size_t size) {
  static auto* areas = new std::map<size_t, std::unique_ptr<char[]>>();  // lives as long as the loop
  auto& a = (*areas)[size];
  if (!a) a.reset(new char[size]);
  return a.get();
}

}  // namespace

// ---- TcpConnection ------------------------------------------------------------

TcpConnection::TcpConnection(size_t area_size)
    : area_(shared_area(area_size)), area_size_(area_size) {}

void TcpConnection::free_on_close(uv_handle_t* h) { delete static_cast<TcpConnection*>(h->data); }

void TcpConnection::wait_for_next_turn() {
  // Reading stays on: the area is withheld instead (libuv then ends this
  // turn's reads of the socket). Stopping and starting the read cost two
  // epoll_ctl calls per turn under load.
  waiting_turn_ = true;
  ReadAgain& r = read_again();
  r.waiting.push_back(this);
  // One running check serves the whole list, so later connections of the same turn only add
  // themselves.
  if (r.started) return;
  r.started = true;
  // Check callbacks run right after the loop has polled its sockets. Clearing the flags here
  // therefore gives the area back in time for the next poll, and with the list empty the check
  // stops until another full read.
  uv_check_start(&r.check, [](uv_check_t*) {
    ReadAgain& due = read_again();
    std::vector<TcpConnection*> now;
    now.swap(due.waiting);
    for (TcpConnection* c : now) c->waiting_turn_ = false;
    if (due.waiting.empty()) {
      uv_check_stop(&due.check);
      due.started = false;
    }
  });
}

bool TcpConnection::accept(uv_stream_t* server) {
  uv_tcp_init(server->loop, &tcp_);
  tcp_.data = this;
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&tcp_)) == 0) {
    uv_tcp_nodelay(&tcp_, 1);
    last_drain_ms_ = uv_now(server->loop);
    return true;
  }
  closing_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), free_on_close);
  return false;
}

bool TcpConnection::connect(uv_loop_t* loop, const sockaddr* addr) {
  uv_tcp_init(loop, &tcp_);
  tcp_.data = this;
  last_drain_ms_ = uv_now(loop);
  auto* req = new uv_connect_t();
  req->data = this;
  const int ret = uv_tcp_connect(req, &tcp_, addr, [](uv_connect_t* r, int status) {
    auto* c = static_cast<TcpConnection*>(r->data);
    delete r;
    // Closed while connecting: libuv cancels the request before the handle goes.
    if (c->closing_) return;
    if (status != 0) {
      c->on_connected(status);
      c->close();
      return;
    }
    uv_tcp_nodelay(&c->tcp_, 1);
    c->last_drain_ms_ = uv_now(c->tcp_.loop);
    c->on_connected(0);
  });
  if (ret == 0) return true;
  delete req;
  closing_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), free_on_close);
  return false;
}

void TcpConnection::start_reading() {
  reading_ = true;
  read_start();
}

void TcpConnection::read_start() {
  uv_read_start(
      reinterpret_cast<uv_stream_t*>(&tcp_),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto* c = static_cast<TcpConnection*>(h->data);
        if (c->waiting_turn_)
          *buf = uv_buf_init(nullptr, 0);  // answered with UV_ENOBUFS below
        else
          *buf = uv_buf_init(c->area_, static_cast<unsigned>(c->area_size_));
      },
      [](uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
        auto* c = static_cast<TcpConnection*>(s->data);
        if (nread == UV_ENOBUFS) return;  // waiting for the next turn
        if (nread < 0) {
          c->close();
          return;
        }
        if (nread == 0 || c->closing_) return;
        c->deliver(buf->base, static_cast<size_t>(nread));
        // A full area means more is waiting: the rest waits for the next
        // turn, so that one busy peer cannot keep the others unread.
        if (static_cast<size_t>(nread) == c->area_size_ && c->reading_ && !c->closing_ &&
            !c->waiting_turn_)
          c->wait_for_next_turn();
      });
}

void TcpConnection::deliver(const char* data, size_t n) {
  if (!codec_) {
    on_read(data, n);
    return;
  }
  std::string wire;
  decoded_.clear();
  const bool go_on = codec_->decode(data, n, &decoded_, &wire);
  if (!wire.empty() && !send_or_queue(wire.data(), wire.size(), &wire)) return;
  if (!decoded_.empty() && !closing_) on_read(decoded_.data(), decoded_.size());
  // An idle connection keeps no big read's worth of memory.
  if (decoded_.capacity() > (64u << 10)) std::string().swap(decoded_);
  if (go_on || closing_) return;
  close_after_writes();
  if (writes_pending_ == 0) close();
}

bool TcpConnection::send_encoded(const char* data, size_t n) {
  std::string wire;
  if (!codec_->encode(data, n, &wire)) {
    close();
    return false;
  }
  if (wire.empty()) return true;  // held by the codec until it can carry them
  return send_or_queue(wire.data(), wire.size(), &wire);
}

void TcpConnection::stop_reading() {
  reading_ = false;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp_));
}

int TcpConnection::write_at_once(const char* data, size_t n) {
  auto* stream = reinterpret_cast<uv_stream_t*>(&tcp_);
  // Queued bytes go first: only an empty queue lets new bytes past.
  if (n == 0 || uv_stream_get_write_queue_size(stream) != 0) return 0;
  uv_buf_t buf = uv_buf_init(const_cast<char*>(data), static_cast<unsigned>(n));
  const int ret = uv_try_write(stream, &buf, 1);
  // A full socket counts as zero bytes taken, so the caller queues everything; other negative
  // values remain errors.
  return ret == UV_EAGAIN ? 0 : ret;
}

bool TcpConnection::write(const char* data, size_t n) {
  if (codec_ && !closing_) return send_encoded(data, n);
  return send_or_queue(data, n, nullptr);
}

bool TcpConnection::write(std::string data) {
  if (codec_ && !closing_) return send_encoded(data.data(), data.size());
  return send_or_queue(data.data(), data.size(), &data);
}

bool TcpConnection::send_or_queue(const char* data, size_t n, std::string* owned) {
  if (closing_) return false;
  const int ret = write_at_once(data, n);
  if (ret < 0) {
    close();
    return false;
  }
  const auto done = static_cast<size_t>(ret);
  drained_ += done;
  if (queued() == 0) last_drain_ms_ = uv_now(tcp_.loop);
  if (done == n) {
    if (close_after_write_ && writes_pending_ == 0) close();
    return true;
  }
  if (!owned) return queue(std::string(data + done, n - done));
  owned->erase(0, done);
  return queue(std::move(*owned));
}

uint32_t TcpConnection::round_trip_us() const {
  uv_os_fd_t fd;
  if (closing_ || uv_fileno(reinterpret_cast<const uv_handle_t*>(&tcp_), &fd) != 0) return 0;
  struct tcp_info info;
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_rtt;
}

size_t TcpConnection::queued() const {
  return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(&tcp_));
}

bool TcpConnection::queue(std::string data) {
  if (max_queued_ != 0 && queued() + data.size() > max_queued_) {
    overflowed_ = true;
    close();
    return false;
  }
  auto* w = new WriteReq();
  w->data = std::move(data);
  w->req.data = this;
  uv_buf_t buf = uv_buf_init(w->data.empty() ? nullptr : &w->data[0],
                             static_cast<unsigned>(w->data.size()));
  ++writes_pending_;
  int ret = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1,
                     [](uv_write_t* req, int status) {
                       auto* c = static_cast<TcpConnection*>(req->data);
                       auto* w = reinterpret_cast<WriteReq*>(req);
                       if (status == 0) c->drained_ += w->data.size();
                       delete w;
                       // The handle outlives its write requests, so c is valid here.
                       --c->writes_pending_;
                       c->last_drain_ms_ = uv_now(c->tcp_.loop);
                       if (status != 0 || (c->close_after_write_ && c->writes_pending_ == 0))
                         c->close();
                       else if (!c->closing())
                         c->on_write_done();
                     });
  if (ret != 0) {
    --writes_pending_;
    delete w;
    close();
    return false;
  }
  return true;
}

void TcpConnection::shutdown() {
  if (closing_ || shut_down_) return;
  shut_down_ = true;
  auto* req = new uv_shutdown_t();
  req->data = this;
  // libuv sends the FIN after the writes queued before it. A close first
  // completes the request with UV_ECANCELED while the connection still lives.
  if (uv_shutdown(req, reinterpret_cast<uv_stream_t*>(&tcp_), [](uv_shutdown_t* r, int status) {
        auto* c = static_cast<TcpConnection*>(r->data);
        delete r;
        if (status != 0) c->close();
      }) != 0) {
    delete req;
    close();
  }
}

void TcpConnection::close() {
  if (closing_) return;
  closing_ = true;
  if (waiting_turn_) {
    auto& w = read_again().waiting;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
    waiting_turn_ = false;
  }
  if (codec_) {
    // The codec's goodbye, if the socket takes it now (queued writes are
    // dropped by the close anyway).
    std::string bye;
    codec_->finish(&bye);
    write_at_once(bye.data(), bye.size());
  }
  on_closing();
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), free_on_close);
}

// ---- TcpListener --------------------------------------------------------------

struct TcpListener::Socket {
  // Kept in its own heap object, because libuv still needs the handle after stop(), when the
  // TcpListener may already be gone.
  uv_tcp_t tcp;
  AcceptFn on_accept;
};

int TcpListener::start(const std::string& ip, uint16_t port, AcceptFn on_accept) {
  if (socket_) return UV_EALREADY;
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_storage addr{};
  int ret = make_sockaddr(ip, port, &addr);
  if (ret != 0) return ret;
  auto* s = new Socket();
  s->on_accept = std::move(on_accept);
  uv_tcp_init(uv_default_loop(), &s->tcp);
  s->tcp.data = s;
  // An IPv6 listener takes IPv6 only: "[::1]" beside "127.0.0.1" are two listeners.
  ret = uv_tcp_bind(&s->tcp, reinterpret_cast<const sockaddr*>(&addr),
                    addr.ss_family == AF_INET6 ? UV_TCP_IPV6ONLY : 0);
  if (ret == 0)
    ret = uv_listen(reinterpret_cast<uv_stream_t*>(&s->tcp), 128,
                    [](uv_stream_t* server, int status) {
                      if (status != 0) return;
                      static_cast<Socket*>(server->data)->on_accept(server);
                    });
  if (ret != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&s->tcp),
             [](uv_handle_t* h) { delete static_cast<Socket*>(h->data); });
    return ret;
  }
  sockaddr_storage bound{};
  int len = sizeof(bound);
  uv_tcp_getsockname(&s->tcp, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string bound_ip;
  sockaddr_ip(reinterpret_cast<const sockaddr*>(&bound), &bound_ip, &port_);
  socket_ = s;
  return 0;
}

void TcpListener::stop() {
  if (!socket_) return;
  Socket* s = socket_;
  socket_ = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&s->tcp),
           [](uv_handle_t* h) { delete static_cast<Socket*>(h->data); });
}

}  // namespace zelto_tools
