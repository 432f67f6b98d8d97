#include "session/im_dup_filter.h"

ImDupFilter::ImDupFilter(size_t capacity, size_t max_bytes) : m_ids(capacity, max_bytes) {}

bool ImDupFilter::seen_before(const std::string& id) {
  if (uint32_t* seen = m_ids.find(id)) {
    if (*seen != UINT32_MAX) ++*seen;
    return true;
  }
  m_ids.put(id, 1u);
  return false;
}

uint32_t ImDupFilter::count(const std::string& id) const {
  const uint32_t* seen = m_ids.find(id);
  return seen ? *seen : 0;
}
