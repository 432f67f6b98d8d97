// TCP over libuv: a one-shot outgoing connection attempt (NetworkTcpClient)
// that hands over a connected, always-reading stream (NetworkTcpStream).
// Everything runs on the loop thread. Both are held by shared reference; the
// socket record behind them keeps them alive while libuv still needs them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "mynetlib/byte_buffer.h"

namespace mynet {

// True when the host without its dots is a non-empty run of decimal digits
// ("10.0.0.1", but also "123" and "1..2"): such a host is never resolved.
// A host with a ':' ("::1", "[::1]") is an IPv6 literal (is_ipv6_literal) and
// is not resolved either. A host name resolves in both families; the first
// IPv4 answer is dialled, else the first IPv6 one (one attempt, no race).
bool is_ipv4_literal(const std::string& host);

class NetworkTcpClient;
class NetworkTcpStream;

// Turns what a stream's user sends into what goes on the wire, and what is
// read back into what its user receives (TLS: tls_stream.h). A client with a
// codec reports on_connected only once the codec is ready (its handshake is
// done): until then the codec's own bytes are the only ones on the wire, and
// the connect time-out and close() still end the attempt. Loop thread only.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  // The socket connected: what to send first goes to *wire.
  virtual bool start(std::string* wire) = 0;
  // The user's bytes may flow.
  virtual bool ready() const = 0;
  // The user's bytes, as wire bytes appended to *wire.
  virtual bool encode(const uint8_t* data, size_t size, std::string* wire) = 0;
  // Bytes read: what they carry goes to *plain, anything owed to the peer to *wire.
  virtual bool decode(const uint8_t* data, size_t size, std::string* plain,
                      std::string* wire) = 0;
  // After a false, or a close before ready(): the connect-failure code and text.
  virtual int32_t failure_code() const = 0;
  virtual std::string failure_text() const = 0;
};
using StreamCodecFactory = std::function<std::unique_ptr<StreamCodec>(NetworkTcpClient* client)>;

struct SocketRecord;
struct TcpConnectRequest;
struct TcpResolveRequest;
struct TcpWriteRequest;
struct TcpGlue;

class NetworkTcpClient : public std::enable_shared_from_this<NetworkTcpClient> {
 public:
  using ConnectedCallback = std::function<void(NetworkTcpClient* client, NetworkTcpStream* stream)>;
  using ConnectFailedCallback =
      std::function<void(NetworkTcpClient* client, int32_t code, std::string text)>;

  // Touches no network until connect(). The time-out covers resolution and connect.
  static std::shared_ptr<NetworkTcpClient> create(std::string host, uint16_t port,
                                                  uint32_t connect_timeout_ms);
  ~NetworkTcpClient();
  NetworkTcpClient(const NetworkTcpClient&) = delete;
  NetworkTcpClient& operator=(const NetworkTcpClient&) = delete;

  // The socket gets TCP_NODELAY once connected: frames are already gathered
  // per loop turn, and Nagle would hold a small one until the peer's delayed ACK.
  // Set before connect(). Exactly one of them fires per connect(), later, on the
  // loop: on_connected with a reading stream (keep it via shared_from_this), or
  // on_connect_failed with the libuv code and text (0 and "" when none was recorded).
  ConnectedCallback on_connected = [](NetworkTcpClient*, NetworkTcpStream*) {};
  ConnectFailedCallback on_connect_failed = [](NetworkTcpClient*, int32_t, std::string) {};

  // When set (before connect), makes the connected stream's codec.
  StreamCodecFactory codec_factory;

  // Starts the attempt; once per client. The caller may drop its reference at once.
  void connect();
  // Ends an attempt that has not connected; after on_connected it does nothing.
  void close();

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  uint32_t connect_timeout_ms() const { return connect_timeout_ms_; }
  bool closed() const { return closed_; }
  bool connected() const { return connected_; }
  int32_t failure_code() const { return failure_code_; }

 private:
  friend struct TcpGlue;
  NetworkTcpClient(std::string host, uint16_t port, uint32_t connect_timeout_ms);

  SocketRecord* record_ = nullptr;  // null once handed to the stream or freed
  TcpConnectRequest* connect_req_ = nullptr;  // while a connect is outstanding
  TcpResolveRequest* resolve_req_ = nullptr;  // while a resolution is outstanding
  sockaddr_storage address_{};  // IPv4 or IPv6, port included
  std::string host_;
  uint16_t port_;
  bool closed_ = false;
  bool connected_ = false;
  int32_t failure_code_ = 0;
  std::string failure_text_;
  uint32_t connect_timeout_ms_;
  uint64_t connect_timeout_ = 0;  // cancelled once connected or closed
  bool started_ = false;     // connect() has run
  bool handle_init_ = false;  // the record's TCP handle was initialised
  std::weak_ptr<NetworkTcpStream> upgrading_;  // connected, its codec not ready yet
};

class NetworkTcpStream : public std::enable_shared_from_this<NetworkTcpStream> {
 public:
  using DataCallback = std::function<void(NetworkTcpStream* stream, const ByteBufferPtr& buffer)>;
  using BytesCallback =
      std::function<void(NetworkTcpStream* stream, const uint8_t* bytes, size_t size)>;
  using CloseCallback = std::function<void(NetworkTcpStream* stream)>;
  using WaterCallback = std::function<void(NetworkTcpStream* stream, uint32_t pending)>;

  static constexpr uint32_t kHighWaterMark = 0x100000;  // 1,048,576 bytes
  static constexpr uint32_t kLowWaterMark = 32768;

  ~NetworkTcpStream();
  NetworkTcpStream(const NetworkTcpStream&) = delete;
  NetworkTcpStream& operator=(const NetworkTcpStream&) = delete;

  // Set inside on_connected. Chunks are 1 to 2048 bytes, fresh buffers each.
  DataCallback on_data = [](NetworkTcpStream*, const ByteBufferPtr&) {};
  // When set, the same chunks come here instead of on_data, as bytes valid
  // only during the call: no buffer is made for a reader that copies anyway.
  BytesCallback on_bytes;
  CloseCallback on_close = [](NetworkTcpStream*) {};  // once, from libuv's close callback
  DataCallback on_sent = [](NetworkTcpStream*, const ByteBufferPtr&) {};
  WaterCallback on_drain = [](NetworkTcpStream*, uint32_t) {};  // pending fell below low water
  WaterCallback on_full = [](NetworkTcpStream*, uint32_t) {};   // pending rose above high water

  // Queues the bytes from position to limit; the buffer must stay unchanged until
  // on_sent, which comes after send returned, in send order, and before on_close.
  // Never refused (the backlog is unbounded); on a closed stream it is logged
  // and dropped.
  void send(const ByteBufferPtr& buffer);
  // Closes the socket once; a second call only logs.
  void close();
  // Closes with a reset: the kernel drops what it still holds to send, so a
  // link given up as dead cannot deliver it later, after its successor's
  // frames. Otherwise as close().
  void close_reset();
  // Already called by the client before on_connected; a second call only logs.
  void start_read();

  // Recorded when the stream was created: still valid after close.
  const InetSocketAddress& peer_address() const { return peer_; }
  bool closed() const { return closed_; }
  bool reading() const { return reading_; }
  bool writable() const { return writable_; }
  uint32_t pending() const { return pending_; }
  // Stream positions, counted in bytes from the first send: what send has
  // taken, and what of it the kernel has taken (the rest waits in libuv).
  // Once the stream is closed, the written position stays where it was at
  // the close; after a write error, the failed write counts as not written.
  // With a codec these count the user's bytes: a byte counts as written
  // (acked) once the whole wire record carrying it is.
  uint64_t bytes_submitted() const { return codec_ ? plain_submitted_ : submitted_; }
  uint64_t bytes_written() const;
  // Of the written bytes, those the peer has acknowledged (where the system
  // tells; elsewhere the written ones): the kernel's own send queue drains
  // only as the peer takes it. Asks the kernel: not for every frame.
  uint64_t bytes_acked() const;
  uint32_t high_water_mark() const { return high_water_; }
  uint32_t low_water_mark() const { return low_water_; }
  void set_water_marks(uint32_t high, uint32_t low) {
    high_water_ = high;
    low_water_ = low;
  }

 private:
  friend struct TcpGlue;
  explicit NetworkTcpStream(SocketRecord* record);
  // Queues wire bytes; plain is the user's buffer they carry (null: the
  // buffer is the user's own, or, unreported, the codec's).
  void write_wire(const ByteBufferPtr& wire, ByteBufferPtr plain, bool report);
  uint64_t wire_written() const;
  uint64_t wire_acked() const;
  uint64_t plain_at(uint64_t wire) const;

  // ---- codec (null for plain TCP) ----
  std::unique_ptr<StreamCodec> codec_;
  std::shared_ptr<NetworkTcpClient> upgrading_client_;  // until the codec is ready
  uint64_t plain_submitted_ = 0;
  // (wire position past a send's records, user position past its bytes),
  // dropped once the peer has acknowledged them.
  mutable std::deque<std::pair<uint64_t, uint64_t>> marks_;
  mutable uint64_t plain_base_ = 0;  // user position of the marks dropped

  SocketRecord* record_;  // null once the record is freed
  bool closed_ = false;
  bool reading_ = false;
  bool over_high_water_ = false;
  bool writable_ = true;
  uint32_t pending_ = 0;
  uint32_t in_flight_ = 0;  // writes handed to libuv, not yet completed
  uint64_t submitted_ = 0;
  mutable uint64_t written_seen_ = 0;  // the highest written position seen so far
  mutable uint64_t acked_seen_ = 0;
  bool written_frozen_ = false;        // closed: written_seen_ is final
  // Written whole by send itself; their on_sent comes early in the next turn.
  std::deque<TcpWriteRequest*> written_;
  bool written_posted_ = false;
  uint32_t high_water_ = kHighWaterMark;
  uint32_t low_water_ = kLowWaterMark;
  InetSocketAddress peer_;
};

}  // namespace mynet
