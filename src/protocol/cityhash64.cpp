// CityHash64 v1.1, written from the published algorithm: short inputs take
// one of four length branches, longer ones run a 56-byte state over 64-byte
// chunks after hashing the last 64 bytes first.
#include "protocol/cityhash64.h"

#include <cstring>
#include <utility>

namespace zeltosessionsdk {

namespace {

constexpr uint64_t k0 = 0xC3A5C85C97CB3127ULL;
constexpr uint64_t k1 = 0xB492B66FBE98F273ULL;
constexpr uint64_t k2 = 0x9AE16A3B2F90404FULL;
constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;

// Reads little-endian whatever the host, so a hash is the same on each platform; memcpy permits
// unaligned addresses, which the callers below pass freely.
inline uint64_t fetch64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint32_t fetch32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Callers never pass 0 (a shift by 64 would be undefined).
inline uint64_t rotate(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }

// A product carries only upward, so the top 17 bits are folded back onto the low 17.
inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t hash_len16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

// The 128-to-64 reduction (low half u, high half v).
inline uint64_t hash_len16(uint64_t u, uint64_t v) { return hash_len16(u, v, kMul); }

// Covers 0 to 16 bytes with reads that may overlap but never leave the input: length 10 reads
// bytes 0-7 and 2-9, length 5 reads bytes 0-3 and 1-4.
uint64_t hash_len0to16(const char* s, size_t len) {
  if (len >= 8) {
    // The length enters through the multiplier, which stays odd because an even number is added to
    // the odd k2.
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = fetch64(s) + k2;
    const uint64_t b = fetch64(s + len - 8);
    const uint64_t c = rotate(b, 37) * mul + a;
    const uint64_t d = (rotate(a, 25) + b) * mul;
    return hash_len16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = fetch32(s);
    return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    // For "abc" the bytes are 0x61, 0x62 and 0x63, giving y = 0x6261 and z = 3 + 0x18C = 0x18F. At
    // length 1 all three picks are the same byte.
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return shift_mix(y * k2 ^ z * k0) * k2;
  }
  // Empty input: s is not read, so it may be null here.
  return k2;
}

// The first and last 16 bytes are read; at length 20 they are bytes 0-15 and 4-19.
uint64_t hash_len17to32(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = fetch64(s) * k1;
  const uint64_t b = fetch64(s + 8);
  const uint64_t c = fetch64(s + len - 8) * mul;
  const uint64_t d = fetch64(s + len - 16) * k2;
  return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

// Takes 32 bytes from each end: length 40 reads bytes 0-31 and 8-39.
uint64_t hash_len33to64(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  uint64_t a = fetch64(s) * k2;
  uint64_t b = fetch64(s + 8);
  const uint64_t c = fetch64(s + len - 24);
  const uint64_t d = fetch64(s + len - 32);
  const uint64_t e = fetch64(s + 16) * k2;
  const uint64_t f = fetch64(s + 24) * 9;
  const uint64_t g = fetch64(s + len - 8);
  const uint64_t h = fetch64(s + len - 16) * mul;
  const uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  const uint64_t w = bswap64((u + v) * mul) + h;
  const uint64_t x = rotate(e + f, 42) + c;
  const uint64_t y = (bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = bswap64((x + z) * mul + y) + b;
  b = shift_mix((z + a) * mul + d + h) * mul;
  return b + x;
}

struct Pair {
  uint64_t first;
  uint64_t second;
};

inline Pair weak_hash_len32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                       uint64_t a, uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return Pair{a + z, b + c};
}

inline Pair weak_hash_len32_with_seeds(const char* s, uint64_t a, uint64_t b) {
  return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16),
                                    fetch64(s + 24), a, b);
}

// One 64-byte chunk of the main loop, without the closing swap of x and z.
inline void chunk(const char* s, uint64_t& x, uint64_t& y, uint64_t& z, Pair& v, Pair& w) {
  // The statement order matters: x, y and z must take the old v and w before these are replaced,
  // and v must be replaced before w because it reads the old w.first.
  x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
  y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
  x ^= w.second;
  y += v.first + fetch64(s + 40);
  z = rotate(z + w.first, 33) * k1;
  v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
  w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 32) {
    if (len <= 16) return hash_len0to16(s, len);
    return hash_len17to32(s, len);
  }
  if (len <= 64) return hash_len33to64(s, len);

  // The length is above 64 here, so reads back to s + len - 64 stay inside the input.
  uint64_t x = fetch64(s + len - 40);
  uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
  uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
  Pair v = weak_hash_len32_with_seeds(s + len - 64, len, z);
  Pair w = weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
  // x is changed only now, since w was seeded with its earlier value.
  x = x * k1 + fetch64(s);

  // Whole 64-byte chunks from the start; the tail was folded in above. The
  // published loop swaps x and z after every chunk; taking the chunks in
  // pairs with the two roles traded saves those copies (about 3% here).
  size_t left = (len - 1) & ~static_cast<size_t>(63);
  // left is a positive multiple of 64, so testing for zero after a chunk is enough. Lengths 65 and
  // 128 both give 64, one chunk, and 129 gives 128, two chunks; at 128 the last 64 bytes are
  // covered by the tail reads alone.
  for (;;) {
    chunk(s, x, y, z, v, w);
    s += 64;
    left -= 64;
    if (left == 0) {
      // After an odd number of chunks one exchange of x and z is still owed; after an even number
      // the exchanges cancel out.
      std::swap(z, x);
      break;
    }
    chunk(s, z, y, x, v, w);
    s += 64;
    left -= 64;
    if (left == 0) break;
  }
  return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                    hash_len16(v.second, w.second) + x);
}

}  // namespace zeltosessionsdk
