// A small MessagePack reader for the report server: decodes one value of any
// MessagePack type from untrusted bytes, without reading past the input and
// with a bounded nesting depth. Pure code, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelto_reportserver {

struct MpValue {
  enum class Type { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map };

  Type type = Type::Nil;
  bool boolean = false;
  uint64_t uint = 0;    // UInt
  int64_t sint = 0;     // Int (negative values only; non-negative ones are UInt)
  double real = 0;      // Float (float 32 widened)
  std::string bytes;    // Str, Bin, Ext data
  int8_t ext_type = 0;  // Ext
  std::vector<MpValue> items;                        // Array
  std::vector<std::pair<MpValue, MpValue>> pairs;    // Map, in the order read

  bool is_str() const { return type == Type::Str; }
  bool is_map() const { return type == Type::Map; }
  bool is_array() const { return type == Type::Array; }
  // The value of the first pair whose key is the string key; null when none.
  const MpValue* get(const std::string& key) const;
};

constexpr int kMaxDepth = 32;

// Decodes one value from data[0..size). On success sets *used to the bytes it
// took and returns true; otherwise returns false with a short reason in *error.
bool mp_read(const uint8_t* data, size_t size, MpValue* out, size_t* used, std::string* error);

// Name of a type, for messages.
const char* mp_type_name(MpValue::Type type);

}  // namespace zelto_reportserver
