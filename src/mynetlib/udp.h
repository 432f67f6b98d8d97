// A UDP endpoint bound to a local IPv4 or IPv6 address: delivers each datagram (cut to
// 2048 bytes) with its sender and sends fire-and-forget datagrams. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mynetlib/byte_buffer.h"

namespace mynet {

struct UdpHandle;

class NetworkUdpSocket {
 public:
  using RecvCallback = std::function<void(const InetSocketAddress& sender, const ByteBufferPtr& data)>;
  using CloseCallback = std::function<void()>;

  static constexpr uint32_t kReceiveArea = 2048;

  // Binds and starts receiving at once; set-up failures are logged only.
  // local_ip "0.0.0.0" gives an IPv4 socket, "::" (or any IPv6 literal) an
  // IPv6-only one: it sends only to destinations of its own family.
  NetworkUdpSocket(const std::string& local_ip, uint16_t local_port);
  // May run at any time on the loop thread, also inside on_recv or on_close:
  // closes the handle if still open; no callback fires afterwards.
  ~NetworkUdpSocket();
  NetworkUdpSocket(const NetworkUdpSocket&) = delete;
  NetworkUdpSocket& operator=(const NetworkUdpSocket&) = delete;

  // Set right after construction.
  RecvCallback on_recv = [](const InetSocketAddress&, const ByteBufferPtr&) {};
  CloseCallback on_close = [] {};  // the handle closed after a receive error

  // Sends the bytes from position to limit as one datagram; keeps the buffer
  // until done. A failure only logs "send error.".
  void send(const std::string& ip, uint16_t port, const ByteBufferPtr& buffer);

  // The bound address (port chosen by the system for port 0); empty when unbound.
  InetSocketAddress local_address() const;
  bool closed() const;
  bool ipv6() const { return ipv6_; }

 private:
  friend struct UdpHandle;
  UdpHandle* handle_;  // freed in libuv's close callback
  bool ipv6_ = false;
};

}  // namespace mynet
