// The uid cache: looked-up uids kept, peer-taught ones bounded by RecentMap.
#include "session/uid_cache.h"

namespace zelto::session {

const uint32_t* UidCache::find(const std::string& key) const {
  auto found = m_uid_cache.find(key);
  return found == m_uid_cache.end() ? nullptr : &found->second;
}

void UidCache::put(const std::string& key, uint32_t uid) { m_uid_cache[key] = uid; }

void UidCache::learn_from_peer(const std::string& key, uint32_t uid) {
  m_uid_cache[key] = uid;
  // Hands over only older, other keys, so the uid written above stays.
  m_peer_uid_keys.put(key, true, [this](const std::string& gone) { m_uid_cache.erase(gone); });
}

void UidCache::clear() {
  m_uid_cache.clear();
  m_peer_uid_keys.clear();
}

}  // namespace zelto::session
