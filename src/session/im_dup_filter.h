// Remembers the message ids of received instant messages, with how often each
// was seen, so that a message delivered twice reaches the application once.
// Peers choose the ids, so the memory is bounded, by count and by id bytes:
// beyond either limit the id first seen longest ago is forgotten. Loop thread
// only (not synchronised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/recent_map.h"

namespace zelto::session {

class ImDupFilter {
 public:
  static constexpr size_t kDefaultCapacity = 65536;
  // Ordinary ids are a few dozen bytes, so this only bites on ids made long on purpose.
  static constexpr size_t kDefaultMaxBytes = 16u << 20;

  // capacity 0 is taken as 1.
  explicit ImDupFilter(size_t capacity = kDefaultCapacity, size_t max_bytes = kDefaultMaxBytes);

  // True when id is already remembered (its count grows by one); otherwise
  // remembers it with count 1, forgetting the oldest ids when full, and returns false.
  bool seen_before(const std::string& id);

  // How often id was seen while remembered; 0 when it is not (or no longer) held.
  uint32_t count(const std::string& id) const;
  size_t size() const { return m_ids.size(); }
  size_t bytes() const { return m_ids.bytes(); }
  size_t capacity() const { return m_ids.max_entries(); }
  size_t max_bytes() const { return m_ids.max_bytes(); }

 private:
  RecentMap<std::string, uint32_t> m_ids;  // id -> times seen
};

}  // namespace zelto::session
