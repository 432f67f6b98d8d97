// Marshalling primitives of the wire protocol: a growable byte store, a
// little-endian writer and a reader that never fails. No I/O, one thread:
// every object here lives within one send or one receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

namespace zeltosessionsdk {
namespace sox {

// The only map on the wire: uid -> account name.
using StrMap = std::map<uint32_t, std::string>;

// malloc/free storage handed out in whole blocks of BlockSize bytes.
template <size_t BlockSize>
struct default_block_allocator_malloc_free {
  static constexpr size_t requested_size = BlockSize;
  static char* allocate(size_t bytes) { return static_cast<char*>(std::malloc(bytes)); }
  static void deallocate(char* p) { std::free(p); }
};

// Owns one contiguous piece of blocks x BlockSize bytes, at most MaxBlocks
// blocks. Grows by exactly the blocks an append needs (no doubling); a failed
// growth leaves the content as it was. Not copyable.
template <class Alloc, size_t MaxBlocks>
class BlockBuffer {
 public:
  static constexpr size_t kBlockSize = Alloc::requested_size;
  static constexpr size_t kMaxBlocks = MaxBlocks;

  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  virtual ~BlockBuffer() {
    if (data_) Alloc::deallocate(data_);
  }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t blocks() const { return blocks_; }
  size_t capacity() const { return blocks_ * kBlockSize; }
  bool empty() const { return size_ == 0; }

  // Makes room for n more bytes.
  bool growBy(size_t n) {
    if (n == 0) return true;
    const size_t free_bytes = capacity() - size_;
    if (free_bytes >= n) return true;
    const size_t missing = n - free_bytes;
    const size_t more = missing / kBlockSize + (missing % kBlockSize != 0 ? 1 : 0);
    if (more > kMaxBlocks - blocks_) return false;
    const size_t new_blocks = blocks_ + more;
    char* fresh = Alloc::allocate(new_blocks * kBlockSize);
    if (!fresh) return false;
    if (data_) {
      if (size_) std::memcpy(fresh, data_, size_);
      Alloc::deallocate(data_);
    }
    data_ = fresh;
    blocks_ = new_blocks;
    return true;
  }

  bool append(const void* bytes, size_t n) {
    if (n == 0) return true;
    if (!growBy(n)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }

  // Overwrites n bytes at pos. A position at or past the end appends at the
  // end; a write reaching the end truncates to pos and appends.
  bool replace(size_t pos, const void* bytes, size_t n) {
    if (pos >= size_) return append(bytes, n);
    if (n < size_ - pos) {  // pos + n < size, without overflow
      std::memcpy(data_ + pos, bytes, n);
      return true;
    }
    // Grow first, so that a failed growth does not lose the bytes after pos.
    if (!growBy(n - (size_ - pos))) return false;
    size_ = pos;
    return append(bytes, n);
  }

  // Empties the buffer and gives its storage back.
  void release() {
    if (data_) Alloc::deallocate(data_);
    data_ = nullptr;
    size_ = 0;
    blocks_ = 0;
  }

  // Sets the size to n; new bytes take the fill byte. Shrinking keeps storage.
  bool resize(size_t n, char fill = 0) {
    if (n > size_) {
      if (!growBy(n - size_)) return false;
      std::memset(data_ + size_, fill, n - size_);
    }
    size_ = n;
    return true;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t blocks_ = 0;
};

// The store behind every writer: 4096-byte blocks, at most 256 MiB.
using PackBuffer = BlockBuffer<default_block_allocator_malloc_free<4096>, 65536>;

// Appends little-endian values to a PackBuffer. Several writers may share one
// buffer; every write appends at its end, whatever the writer's offset. A
// write the buffer cannot take is skipped silently. The buffer must outlive it.
class Pack {
 public:
  // offset = buffer size + delta; the buffer is zero-filled up to the offset.
  explicit Pack(PackBuffer& buffer, size_t delta = 0);
  virtual ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  const char* data() const { return buffer_.data() + offset_; }
  size_t size() const { return buffer_.size() > offset_ ? buffer_.size() - offset_ : 0; }
  size_t offset() const { return offset_; }
  PackBuffer& buffer() { return buffer_; }

  Pack& putU32(uint32_t v);
  Pack& putU16(uint16_t v);
  // Longer than 65535 bytes: written as an empty string (00 00), never cut.
  Pack& putString(const void* bytes, size_t length);
  Pack& putString(const std::string& s) { return putString(s.data(), s.size()); }
  Pack& putBytes(const void* bytes, size_t n);
  // u16 count (modulo 65536), then every entry in ascending key order.
  Pack& putMap(const StrMap& m);

  // Overwrite at an absolute buffer position; return the position after it.
  size_t replaceU32(size_t pos, uint32_t v);
  size_t replaceU16(size_t pos, uint16_t v);

 private:
  PackBuffer& buffer_;
  size_t offset_;
};

Pack& operator<<(Pack& p, uint32_t v);
Pack& operator<<(Pack& p, uint16_t v);
Pack& operator<<(Pack& p, const std::string& s);
Pack& operator<<(Pack& p, std::string_view s);
Pack& operator<<(Pack& p, const StrMap& m);

// Reads little-endian values from bytes it does not own (the caller keeps
// them alive). Never fails, never reads past the end: a value that is not
// fully there reads as zero / the bytes that remain.
class Unpack {
 public:
  Unpack(const void* bytes, size_t size)
      : cursor_(static_cast<const char*>(bytes)), remaining_(bytes ? size : 0) {}
  Unpack(const Unpack&) = default;
  Unpack& operator=(const Unpack&) = default;
  virtual ~Unpack();

  struct Bytes {
    const char* data;
    size_t size;
  };

  // Fewer than 4 (2) bytes left: returns 0 and does not advance.
  uint32_t getU32();
  uint16_t getU16();
  // Takes min(n, remaining) bytes.
  Bytes takeBytes(size_t n);
  // u16 length, then up to that many bytes (fewer when the input ends early).
  std::string getString();
  // u16 count, then count entries; a repeated key keeps the earlier value.
  void getMap(StrMap& m);

  const char* cursor() const { return cursor_; }
  size_t remaining() const { return remaining_; }
  bool empty() const { return remaining_ == 0; }

 private:
  const char* cursor_;
  size_t remaining_;
};

Unpack& operator>>(Unpack& u, uint32_t& v);
Unpack& operator>>(Unpack& u, uint16_t& v);
Unpack& operator>>(Unpack& u, std::string& s);
// The same string left in place: the view is valid while the input bytes are.
Unpack& operator>>(Unpack& u, std::string_view& s);
Unpack& operator>>(Unpack& u, StrMap& m);

// Base of every packet: fields are written and read in wire order.
struct Marshallable {
  virtual void marshal(Pack& p) const = 0;
  virtual void unmarshal(Unpack& u) = 0;
  virtual ~Marshallable();
  virtual std::ostream& trace(std::ostream& os) const;
};

// The two visitors of a packet's field list: one writes every field, one
// reads every field, in the order the list names them.
struct FieldWriter {
  Pack& pack;
  template <class... F>
  void operator()(const F&... fields) {
    (void)(pack << ... << fields);
  }
};
struct FieldReader {
  Unpack& unpack;
  template <class... F>
  void operator()(F&... fields) {
    (void)(unpack >> ... >> fields);
  }
};

// A packet whose wire order is stated once, in
//   template <class Self, class V> static void fields(Self& s, V& v) { v(s.a, s.b); }
// and used by both directions (Self is const when writing).
template <class P>
struct Fields : Marshallable {
  void marshal(Pack& p) const override {
    FieldWriter w{p};
    P::fields(static_cast<const P&>(*this), w);
  }
  void unmarshal(Unpack& u) override {
    FieldReader r{u};
    P::fields(static_cast<P&>(*this), r);
  }
};

}  // namespace sox
}  // namespace zeltosessionsdk
