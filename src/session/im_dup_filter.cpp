// The duplicate test of received instant message ids over a bounded RecentMap.
#include "session/im_dup_filter.h"

namespace zelto::session {

ImDupFilter::ImDupFilter(size_t capacity, size_t max_bytes) : m_ids(capacity, max_bytes) {}

bool ImDupFilter::seen_before(const std::string& id) {
  auto [seen, fresh] = m_ids.put_new(id, 1u);
  if (fresh) return false;
  if (*seen != UINT32_MAX) ++*seen;
  return true;
}

uint32_t ImDupFilter::count(const std::string& id) const {
  const uint32_t* seen = m_ids.find(id);
  return seen ? *seen : 0;
}

}  // namespace zelto::session
