// Small helpers shared by the reporting tests: byte strings and the
// independent decoder (msgpack-c) used to check what we write.
#pragma once

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace report_test {

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Decodes exactly one object covering all of data; fails the test otherwise.
inline msgpack::object_handle decode_all(const std::string& data) {
  std::size_t offset = 0;
  msgpack::object_handle oh = msgpack::unpack(data.data(), data.size(), offset);
  EXPECT_EQ(offset, data.size()) << "trailing bytes after the first object";
  return oh;
}

// Keys of a decoded map, in the order written.
inline std::vector<std::string> map_keys(const msgpack::object& o) {
  std::vector<std::string> keys;
  if (o.type != msgpack::type::MAP) return keys;
  for (uint32_t i = 0; i < o.via.map.size; ++i) keys.push_back(o.via.map.ptr[i].key.as<std::string>());
  return keys;
}

inline const msgpack::object* map_find(const msgpack::object& o, const std::string& key) {
  if (o.type != msgpack::type::MAP) return nullptr;
  for (uint32_t i = 0; i < o.via.map.size; ++i)
    if (o.via.map.ptr[i].key.as<std::string>() == key) return &o.via.map.ptr[i].val;
  return nullptr;
}

}  // namespace report_test
