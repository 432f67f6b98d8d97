/*
 * Joins each accepted client to a service connection of its own, with TLS ended in between.
 * FrontConnection owns the client side and its TlsSession; Backend is the plain side, and the two
 * point at each other. Client bytes go through on_read() and backend_write(), service bytes
 * through from_backend() and flush_wire(). Either side's end leads to finish(), which sends the
 * remaining TLS bytes before closing. A Backend can outlive its front until libuv reports the
 * close, so its callbacks check the front pointer first.
 */
#include "common/tls_front.h"

#include <uv.h>

#include <utility>

#include "common/ip_endpoint.h"

namespace zelto_tools {

namespace {

constexpr size_t kArea = 64 * 1024;

class FrontConnection;

// The connection to the plain service; freed in its close callback.
struct Backend {
  uv_tcp_t tcp;
  uv_connect_t connect;
  FrontConnection* front = nullptr;  // null once the front has gone
  bool connected = false;
  bool closing = false;
  std::string waiting;  // plain bytes that came before the connect finished
  char area[kArea];
};

struct BackendWrite {
  // Must stay the first member: the write callback casts the request's address back to the
  // BackendWrite.
  uv_write_t req;
  std::string data;
};

// Clearing front cuts off callbacks still to come, such as a cancelled connect. The memory stays
// until the close callback, because libuv uses the handle until then.
void close_backend(Backend* b) {
  if (b->closing) return;
  b->closing = true;
  b->front = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&b->tcp),
           [](uv_handle_t* h) { delete static_cast<Backend*>(h->data); });
}

void backend_write(Backend* b, std::string data) {
  if (b->closing || data.empty()) return;
  if (!b->connected) {
    b->waiting += data;
    return;
  }
  // uv_write does not copy the bytes, so they live in the heap object until the callback. When
  // uv_write returns an error, no callback follows and the object is deleted here.
  auto* w = new BackendWrite();
  w->data = std::move(data);
  uv_buf_t buf = uv_buf_init(&w->data[0], static_cast<unsigned>(w->data.size()));
  if (uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&b->tcp), &buf, 1,
               [](uv_write_t* req, int) { delete reinterpret_cast<BackendWrite*>(req); }) != 0)
    delete w;
}

class FrontConnection : public TcpConnection {
 public:
  FrontConnection(const std::shared_ptr<mynet::TlsContext>& context,
                  std::shared_ptr<TlsFront::NoticeFn> notice)
      : TcpConnection(kArea), tls_(context, std::string()), notice_(std::move(notice)) {}

  void begin(const std::string& ip, uint16_t port) {
    sockaddr_storage addr{};
    backend_ = new Backend();
    backend_->front = this;
    // The handle is initialised before the address is parsed, so that backend_gone() can pass it
    // to uv_close even when parsing fails.
    uv_tcp_init(handle()->loop, &backend_->tcp);
    backend_->tcp.data = backend_;
    backend_->connect.data = backend_;
    if (make_sockaddr(ip, port, &addr) != 0 ||
        uv_tcp_connect(&backend_->connect, &backend_->tcp,
                       reinterpret_cast<const sockaddr*>(&addr), on_backend_connect) != 0) {
      backend_gone();
    }
  }

  void from_backend(const char* data, size_t n) {
    if (!tls_.write(reinterpret_cast<const uint8_t*>(data), n)) {
      finish("relay", tls_.failure_text());
      return;
    }
    flush_wire();
  }

  // The service closed its side (or never took the connection).
  void backend_gone() {
    if (backend_) close_backend(backend_);
    backend_ = nullptr;
    tls_.shutdown();
    finish(nullptr, std::string());
  }

 protected:
  ~FrontConnection() override = default;

  void on_read(const char* data, size_t n) override {
    const bool ok = tls_.feed(reinterpret_cast<const uint8_t*>(data), n);
    // Handshake replies and alerts go out before a failure is handled below.
    flush_wire();
    std::string plain = tls_.take_plain();
    if (backend_ && !plain.empty()) backend_write(backend_, std::move(plain));
    if (!ok) {
      finish("handshake", tls_.failure_text());
      return;
    }
    if (tls_.peer_closed()) finish(nullptr, std::string());
  }

  void on_closing() override {
    if (backend_) close_backend(backend_);
    backend_ = nullptr;
  }

 private:
  static void on_backend_connect(uv_connect_t* req, int status) {
    auto* b = static_cast<Backend*>(req->data);
    if (!b->front) return;  // the front went first; the handle is closing
    FrontConnection* f = b->front;
    if (status != 0) {
      f->backend_gone();
      return;
    }
    // Set before the flush, or backend_write() would put the bytes back into waiting.
    b->connected = true;
    uv_tcp_nodelay(&b->tcp, 1);
    std::string waiting;
    waiting.swap(b->waiting);
    backend_write(b, std::move(waiting));
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&b->tcp),
        [](uv_handle_t* h, size_t, uv_buf_t* buf) {
          auto* bb = static_cast<Backend*>(h->data);
          *buf = uv_buf_init(bb->area, kArea);
        },
        [](uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
          auto* bb = static_cast<Backend*>(s->data);
          if (!bb->front) return;
          // Negative covers end of stream as well as errors; zero only means nothing to read now.
          if (nread < 0) {
            bb->front->backend_gone();
            return;
          }
          if (nread > 0) bb->front->from_backend(buf->base, static_cast<size_t>(nread));
        });
  }

  void flush_wire() {
    std::string wire = tls_.take_wire();
    if (!wire.empty() && !closing()) write(std::move(wire));
  }

  // Sends what TLS still owes the peer (an alert, close_notify), then closes.
  void finish(const char* step, const std::string& why) {
    if (closing()) return;
    if (step && *notice_) (*notice_)(std::string("tls      ") + step + " failed: " + why);
    close_after_writes();
    flush_wire();
    // With no write pending there is none to wait for, so the close happens here.
    if (!closing() && writes_pending() == 0) close();
  }

  mynet::TlsSession tls_;
  std::shared_ptr<TlsFront::NoticeFn> notice_;
  Backend* backend_ = nullptr;
};

}  // namespace

int TlsFront::start(const std::string& ip, uint16_t port,
                    std::shared_ptr<mynet::TlsContext> context, const std::string& backend_ip,
                    uint16_t backend_port) {
  // Stored before listening, since the accept callback reads these members for each new client.
  context_ = std::move(context);
  ip_ = ip;
  backend_ip_ = backend_ip;
  backend_port_ = backend_port;
  return listener_.start(ip, port, [this](uv_stream_t* server) {
    auto* c = new FrontConnection(context_, notice_);
    if (!c->accept(server)) return;
    c->start_reading();
    c->begin(backend_ip_, backend_port_);
  });
}

}  // namespace zelto_tools
