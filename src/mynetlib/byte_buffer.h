// The byte container of all network code and the IP address with port.
// Loop thread only; nothing here throws. A buffer is always held by
// shared reference (ByteBufferPtr), so queued writes and callbacks keep it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;
struct sockaddr_storage;

namespace mynet {

// "[::1]" -> "::1"; any other text unchanged.
std::string strip_brackets(const std::string& text);
// True when the text, brackets removed, holds a ':' (no host name does):
// it is dialled as an IPv6 literal and never resolved.
bool is_ipv6_literal(const std::string& host);
// Fills out with a dotted IPv4 address or an IPv6 literal (with or without
// brackets, a %scope allowed) and the port. 0, or the libuv error code.
int make_sockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out);

// An IP address as text (dotted IPv4, or IPv6 without brackets; at most 63
// characters) and a host-order port.
struct InetSocketAddress {
  std::string ip;
  uint32_t port = 0;

  InetSocketAddress() = default;
  InetSocketAddress(std::string ip_text, uint32_t port_number);
  // Formats the address with uv_ip4_name; the port is converted from network order.
  explicit InetSocketAddress(const sockaddr_in& addr);
  // The same with uv_ip6_name.
  explicit InetSocketAddress(const sockaddr_in6& addr);
  // Either family; another family (or null) gives the empty address.
  static InetSocketAddress from_sockaddr(const sockaddr* addr);

  bool is_ipv6() const { return ip.find(':') != std::string::npos; }

  std::string to_string() const;  // "ip:port", "[ip]:port" for IPv6
  bool operator==(const InetSocketAddress& other) const {
    return ip == other.ip && port == other.port;
  }
  bool operator!=(const InetSocketAddress& other) const { return !(*this == other); }
};

class _ByteBuffer;
using ByteBufferPtr = std::shared_ptr<_ByteBuffer>;

// Position, limit and mark over a fixed storage, with typed reads and writes
// in a per-buffer byte order (big_endian true at construction).
// Invariant: 0 <= position <= limit <= capacity. Reads that find too few bytes
// and writes that find too little room log a "wrong size" line and change nothing.
class _ByteBuffer {
 public:
  // A copy of the bytes: limit = capacity = length, position 0, mark 0.
  _ByteBuffer(const void* data, uint32_t length);
  explicit _ByteBuffer(const std::string& bytes);
  // Takes the bytes over without copying them.
  explicit _ByteBuffer(std::string&& bytes);
  // Gives the storage up (its capacity kept, for reuse); the buffer is then empty.
  std::string take_storage();
  // capacity zeroed bytes: limit = capacity, position 0, mark 0.
  explicit _ByteBuffer(uint32_t capacity);

  uint32_t limit() const { return limit_; }
  uint32_t position() const { return position_; }
  int32_t mark_value() const { return mark_; }  // -1: no mark
  uint32_t capacity() const { return capacity_; }
  bool big_endian() const { return big_endian_; }
  void set_big_endian(bool on) { big_endian_ = on; }

  // Keep the invariant: a position beyond limit (or a limit beyond capacity)
  // is logged and clamped; a mark beyond the new position/limit is dropped.
  void set_position(uint32_t position);
  void set_limit(uint32_t limit);

  // The storage from index 0 (capacity bytes) and the byte at position.
  uint8_t* data() { return reinterpret_cast<uint8_t*>(&storage_[0]); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }
  const uint8_t* current() const { return data() + position_; }

  uint32_t remaining() const { return limit_ - position_; }
  void mark();     // mark = position
  void reset();    // position = mark, mark = -1; nothing when mark is -1
  void flip();     // limit = position, position = 0, mark = -1
  void clear();    // position = 0, limit = capacity, mark = 0
  void compact();  // unread bytes to the front, position = their count, limit = capacity, mark = -1

  void put(const void* bytes, uint32_t n);  // "wrong size 5." when n > remaining
  void put(const std::string& bytes);
  void put_u8(uint8_t value);  // "wrong size 1." when there is no room
  void put_u16(uint16_t value);
  void put_u32(uint32_t value);

  uint8_t get_u8();  // "wrong size 2.", 0 and no advance when too short
  uint16_t get_u16();
  uint32_t get_u32();
  std::string get_string(uint32_t n);  // "wrong size 3.", empty and no advance when too short
  std::string get_rest();              // every remaining byte; position = limit

 private:
  bool put_typed(const void* value, uint32_t size);
  bool get_typed(void* value, uint32_t size);

  uint32_t limit_;
  uint32_t position_;
  int32_t mark_;
  uint32_t capacity_;
  std::string storage_;
  bool big_endian_ = true;
  bool host_big_endian_;
};

}  // namespace mynet
