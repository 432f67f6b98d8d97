// Loopback peers and a scripted resolver for the network runtime tests.
// Everything runs on libuv's default loop, driven by zelto_test::run_until.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mynetlib/byte_buffer.h"

namespace net_test {

// A TCP server on 127.0.0.x or ::1, ephemeral port, built straight on libuv.
// Accepts every connection; reads while reading is on; closing it closes all.
class TcpPeer {
 public:
  explicit TcpPeer(const std::string& ip = "127.0.0.1", bool reading = true);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  uint16_t port() const;
  size_t accepted() const;
  const std::string& received() const;  // bytes of every connection, in arrival order
  size_t open_connections() const;

  void set_reading(bool on);      // stop or resume reading on every connection
  void send_all(const std::string& bytes);  // to every open connection
  void close_connections();       // the peer closes its side

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A listener with backlog 0 that never accepts and whose queue is already
// full, so a further connect to it never completes.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  uint16_t port() const { return port_; }
  bool filled() const { return filled_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
  bool filled_ = false;
};

// A port on 127.0.0.1 that nothing answers on. It stays reserved until the
// process ends, so no other program (or our own client's source port) can take
// it: TCP connections are refused, UDP datagrams draw port-unreachable.
uint16_t unused_port(int socket_type);
inline uint16_t unused_tcp_port() { return unused_port(SOCK_STREAM); }
inline uint16_t unused_udp_port() { return unused_port(SOCK_DGRAM); }

// A buffer holding the bytes, position 0, limit at their end.
mynet::ByteBufferPtr buffer_of(const std::string& bytes);
// n letters in a 26-byte cycle, so that lost or reordered chunks show.
std::string pattern(size_t n);

// Scripted answers for names, installed through the runtime's getaddrinfo
// seam while alive. Names without a script go to the real resolver.
struct Answer {
  uint32_t delay_ms = 0;           // when the answer arrives
  bool refuse = false;             // refuse at once with refuse_code
  int refuse_code = 0;
  int status = 0;                  // non-zero: resolution fails with it
  bool real = false;               // resolve the name for real, after delay_ms
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals, in answer order
};

class ScriptedResolver {
 public:
  ScriptedResolver();
  ~ScriptedResolver();
  void script(const std::string& name, const Answer& answer);
  int calls(const std::string& name) const;
  int total_calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net_test
