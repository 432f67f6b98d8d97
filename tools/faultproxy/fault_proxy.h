// A TCP fault proxy for tests and people: listens on one IPv4 or IPv6 address
// and joins every accepted connection to a new connection to the upstream
// server (of either family), forwarding bytes both ways. On command it cuts a
// connection at a byte offset in either direction, stalls forwarding for a
// time, delays each chunk, splits writes into single bytes, limits the rate of
// either direction, or refuses new connections.
//
// Runs on libuv's default loop; loop thread only. The object may be destroyed
// at any time; open connections are closed and freed by the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelto_faultproxy {

enum class Direction {
  kToServer,  // client -> upstream
  kToClient,  // upstream -> client
};

struct Counters {
  uint64_t accepted = 0;   // connections accepted (refused ones included)
  uint64_t refused = 0;    // reset at once while refusing
  uint64_t cuts = 0;       // connections closed by cut() or cut_at()
  uint64_t to_server = 0;  // bytes forwarded client -> upstream
  uint64_t to_client = 0;  // bytes forwarded upstream -> client
};

class FaultProxy {
 public:
  FaultProxy();
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Binds and listens on ip:port (0 picks a free port) and forwards to
  // upstream_ip:upstream_port; each address a dotted IPv4 one or an IPv6
  // literal without brackets, of either family independently. Returns 0 or
  // the libuv error code. One start per object.
  int start(const std::string& ip, uint16_t port, const std::string& upstream_ip,
            uint16_t upstream_port);
  // Stops listening and closes every open connection.
  void stop();
  const std::string& ip() const;
  uint16_t port() const;

  // ---- faults ----
  // Closes every open connection now (both sides).
  void cut();
  // Once `bytes` more bytes have gone in direction dir (over all connections,
  // counted from now), the connection carrying the next byte is closed with
  // exactly that many delivered: a cut in the middle of whatever is in flight.
  // One-shot; a new call replaces an armed one.
  void cut_at(Direction dir, uint64_t bytes);
  // Stops forwarding both ways for ms (0: until resume()), on open and new
  // connections alike. What arrives meanwhile waits in the kernel's buffers.
  void stall(uint32_t ms);
  void resume();
  bool stalled() const;
  // Each chunk is forwarded this long after it arrived (0: at once); order is kept.
  void set_delay(uint32_t ms);
  // Every byte forwarded as a write of its own.
  void set_split(bool on);
  // At most bytes_per_s bytes a second go in direction dir, over all
  // connections together (0: no limit). While limited, the proxy reads only
  // a tenth of a second ahead, so the sender feels the slow link as it would
  // a slow network: in its own socket's buffers.
  void set_rate(Direction dir, uint64_t bytes_per_s);
  uint64_t rate(Direction dir) const;
  // New connections are reset as soon as they are accepted.
  void set_refuse(bool on);

  size_t open_connections() const;
  const Counters& counters() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto_faultproxy
