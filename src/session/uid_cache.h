// The uids the engine knows, keyed by vid + account: those the account
// service resolved (kept for the process) and those peers' packets named
// (bounded, the oldest forgotten first). Never cleared by the engine. Loop
// thread only (not synchronised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "session/recent_map.h"

namespace zelto::session {

class UidCache {
 public:
  // Bounds of the entries peers can make us remember.
  static constexpr size_t kMaxPeerUids = 65536;
  static constexpr size_t kMaxPeerUidBytes = 16u << 20;

  // The uid under key, or null. A uid 0 is one still being learnt.
  const uint32_t* find(const std::string& key) const;
  // Stores what a lookup or our own invitation established.
  void put(const std::string& key, uint32_t uid);
  // Stores what a peer's packet says; counts against the peer bounds.
  void learn_from_peer(const std::string& key, uint32_t uid);
  // Forgets everything (fuzz targets start each input afresh).
  void clear();

  // Observers (tests).
  const std::map<std::string, uint32_t>& entries() const { return m_uid_cache; }
  const RecentMap<std::string, bool>& peer_keys() const { return m_peer_uid_keys; }

 private:
  std::map<std::string, uint32_t> m_uid_cache;  // vid + account -> uid
  // The m_uid_cache keys that peers' packets wrote, oldest first out of both.
  RecentMap<std::string, bool> m_peer_uid_keys{kMaxPeerUids, kMaxPeerUidBytes};
};

}  // namespace zelto::session
