// The wire protocol's marshalling primitives: pack and unpack.
#include "protocol/sox.h"

#include <ostream>

namespace zeltosessionsdk {
namespace sox {

namespace {

// Shifting makes the result independent of the host's byte order: 0x00CA0083 is stored as 83 00 CA
// 00.
inline void store_u32(char* out, uint32_t v) {
  out[0] = static_cast<char>(v);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v >> 16);
  out[3] = static_cast<char>(v >> 24);
}

inline void store_u16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v);
  out[1] = static_cast<char>(v >> 8);
}

inline uint32_t load_u32(const char* in) {
  // Plain char may be signed; without the cast a byte such as 0xFF would widen to a negative value
  // and spoil the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint16_t load_u16(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

// ---- Pack -------------------------------------------------------------

Pack::Pack(PackBuffer& buffer, size_t delta) : buffer_(buffer), offset_(buffer.size() + delta) {
  // With 6 bytes in the buffer and a delta of 10, the offset is 16 and bytes 6 to 15 become zeros,
  // room that the replace methods can fill later.
  buffer_.resize(offset_, 0);
}

Pack::~Pack() = default;

Pack& Pack::putU32(uint32_t v) {
  char b[4];
  store_u32(b, v);
  // append takes all four bytes or none, so a full buffer never holds part of a number.
  buffer_.append(b, sizeof b);
  return *this;
}

Pack& Pack::putU16(uint16_t v) {
  char b[2];
  store_u16(b, v);
  buffer_.append(b, sizeof b);
  return *this;
}

Pack& Pack::putString(const void* bytes, size_t length) {
  if (length > 0xFFFF) return putU16(0);  // too long: sent empty, never cut
  // Prefix and bytes in one append, so a failed growth writes neither.
  if (!buffer_.growBy(2 + length)) return *this;
  putU16(static_cast<uint16_t>(length));
  buffer_.append(bytes, length);
  return *this;
}

Pack& Pack::putBytes(const void* bytes, size_t n) {
  buffer_.append(bytes, n);
  return *this;
}

// An entry is a u32 key followed by a string; an empty map is just 00 00.
Pack& Pack::putMap(const StrMap& m) {
  putU16(static_cast<uint16_t>(m.size()));
  for (const auto& kv : m) {
    putU32(kv.first);
    putString(kv.second);
  }
  return *this;
}

// Works on absolute buffer positions, not relative to offset_. The returned position lets adjacent
// fields be patched one after another.
size_t Pack::replaceU32(size_t pos, uint32_t v) {
  char b[4];
  store_u32(b, v);
  buffer_.replace(pos, b, sizeof b);
  return pos + sizeof b;
}

size_t Pack::replaceU16(size_t pos, uint16_t v) {
  char b[2];
  store_u16(b, v);
  buffer_.replace(pos, b, sizeof b);
  return pos + sizeof b;
}

// The declared type of a field picks the overload and so its width on the wire; changing a field
// from uint32_t to uint16_t changes the format.
Pack& operator<<(Pack& p, uint32_t v) { return p.putU32(v); }
Pack& operator<<(Pack& p, uint16_t v) { return p.putU16(v); }
Pack& operator<<(Pack& p, const std::string& s) { return p.putString(s); }
Pack& operator<<(Pack& p, std::string_view s) { return p.putString(s.data(), s.size()); }
Pack& operator<<(Pack& p, const StrMap& m) { return p.putMap(m); }

// ---- Unpack -----------------------------------------------------------

Unpack::~Unpack() = default;

uint32_t Unpack::getU32() {
  // Leftover bytes stay for a later, smaller read: with 3 left this gives 0, and a following
  // getU16 still takes 2.
  if (remaining_ < 4) return 0;
  const uint32_t v = load_u32(cursor_);
  cursor_ += 4;
  remaining_ -= 4;
  return v;
}

uint16_t Unpack::getU16() {
  if (remaining_ < 2) return 0;
  const uint16_t v = load_u16(cursor_);
  cursor_ += 2;
  remaining_ -= 2;
  return v;
}

Unpack::Bytes Unpack::takeBytes(size_t n) {
  // Cuts the request to what is left: a string that claims 10 bytes with 4 remaining yields those
  // 4.
  if (n > remaining_) n = remaining_;
  Bytes taken{cursor_, n};
  if (n) {
    cursor_ += n;
    remaining_ -= n;
  }
  return taken;
}

std::string Unpack::getString() {
  const Bytes b = takeBytes(getU16());
  // The size test keeps a null cursor, as left by null input, away from the string constructor.
  return b.size ? std::string(b.data, b.size) : std::string();
}

// Adds to m without clearing it. With a count of 5 but bytes for one entry only, the second pass
// still inserts key 0 with an empty value, unless key 0 is present, and then the loop stops.
void Unpack::getMap(StrMap& m) {
  uint16_t count = getU16();
  while (count--) {
    const size_t before = remaining_;
    const uint32_t key = getU32();
    std::string value = getString();
    m.try_emplace(key, std::move(value));  // an existing key keeps its value
    // An entry that consumed nothing repeats for every later one: stop, so a
    // large count over a short body costs nothing.
    if (remaining_ == before) break;
  }
}

// The target is overwritten even when input has run out, so an earlier value or default does not
// survive.
Unpack& operator>>(Unpack& u, uint32_t& v) {
  v = u.getU32();
  return u;
}
Unpack& operator>>(Unpack& u, uint16_t& v) {
  v = u.getU16();
  return u;
}
Unpack& operator>>(Unpack& u, std::string& s) {
  s = u.getString();
  return u;
}
Unpack& operator>>(Unpack& u, std::string_view& s) {
  const Unpack::Bytes b = u.takeBytes(u.getU16());
  s = std::string_view(b.data, b.size);
  return u;
}
// Unlike the other readers, this one merges into m, so entries already there remain.
Unpack& operator>>(Unpack& u, StrMap& m) {
  u.getMap(m);
  return u;
}

// ---- Marshallable -----------------------------------------------------

Marshallable::~Marshallable() = default;

std::ostream& Marshallable::trace(std::ostream& os) const {
  return os << "trace Marshallable [ not immplement ]";
}

}  // namespace sox
}  // namespace zeltosessionsdk
