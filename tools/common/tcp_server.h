// The libuv glue of the development servers: a listening IPv4 or IPv6 socket and
// accepted (or connected) connections (TCP_NODELAY: frames are already coalesced per loop
// turn, so Nagle only adds delay) that read into a read area shared by all
// connections of that area size, write at once what the socket takes
// (queueing the rest in owned strings) and free themselves once libuv has
// closed them. libuv's default loop; loop thread only.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/connection_codec.h"

namespace zelto_tools {

// One accepted connection. Create with new, then accept(); from then on the
// loop owns it: close() (or a failed accept) ends in delete, never sooner
// than libuv lets go of the handle.
class TcpConnection {
 public:
  // The read area is shared with every connection of the same size (reads
  // are handled one at a time), so an idle connection costs no area.
  explicit TcpConnection(size_t area_size);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Takes the server's pending connection; false when that fails, and the
  // object is then already on its way to delete (on_closing is not called).
  bool accept(uv_stream_t* server);
  // Instead of accept: connects to addr (either family). on_connected(0) once
  // connected; on_connected(error), then close(), when it fails. False when
  // the attempt could not start, with the object on its way to delete as for
  // a failed accept.
  bool connect(uv_loop_t* loop, const sockaddr* addr);
  // on_read for every chunk read; end of stream or a read error closes. A
  // read that fills the area is the last of this loop turn: the connection
  // reads again in the next one, after the others, so a flood on one
  // connection cannot keep the rest waiting.
  void start_reading();
  void stop_reading();
  // Bytes pass through codec both ways from now on (before start_reading):
  // on_read sees what it decodes, write() and the queue bounds count what it
  // encodes. The connection closes once decode says the stream has ended.
  void set_codec(std::unique_ptr<ConnectionCodec> codec) { codec_ = std::move(codec); }

  // Sends data; false when closing or when the write could not start (which
  // closes). A failed write closes too. What the socket takes at once is
  // written at once (after any queued writes only); the rest is queued.
  bool write(std::string data);
  // The same for bytes the caller keeps: only a rest that must wait is copied.
  bool write(const char* data, size_t n);
  // A write that would leave more than max bytes waiting in the queue closes
  // instead (0: no bound): a peer that reads too slowly must not make us hold
  // without end what it does not take.
  void set_max_queued(size_t max) { max_queued_ = max; }
  size_t max_queued() const { return max_queued_; }
  // Whether the connection closed because of that bound.
  bool overflowed() const { return overflowed_; }
  // Closes as soon as the writes in flight are done (as the last queued one
  // completes, or after the next write that goes out at once).
  void close_after_writes() { close_after_write_ = true; }
  // Ends our side of the stream (FIN) once the queued writes are out; reading
  // goes on, so that the peer reads all we sent before its own end of stream
  // (or a read error) closes. Idempotent; a later write fails and closes.
  void shutdown();
  // Calls on_closing once, then closes the handle; idempotent.
  void close();

  bool closing() const { return closing_; }
  size_t writes_pending() const { return writes_pending_; }
  // Bytes waiting in the write queue.
  size_t queued() const;
  // Loop time (uv_now, ms) when the peer last took bytes: a queued write
  // completed or a write found the queue empty. Accept time before that.
  uint64_t last_drain_ms() const { return last_drain_ms_; }
  // Bytes the peer has taken since accept (written to the socket).
  uint64_t drained() const { return drained_; }
  uv_tcp_t* handle() { return &tcp_; }
  // The kernel's smoothed round-trip time of the connection (TCP_INFO), in
  // microseconds; 0 when the kernel does not tell (closed, or no sample yet).
  uint32_t round_trip_us() const;

 protected:
  virtual ~TcpConnection() = default;
  // n > 0; the bytes are valid during the call only.
  virtual void on_read(const char* data, size_t n) = 0;
  virtual void on_closing() {}
  // After a queued write completed (not for writes that went out at once).
  virtual void on_write_done() {}
  // The outcome of connect(): 0 or the libuv error.
  virtual void on_connected(int /*status*/) {}

 private:
  static void free_on_close(uv_handle_t* h);
  void read_start();
  void wait_for_next_turn();
  // A chunk from the socket: to on_read at once, or through the codec.
  void deliver(const char* data, size_t n);
  // The service's bytes through the codec, then to the socket.
  bool send_encoded(const char* data, size_t n);
  // Bytes written at once (0 when writes are queued or the socket is full),
  // or a libuv error.
  int write_at_once(const char* data, size_t n);
  // Writes what the socket takes now and queues the rest: moved out of owned
  // when given, else copied.
  bool send_or_queue(const char* data, size_t n, std::string* owned);
  bool queue(std::string data);

  uv_tcp_t tcp_;
  char* area_;  // shared, see the constructor
  size_t area_size_;
  uint64_t last_drain_ms_ = 0;
  uint64_t drained_ = 0;
  bool closing_ = false;
  bool reading_ = false;       // start_reading in force (not stopped by the owner)
  bool waiting_turn_ = false;  // no more reads until the next loop turn
  bool close_after_write_ = false;
  bool shut_down_ = false;
  size_t writes_pending_ = 0;
  size_t max_queued_ = 0;
  bool overflowed_ = false;
  std::unique_ptr<ConnectionCodec> codec_;
  std::string decoded_;  // a read's plain bytes (the codec's), kept for its capacity
};

class TcpListener {
 public:
  // Called for each incoming connection with the listening stream.
  using AcceptFn = std::function<void(uv_stream_t* server)>;

  TcpListener() = default;
  ~TcpListener() { stop(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens on a dotted IPv4 address or an IPv6 literal without
  // brackets (IPv6 only); port 0 picks a free one (see port()). Returns 0 or the
  // libuv error code (UV_EALREADY while listening). Ignores SIGPIPE for the
  // process, so that a write to a client that has gone fails with EPIPE.
  int start(const std::string& ip, uint16_t port, AcceptFn on_accept);
  // Closes the socket; the loop frees it. Connections are not touched.
  void stop();

  bool listening() const { return socket_ != nullptr; }
  uint16_t port() const { return port_; }

 private:
  struct Socket;
  Socket* socket_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace zelto_tools
