// Remembers the message ids of received instant messages, with how often each
// was seen, so that a message delivered twice reaches the application once.
// Peers choose the ids, so the memory is bounded: beyond the capacity the id
// first seen longest ago is forgotten. Loop thread only (not synchronised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

class ImDupFilter {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  // capacity 0 is taken as 1.
  explicit ImDupFilter(size_t capacity = kDefaultCapacity);

  // True when id is already remembered (its count grows by one); otherwise
  // remembers it with count 1, forgetting the oldest id when full, and returns false.
  bool seen_before(const std::string& id);

  // How often id was seen while remembered; 0 when it is not (or no longer) held.
  uint32_t count(const std::string& id) const;
  size_t size() const { return m_counts.size(); }
  size_t capacity() const { return m_capacity; }

 private:
  size_t m_capacity;
  std::map<std::string, uint32_t> m_counts;
  // Ids in the order they were first seen; the front is forgotten first.
  std::deque<std::map<std::string, uint32_t>::iterator> m_order;
};
