// Loopback peers and the scripted resolver of the network runtime tests.
#include "testsupport/net_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "mynetlib/event_loop.h"
#include "mynetlib/getaddrinfo_hook.h"

namespace net_test {

// ---- TcpPeer ----------------------------------------------------------------

struct PeerConn {
  uv_tcp_t tcp;
  std::shared_ptr<TcpPeer::State> state;
  bool closing = false;
  char area[4096];
};

struct PeerListener {
  uv_tcp_t tcp;
  std::shared_ptr<TcpPeer::State> state;
};

struct TcpPeer::State {
  PeerListener* listener = nullptr;
  uint16_t port = 0;
  bool reading = true;
  size_t accepted = 0;
  std::string received;
  std::vector<PeerConn*> conns;
};

namespace {

void on_peer_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* c = static_cast<PeerConn*>(h->data);
  *buf = uv_buf_init(c->area, sizeof(c->area));
}

void on_conn_closed(uv_handle_t* h) {
  auto* c = static_cast<PeerConn*>(h->data);
  auto& conns = c->state->conns;
  conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
  delete c;
}

void close_conn(PeerConn* c) {
  if (c->closing) return;
  c->closing = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_conn_closed);
}

void on_peer_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<PeerConn*>(s->data);
  if (nread < 0) {
    close_conn(c);
    return;
  }
  c->state->received.append(buf->base, static_cast<size_t>(nread));
}

void on_peer_connection(uv_stream_t* server, int status) {
  auto* l = static_cast<PeerListener*>(server->data);
  if (status != 0) return;
  auto* c = new PeerConn();
  c->state = l->state;
  uv_tcp_init(uv_default_loop(), &c->tcp);
  c->tcp.data = c;
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
    close_conn(c);
    return;
  }
  l->state->conns.push_back(c);
  ++l->state->accepted;
  if (l->state->reading)
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_peer_alloc, on_peer_read);
}

struct PeerWrite {
  uv_write_t req;
  std::string bytes;
  uv_buf_t buf;
};

}  // namespace

TcpPeer::TcpPeer(const std::string& ip, bool reading) : state_(std::make_shared<State>()) {
  state_->reading = reading;
  auto* l = new PeerListener();
  l->state = state_;
  uv_tcp_init(uv_default_loop(), &l->tcp);
  l->tcp.data = l;
  state_->listener = l;
  struct sockaddr_storage addr;
  mynet::make_sockaddr(ip, 0, &addr);
  uv_tcp_bind(&l->tcp, reinterpret_cast<const sockaddr*>(&addr), 0);
  if (!reading) {
    // A small window (inherited by accepted sockets) keeps a silent peer's
    // kernel from swallowing everything that is sent.
    int size = 4096;
    uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&l->tcp), &size);
  }
  uv_listen(reinterpret_cast<uv_stream_t*>(&l->tcp), 16, on_peer_connection);
  struct sockaddr_storage bound;
  int len = sizeof(bound);
  uv_tcp_getsockname(&l->tcp, reinterpret_cast<sockaddr*>(&bound), &len);
  state_->port = static_cast<uint16_t>(
      mynet::InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound)).port);
}

TcpPeer::~TcpPeer() {
  close_connections();
  PeerListener* l = state_->listener;
  state_->listener = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&l->tcp),
           [](uv_handle_t* h) { delete static_cast<PeerListener*>(h->data); });
}

uint16_t TcpPeer::port() const { return state_->port; }
size_t TcpPeer::accepted() const { return state_->accepted; }
const std::string& TcpPeer::received() const { return state_->received; }

size_t TcpPeer::open_connections() const {
  size_t n = 0;
  for (PeerConn* c : state_->conns)
    if (!c->closing) ++n;
  return n;
}

void TcpPeer::set_reading(bool on) {
  state_->reading = on;
  for (PeerConn* c : state_->conns) {
    if (c->closing) continue;
    auto* s = reinterpret_cast<uv_stream_t*>(&c->tcp);
    if (on)
      uv_read_start(s, on_peer_alloc, on_peer_read);
    else
      uv_read_stop(s);
  }
}

void TcpPeer::send_all(const std::string& bytes) {
  for (PeerConn* c : state_->conns) {
    if (c->closing) continue;
    auto* w = new PeerWrite();
    w->bytes = bytes;
    w->buf = uv_buf_init(&w->bytes[0], static_cast<unsigned>(w->bytes.size()));
    w->req.data = w;
    uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&c->tcp), &w->buf, 1,
             [](uv_write_t* req, int) { delete static_cast<PeerWrite*>(req->data); });
  }
}

void TcpPeer::close_connections() {
  std::vector<PeerConn*> conns = state_->conns;
  for (PeerConn* c : conns) close_conn(c);
}

// ---- FullListener -------------------------------------------------------------

namespace {

bool wait_connected(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

FullListener::FullListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue until one more connect stays pending.
  for (int i = 0; i < 8 && !filled_; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers_.push_back(fd);
    if (!wait_connected(fd, 300)) filled_ = true;
  }
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

uint16_t unused_port(int socket_type) {
  // Released, the port could be bound by anyone before the test dials it.
  // Kept bound instead: a TCP socket that never listens refuses, and a UDP
  // socket connected elsewhere matches no other sender's datagram. The
  // descriptor is left open on purpose; the process is short-lived.
  int fd = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  if (socket_type == SOCK_DGRAM) {
    struct sockaddr_in elsewhere = addr;
    elsewhere.sin_port = htons(9);
    ::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere));
  }
  return port;
}

mynet::ByteBufferPtr buffer_of(const std::string& bytes) {
  return std::make_shared<mynet::_ByteBuffer>(bytes);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// ---- ScriptedResolver ----------------------------------------------------------

struct ScriptedResolver::State {
  std::map<std::string, Answer> scripts;
  std::map<std::string, int> calls;
  int total = 0;
};

namespace {

// A list the runtime can free with uv_freeaddrinfo: one getaddrinfo answer
// per literal, chained (each node is its own allocation).
struct addrinfo* build_list(const std::vector<std::string>& addresses) {
  struct addrinfo* head = nullptr;
  struct addrinfo* tail = nullptr;
  for (const std::string& a : addresses) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* one = nullptr;
    if (::getaddrinfo(a.c_str(), nullptr, &hints, &one) != 0 || !one) continue;
    if (tail)
      tail->ai_next = one;
    else
      head = one;
    tail = one;
    while (tail->ai_next) tail = tail->ai_next;
  }
  return head;
}

}  // namespace

ScriptedResolver::ScriptedResolver() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  mynet::set_getaddrinfo_hook([weak](uv_loop_t* loop, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
                                     const char* node, const struct addrinfo* hints) -> int {
    auto st = weak.lock();
    std::string name = node ? node : "";
    Answer answer;
    answer.real = true;
    if (st) {
      ++st->total;
      ++st->calls[name];
      auto it = st->scripts.find(name);
      if (it != st->scripts.end()) answer = it->second;
    }
    if (answer.refuse) return answer.refuse_code;
    if (answer.real && answer.delay_ms == 0) return uv_getaddrinfo(loop, req, cb, node, nullptr, hints);
    struct addrinfo h = *hints;
    mynet::set_timeout(answer.delay_ms, [loop, req, cb, name, h, answer] {
      if (answer.real) {
        int ret = uv_getaddrinfo(loop, req, cb, name.c_str(), nullptr, &h);
        if (ret != 0) cb(req, ret, nullptr);
      } else if (answer.status != 0) {
        cb(req, answer.status, nullptr);
      } else {
        cb(req, 0, build_list(answer.addresses));
      }
    });
    return 0;
  });
}

ScriptedResolver::~ScriptedResolver() { mynet::set_getaddrinfo_hook(nullptr); }

void ScriptedResolver::script(const std::string& name, const Answer& answer) {
  state_->scripts[name] = answer;
}

int ScriptedResolver::calls(const std::string& name) const {
  auto it = state_->calls.find(name);
  return it == state_->calls.end() ? 0 : it->second;
}

int ScriptedResolver::total_calls() const { return state_->total; }

}  // namespace net_test
