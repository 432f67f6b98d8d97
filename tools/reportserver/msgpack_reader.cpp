// The report server's MessagePack reader: one value per call, each read bounded by
// the input and the nesting depth.
#include "msgpack_reader.h"

#include <cstring>

namespace zelto_reportserver {
namespace {

// Decodes one MessagePack value by recursive descent over a byte range. mp_read() makes a Reader,
// whose value() takes the type marker and hands the rest to a helper for numbers, byte strings,
// extensions, arrays or maps; the last two call value() again one level deeper. The helpers share
// the cursor p_, which moves only forward and after a check against end_, so left() cannot wrap
// around. A false result ends all levels at once, and the first reason recorded is the one
// reported.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}

  bool value(MpValue* out, int depth) {
    // The outermost value has depth 0, so depth 32 is still read and 33 is refused. This bounds
    // the recursion and with it the stack.
    if (depth > kMaxDepth) return fail("nesting too deep");
    uint8_t m;
    if (!byte(&m)) return fail("missing type marker");
    // The range tests take the markers that carry their value or count themselves: 0x93 is an
    // array of 3, 0xA5 a string of 5 bytes, 0xFF the number -1. What is left for the switch is
    // 0xC0 to 0xDF.
    if (m <= 0x7F) return set_uint(out, m);
    if (m >= 0xE0) return set_int(out, static_cast<int8_t>(m));
    if ((m & 0xF0) == 0x80) return map(out, m & 0x0F, depth);
    if ((m & 0xF0) == 0x90) return array(out, m & 0x0F, depth);
    if ((m & 0xE0) == 0xA0) return blob(out, MpValue::Type::Str, m & 0x1F);
    uint64_t n = 0;
    switch (m) {
      case 0xC0: out->type = MpValue::Type::Nil; return true;
      case 0xC2: out->type = MpValue::Type::Bool; out->boolean = false; return true;
      case 0xC3: out->type = MpValue::Type::Bool; out->boolean = true; return true;
      case 0xC4: return be(1, &n) && blob(out, MpValue::Type::Bin, n);
      case 0xC5: return be(2, &n) && blob(out, MpValue::Type::Bin, n);
      case 0xC6: return be(4, &n) && blob(out, MpValue::Type::Bin, n);
      case 0xC7: return be(1, &n) && ext(out, n);
      case 0xC8: return be(2, &n) && ext(out, n);
      case 0xC9: return be(4, &n) && ext(out, n);
      case 0xCA: {
        if (!be(4, &n)) return false;
        // Narrowed first, so that memcpy copies the right four bytes on either byte order; the
        // bits 0x3F800000 become 1.0.
        uint32_t bits = static_cast<uint32_t>(n);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        out->type = MpValue::Type::Float;
        out->real = f;
        return true;
      }
      case 0xCB: {
        if (!be(8, &n)) return false;
        double d;
        std::memcpy(&d, &n, sizeof d);
        out->type = MpValue::Type::Float;
        out->real = d;
        return true;
      }
      case 0xCC: return be(1, &n) && set_uint(out, n);
      case 0xCD: return be(2, &n) && set_uint(out, n);
      case 0xCE: return be(4, &n) && set_uint(out, n);
      case 0xCF: return be(8, &n) && set_uint(out, n);
      // The cast to the encoded width restores the sign: the byte 0xFF becomes -1, where n alone
      // would be 255.
      case 0xD0: return be(1, &n) && set_int(out, static_cast<int8_t>(n));
      case 0xD1: return be(2, &n) && set_int(out, static_cast<int16_t>(n));
      case 0xD2: return be(4, &n) && set_int(out, static_cast<int32_t>(n));
      case 0xD3: return be(8, &n) && set_int(out, static_cast<int64_t>(n));
      case 0xD4: return ext(out, 1);
      case 0xD5: return ext(out, 2);
      case 0xD6: return ext(out, 4);
      case 0xD7: return ext(out, 8);
      case 0xD8: return ext(out, 16);
      case 0xD9: return be(1, &n) && blob(out, MpValue::Type::Str, n);
      case 0xDA: return be(2, &n) && blob(out, MpValue::Type::Str, n);
      case 0xDB: return be(4, &n) && blob(out, MpValue::Type::Str, n);
      case 0xDC: return be(2, &n) && array(out, n, depth);
      case 0xDD: return be(4, &n) && array(out, n, depth);
      case 0xDE: return be(2, &n) && map(out, n, depth);
      case 0xDF: return be(4, &n) && map(out, n, depth);
      default: return fail("reserved type marker 0xC1");
    }
  }

  size_t used() const { return static_cast<size_t>(p_ - begin_); }
  const std::string& error() const { return error_; }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool fail(const char* why) {
    // Only the first reason is kept. The position is that of the cursor: for the bytes CD 01 the
    // marker has been taken and the value is short, so it says byte 1.
    if (error_.empty()) error_ = std::string(why) + " at byte " + std::to_string(used());
    return false;
  }

  bool byte(uint8_t* b) {
    if (p_ == end_) return false;
    *b = *p_++;
    return true;
  }

  bool be(int width, uint64_t* v) {
    // The whole width is checked before a byte is taken, so a failure leaves the cursor in place.
    // The bytes are big-endian: 01 2C gives 300.
    if (left() < static_cast<size_t>(width)) return fail("truncated length or value");
    *v = 0;
    for (int i = 0; i < width; ++i) *v = (*v << 8) | *p_++;
    return true;
  }

  static bool set_uint(MpValue* out, uint64_t v) {
    out->type = MpValue::Type::UInt;
    out->uint = v;
    return true;
  }

  static bool set_int(MpValue* out, int64_t v) {
    // A non-negative number becomes UInt even if sent in a signed format, so callers need to test
    // only one type for it.
    if (v >= 0) return set_uint(out, static_cast<uint64_t>(v));
    out->type = MpValue::Type::Int;
    out->sint = v;
    return true;
  }

  bool blob(MpValue* out, MpValue::Type type, uint64_t n) {
    // Compared as a 64-bit count before allocating or moving p_, so a huge length costs nothing
    // and cannot overflow the pointer.
    if (n > left()) return fail("truncated data");
    out->type = type;
    out->bytes.assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  bool ext(MpValue* out, uint64_t n) {
    // The type byte stands between the length and the data and is not part of n.
    uint64_t t = 0;
    if (!be(1, &t)) return false;
    if (!blob(out, MpValue::Type::Ext, n)) return false;
    out->ext_type = static_cast<int8_t>(t);
    return true;
  }

  // Every element takes at least one byte: larger counts cannot be real.
  // Elements are added as they decode, never sized from the count: a count
  // that lies would otherwise cost a full allocation at every nesting level
  // (hundreds of MB from one datagram), so memory follows the bytes read.
  bool array(MpValue* out, uint64_t n, int depth) {
    if (n > left()) return fail("array count beyond the data");
    out->type = MpValue::Type::Array;
    for (uint64_t i = 0; i < n; ++i) {
      out->items.emplace_back();
      if (!value(&out->items.back(), depth + 1)) return false;
    }
    return true;
  }

  bool map(MpValue* out, uint64_t n, int depth) {
    // A pair takes at least two bytes: with 5 bytes left, 2 pairs are possible and 3 are refused.
    if (n > left() / 2) return fail("map count beyond the data");
    out->type = MpValue::Type::Map;
    for (uint64_t i = 0; i < n; ++i) {
      out->pairs.emplace_back();
      auto& kv = out->pairs.back();
      if (!value(&kv.first, depth + 1) || !value(&kv.second, depth + 1)) return false;
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
  std::string error_;
};

}  // namespace

const MpValue* MpValue::get(const std::string& key) const {
  // Values other than maps have no pairs and give null. The pointer returned points into this
  // value and is good only while the pairs stay unchanged.
  for (const auto& kv : pairs)
    if (kv.first.type == Type::Str && kv.first.bytes == key) return &kv.second;
  return nullptr;
}

bool mp_read(const uint8_t* data, size_t size, MpValue* out, size_t* used, std::string* error) {
  Reader r(data, size);
  *out = MpValue();
  bool ok = r.value(out, 0);
  if (!ok) {
    if (error) *error = r.error().empty() ? "truncated input" : r.error();
    return false;
  }
  if (used) *used = r.used();
  return true;
}

const char* mp_type_name(MpValue::Type type) {
  switch (type) {
    case MpValue::Type::Nil: return "nil";
    case MpValue::Type::Bool: return "bool";
    case MpValue::Type::UInt: return "uint";
    case MpValue::Type::Int: return "int";
    case MpValue::Type::Float: return "float";
    case MpValue::Type::Str: return "str";
    case MpValue::Type::Bin: return "bin";
    case MpValue::Type::Ext: return "ext";
    case MpValue::Type::Array: return "array";
    case MpValue::Type::Map: return "map";
  }
  // Reached only by a value outside the enumeration; a new type needs its own case above.
  return "?";
}

}  // namespace zelto_reportserver
