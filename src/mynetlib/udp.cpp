// UDP endpoints over libuv: bind, receive with sender, fire-and-forget send.
#include "mynetlib/udp.h"

#include <uv.h>

#include <cstring>
#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/uv_fatal.h"
#include "mynetlib/zlog.h"

namespace mynet {

// Lives apart from the socket object so that the owner may go at any time:
// libuv keeps using this memory until the close callback frees it.
struct UdpHandle {
  uv_udp_t udp;
  NetworkUdpSocket* owner = nullptr;  // null once the owner is gone
  bool usable = false;                // initialised and not closing
  bool closed = false;                // libuv finished closing
  char recv_area[NetworkUdpSocket::kReceiveArea];

  static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                      const struct sockaddr* addr, unsigned flags);
  static void on_closed(uv_handle_t* handle);
};

namespace {

struct UdpSendRequest {
  uv_udp_send_t req;
  uv_buf_t buf;
  ByteBufferPtr buffer;
};

void log_send_error() { ZLOG(" net  ", "send error. "); }

void on_send_done(uv_udp_send_t* req, int status) {
  auto* rq = static_cast<UdpSendRequest*>(req->data);
  if (status != 0) log_send_error();
  delete rq;
}

}  // namespace

NetworkUdpSocket::NetworkUdpSocket(const std::string& local_ip, uint16_t local_port)
    : handle_(new UdpHandle()) {
  handle_->owner = this;
  std::memset(&handle_->udp, 0, sizeof(handle_->udp));
  int ret = uv_udp_init(default_loop(), &handle_->udp);
  if (ret != 0) {
    log_uv_fatal(__FILE__, __LINE__, ret);
    return;  // a handle libuv never set up must not be bound, used or closed
  }
  handle_->usable = true;
  handle_->udp.data = handle_;
  ipv6_ = is_ipv6_literal(local_ip);
  struct sockaddr_storage local;
  ret = make_sockaddr(local_ip, local_port, &local);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  ret = uv_udp_bind(&handle_->udp, reinterpret_cast<const struct sockaddr*>(&local),
                    ipv6_ ? UV_UDP_IPV6ONLY : 0);
  if (ret != 0) log_uv_fatal(__FILE__, __LINE__, ret);
  uv_udp_recv_start(&handle_->udp, UdpHandle::on_alloc, UdpHandle::on_recv);
}

NetworkUdpSocket::~NetworkUdpSocket() {
  UdpHandle* h = handle_;
  h->owner = nullptr;
  if (h->usable) {
    h->usable = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&h->udp), UdpHandle::on_closed);
  } else if (h->closed || h->udp.loop == nullptr) {
    delete h;  // closed already, or never initialised
  }
  // else: closing; the close callback frees it
}

void UdpHandle::on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* h = static_cast<UdpHandle*>(handle->data);
  *buf = uv_buf_init(h->recv_area, NetworkUdpSocket::kReceiveArea);
}

void UdpHandle::on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*,
                        const struct sockaddr* addr, unsigned) {
  auto* h = static_cast<UdpHandle*>(handle->data);
  if (nread < 0) {
    if (h->usable) {
      h->usable = false;
      uv_close(reinterpret_cast<uv_handle_t*>(handle), on_closed);
    }
    return;
  }
  if (nread == 0 || !addr || !h->owner) return;
  const InetSocketAddress sender = InetSocketAddress::from_sockaddr(addr);
  auto data = std::make_shared<_ByteBuffer>(h->recv_area, static_cast<uint32_t>(nread));
  NetworkUdpSocket::RecvCallback cb = h->owner->on_recv;  // the owner may go inside
  if (cb) cb(sender, data);
}

void UdpHandle::on_closed(uv_handle_t* handle) {
  auto* h = static_cast<UdpHandle*>(handle->data);
  h->closed = true;
  NetworkUdpSocket* owner = h->owner;
  if (!owner) {
    delete h;
    return;
  }
  NetworkUdpSocket::CloseCallback cb = owner->on_close;  // the owner may go inside
  if (cb) cb();
}

void NetworkUdpSocket::send(const std::string& ip, uint16_t port, const ByteBufferPtr& buffer) {
  if (!buffer || !handle_->usable) {
    log_send_error();
    return;
  }
  struct sockaddr_storage dest;
  if (make_sockaddr(ip, port, &dest) != 0) {
    // Not an address; sending to what is left (0.0.0.0) would reach this host.
    log_send_error();
    return;
  }
  auto* rq = new UdpSendRequest();
  rq->req.data = rq;
  rq->buffer = buffer;
  rq->buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(buffer->current())),
                        buffer->remaining());
  int ret = uv_udp_send(&rq->req, &handle_->udp, &rq->buf, 1,
                        reinterpret_cast<const struct sockaddr*>(&dest), on_send_done);
  if (ret != 0) {  // no completion will come
    log_send_error();
    delete rq;
  }
}

InetSocketAddress NetworkUdpSocket::local_address() const {
  if (!handle_->usable) return InetSocketAddress();
  struct sockaddr_storage addr;
  int len = sizeof(addr);
  std::memset(&addr, 0, sizeof(addr));
  if (uv_udp_getsockname(&handle_->udp, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
    return InetSocketAddress();
  return InetSocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr));
}

bool NetworkUdpSocket::closed() const { return !handle_->usable; }

}  // namespace mynet
