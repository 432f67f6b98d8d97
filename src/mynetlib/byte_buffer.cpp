// Byte buffers and IP endpoints: storage, growth and address text.
#include "mynetlib/byte_buffer.h"

#include <utility>

#include <uv.h>

#include <algorithm>
#include <cstring>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/zlog.h"

namespace mynet {

namespace {

// The value 1 is stored as 00 00 00 01 on a big-endian host and as 01 00 00 00 on a little-endian
// one, so the first byte tells them apart.
bool machine_is_big_endian() {
  const uint32_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

void reverse_bytes(uint8_t* bytes, uint32_t n) { std::reverse(bytes, bytes + n); }

}  // namespace

InetSocketAddress::InetSocketAddress(std::string ip_text, uint32_t port_number)
    : ip(std::move(ip_text)), port(port_number) {}

InetSocketAddress::InetSocketAddress(const sockaddr_in& addr) {
  char text[64] = {0};
  uv_ip4_name(&addr, text, sizeof(text));
  text[63] = '\0';
  ip = text;
  port = ntohs(addr.sin_port);
}

InetSocketAddress::InetSocketAddress(const sockaddr_in6& addr) {
  char text[64] = {0};
  uv_ip6_name(&addr, text, sizeof(text));
  text[63] = '\0';
  ip = text;
  port = ntohs(addr.sin6_port);
}

InetSocketAddress InetSocketAddress::from_sockaddr(const sockaddr* addr) {
  if (addr && addr->sa_family == AF_INET)
    return InetSocketAddress(*reinterpret_cast<const sockaddr_in*>(addr));
  if (addr && addr->sa_family == AF_INET6)
    return InetSocketAddress(*reinterpret_cast<const sockaddr_in6*>(addr));
  return InetSocketAddress();
}

std::string InetSocketAddress::to_string() const {
  if (is_ipv6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::string strip_brackets(const std::string& text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    return text.substr(1, text.size() - 2);
  return text;
}

bool is_ipv6_literal(const std::string& host) {
  return strip_brackets(host).find(':') != std::string::npos;
}

int make_sockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (is_ipv6_literal(ip))
    return uv_ip6_addr(strip_brackets(ip).c_str(), port, reinterpret_cast<sockaddr_in6*>(out));
  return uv_ip4_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in*>(out));
}

_ByteBuffer::_ByteBuffer(const void* data, uint32_t length)
    : limit_(length),
      position_(0),
      mark_(0),
      capacity_(length),
      storage_(static_cast<const char*>(data), data ? length : 0),
      host_big_endian_(machine_is_big_endian()) {
  storage_.resize(length);  // a null range still gets its room
}

_ByteBuffer::_ByteBuffer(const std::string& bytes)
    : _ByteBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())) {}

// A moved-from string has unspecified contents, so it is cleared to agree with the zero capacity.
// With the mark at -1, a later reset does nothing.
std::string _ByteBuffer::take_storage() {
  std::string out = std::move(storage_);
  storage_.clear();
  position_ = limit_ = capacity_ = 0;
  mark_ = -1;
  return out;
}

// Both sizes are read before the move because limit_ and capacity_ are declared ahead of storage_;
// members initialise in declaration order, so moving storage_ up would break this.
_ByteBuffer::_ByteBuffer(std::string&& bytes)
    : limit_(static_cast<uint32_t>(bytes.size())),
      position_(0),
      mark_(0),
      capacity_(static_cast<uint32_t>(bytes.size())),
      storage_(std::move(bytes)),
      host_big_endian_(machine_is_big_endian()) {}

_ByteBuffer::_ByteBuffer(uint32_t capacity)
    : limit_(capacity),
      position_(0),
      mark_(0),
      capacity_(capacity),
      storage_(capacity, '\0'),
      host_big_endian_(machine_is_big_endian()) {}

void _ByteBuffer::set_position(uint32_t position) {
  if (position > limit_) {
    ZLOG(" net  ", "position %u beyond limit %u", position, limit_);
    position = limit_;
  }
  position_ = position;
  if (mark_ > static_cast<int64_t>(position_)) mark_ = -1;
}

void _ByteBuffer::set_limit(uint32_t limit) {
  if (limit > capacity_) {
    ZLOG(" net  ", "limit %u beyond capacity %u", limit, capacity_);
    limit = capacity_;
  }
  limit_ = limit;
  if (position_ > limit_) position_ = limit_;
  if (mark_ > static_cast<int64_t>(position_)) mark_ = -1;
}

void _ByteBuffer::mark() { mark_ = static_cast<int32_t>(position_); }

void _ByteBuffer::reset() {
  if (mark_ == -1) return;
  position_ = static_cast<uint32_t>(mark_);
  mark_ = -1;
}

// After 5 bytes are written to an empty buffer of 16, limit is 5 and position 0. A second flip
// before any read would set limit to 0 and hide the data.
void _ByteBuffer::flip() {
  limit_ = position_;
  position_ = 0;
  mark_ = -1;
}

void _ByteBuffer::clear() {
  position_ = 0;
  limit_ = capacity_;
  mark_ = 0;
}

// With position 3 and limit 8, the 5 unread bytes move to index 0 and writing goes on at 5. The
// ranges can overlap, hence memmove.
void _ByteBuffer::compact() {
  const uint32_t n = remaining();
  if (n > 0 && position_ > 0) std::memmove(data(), data() + position_, n);
  position_ = n;
  limit_ = capacity_;
  mark_ = -1;
}

void _ByteBuffer::put(const void* bytes, uint32_t n) {
  if (n > remaining()) {
    ZLOG(" net  ", "wrong size 5.\n");
    return;
  }
  if (n > 0) std::memmove(data() + position_, bytes, n);  // the source may be this buffer
  position_ += n;
}

void _ByteBuffer::put(const std::string& bytes) {
  if (bytes.size() > remaining()) {  // also when the size does not fit 32 bits
    ZLOG(" net  ", "wrong size 5.\n");
    return;
  }
  put(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool _ByteBuffer::put_typed(const void* value, uint32_t size) {
  if (size > remaining()) {
    ZLOG(" net  ", "wrong size 1.\n");
    return false;
  }
  uint8_t* at = data() + position_;
  std::memcpy(at, value, size);
  if (big_endian_ != host_big_endian_) reverse_bytes(at, size);
  position_ += size;
  return true;
}

bool _ByteBuffer::get_typed(void* value, uint32_t size) {
  if (size > remaining()) {
    ZLOG(" net  ", "wrong size 2.\n");
    return false;
  }
  uint8_t bytes[4];
  std::memcpy(bytes, data() + position_, size);
  if (big_endian_ != host_big_endian_) reverse_bytes(bytes, size);
  std::memcpy(value, bytes, size);
  position_ += size;
  return true;
}

void _ByteBuffer::put_u8(uint8_t value) { put_typed(&value, 1); }
void _ByteBuffer::put_u16(uint16_t value) { put_typed(&value, 2); }
void _ByteBuffer::put_u32(uint32_t value) { put_typed(&value, 4); }

uint8_t _ByteBuffer::get_u8() {
  uint8_t v = 0;
  return get_typed(&v, 1) ? v : 0;
}

uint16_t _ByteBuffer::get_u16() {
  uint16_t v = 0;
  return get_typed(&v, 2) ? v : 0;
}

uint32_t _ByteBuffer::get_u32() {
  uint32_t v = 0;
  return get_typed(&v, 4) ? v : 0;
}

std::string _ByteBuffer::get_string(uint32_t n) {
  if (n > remaining()) {
    ZLOG(" net  ", "wrong size 3.\n");
    return std::string();
  }
  std::string out(reinterpret_cast<const char*>(current()), n);
  position_ += n;
  return out;
}

std::string _ByteBuffer::get_rest() {
  std::string out(reinterpret_cast<const char*>(current()), remaining());
  position_ = limit_;
  return out;
}

}  // namespace mynet
