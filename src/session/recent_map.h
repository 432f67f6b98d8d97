// A map for what peers teach the engine: it holds at most a number of entries
// and a number of key bytes, and beyond either limit forgets the entry put
// longest ago. Loop thread only (not synchronised); copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zelto::session {

inline size_t recent_key_bytes(const std::string& key) { return key.size(); }
template <typename Key, typename = std::enable_if_t<std::is_integral<Key>::value>>
size_t recent_key_bytes(Key) {
  return sizeof(Key);
}

template <typename Key, typename Value>
class RecentMap {
 public:
  // max_entries 0 is taken as 1; a single key longer than max_bytes is still kept
  // (alone), so a put always stores its key.
  explicit RecentMap(size_t max_entries, size_t max_bytes = SIZE_MAX)
      : max_entries_(max_entries == 0 ? 1 : max_entries), max_bytes_(max_bytes) {}

  // The value of key, or null. Looking does not make a key younger.
  Value* find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  const Value* find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  // When key is held: its value, unchanged and not made younger, and false.
  // Otherwise puts value as put does and returns the stored value and true.
  std::pair<Value*, bool> put_new(const Key& key, Value value) {
    auto [it, fresh] = entries_.try_emplace(key, Entry{std::move(value), 0});
    if (!fresh) return {&it->second.value, false};
    return {&settle(it, true, [](const Key&) {}), true};
  }

  // Stores value under key and makes key the youngest; when that takes the map
  // past a limit, the oldest other keys are forgotten, each handed to
  // forgotten(key) first. Returns the stored value.
  template <typename Forgotten>
  Value& put(const Key& key, Value value, Forgotten&& forgotten) {
    auto [it, fresh] = entries_.try_emplace(key, Entry{value, 0});
    if (!fresh) it->second.value = std::move(value);
    return settle(it, fresh, forgotten);
  }
  Value& put(const Key& key, Value value) {
    return put(key, std::move(value), [](const Key&) {});
  }

  void clear() {
    entries_.clear();
    order_.clear();
    bytes_ = 0;
  }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }  // key bytes held
  size_t max_entries() const { return max_entries_; }
  size_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    Value value;
    uint64_t stamp;  // when the key was put last; its place in order_
  };
  using Iterator = typename std::unordered_map<Key, Entry>::iterator;

  // Makes the entry at it (fresh: just added) the youngest, then forgets
  // the oldest others while a limit is passed.
  template <typename Forgotten>
  Value& settle(Iterator it, bool fresh, Forgotten&& forgotten) {
    const uint64_t stamp = next_stamp_++;
    if (fresh) {
      bytes_ += recent_key_bytes(it->first);
      order_.emplace_hint(order_.end(), stamp, it->first);
    } else {
      // The key's node moves to the young end as it is, without a new copy of the key.
      auto node = order_.extract(it->second.stamp);
      node.key() = stamp;
      order_.insert(order_.end(), std::move(node));
    }
    it->second.stamp = stamp;
    Value& stored = it->second.value;  // stays valid while other keys are erased
    while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
      auto oldest = order_.begin();
      const Key gone = std::move(oldest->second);
      order_.erase(oldest);
      bytes_ -= recent_key_bytes(gone);
      entries_.erase(gone);
      forgotten(gone);
    }
    return stored;
  }

  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t next_stamp_ = 0;
  std::unordered_map<Key, Entry> entries_;
  std::map<uint64_t, Key> order_;  // oldest first
};

}  // namespace zelto::session
