#include "session/im_dup_filter.h"

ImDupFilter::ImDupFilter(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

bool ImDupFilter::seen_before(const std::string& id) {
  auto found = m_counts.find(id);
  if (found != m_counts.end()) {
    if (found->second != UINT32_MAX) ++found->second;
    return true;
  }
  if (m_counts.size() >= m_capacity) {
    m_counts.erase(m_order.front());
    m_order.pop_front();
  }
  m_order.push_back(m_counts.emplace(id, 1u).first);
  return false;
}

uint32_t ImDupFilter::count(const std::string& id) const {
  auto found = m_counts.find(id);
  return found == m_counts.end() ? 0 : found->second;
}
