// A TLS front for a plain development service: listens on its own address,
// runs the server side of TLS on each connection (the library's TlsSession)
// and relays the plain bytes to the service's address over loopback TCP, one
// service connection per client connection. The service sees the front as
// its peer. libuv's default loop; loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/tcp_server.h"
#include "mynetlib/tls_session.h"

namespace zelto_tools {

class TlsFront {
 public:
  // One line per failed handshake (the peer and OpenSSL's reason).
  using NoticeFn = std::function<void(const std::string& text)>;

  TlsFront() = default;
  ~TlsFront() { stop(); }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Listens on ip:port (0: a free one) and relays to backend_ip:backend_port.
  // 0 or the libuv error.
  int start(const std::string& ip, uint16_t port, std::shared_ptr<mynet::TlsContext> context,
            const std::string& backend_ip, uint16_t backend_port);
  // Stops listening; open connections run on until either side closes.
  void stop() { listener_.stop(); }
  void set_notice(NoticeFn fn) { *notice_ = std::move(fn); }

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return listener_.port(); }
  bool listening() const { return listener_.listening(); }

 private:
  TcpListener listener_;
  std::shared_ptr<mynet::TlsContext> context_;
  std::string ip_;
  std::string backend_ip_;
  uint16_t backend_port_ = 0;
  // Shared with the connections, which may outlive the front.
  std::shared_ptr<NoticeFn> notice_ = std::make_shared<NoticeFn>();
};

}  // namespace zelto_tools
