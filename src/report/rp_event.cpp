// Report events and their MessagePack map.
#include "report/rp_event.h"

#include "mynetlib/event_loop.h"
#include "mynetlib/no_destructor.h"

namespace zelto_report {

RPEventBase::~RPEventBase() = default;

bool RPEventBase::serialize(MpContext*, const KeySet&) { return false; }

RPEvent::RPEvent() {
  // Goes through the ordinary setters, so an emitter can still replace any of the three defaults
  // later.
  setText("_s", "sig");
  setNumber("_t", 1);
  setNumber("lts", static_cast<uint32_t>(mynet::now_s()));
}

RPEvent::~RPEvent() = default;

RPEvent& RPEvent::setText(const std::string& key, const std::string& text) {
  // The key leaves the other map first: after setNumber("x", 1), setText("x", "a") leaves one text
  // pair, not two pairs under one key.
  numbers_.erase(key);
  texts_[key] = text;
  return *this;
}

RPEvent& RPEvent::setNumber(const std::string& key, uint32_t value) {
  texts_.erase(key);
  numbers_[key] = value;
  return *this;
}

std::string RPEvent::text(const std::string& key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

uint32_t RPEvent::number(const std::string& key) const {
  auto it = numbers_.find(key);
  return it == numbers_.end() ? 0u : it->second;
}

bool RPEvent::serialize(MpContext* writer, const KeySet& excluded) {
  // A MessagePack map states its pair count ahead of the pairs, hence a counting pass. Its filter
  // must match the writing loops exactly, or a reader would misplace everything that follows. With
  // batch_excluded_keys(), an event holding _s, _t, lts and _n counts 2: _n and lts.
  uint32_t count = 0;
  for (const auto& kv : texts_)
    if (excluded.count(kv.first) == 0) ++count;
  for (const auto& kv : numbers_)
    if (excluded.count(kv.first) == 0) ++count;
  mp_write_map(writer, count);
  for (const auto& kv : texts_) {
    if (excluded.count(kv.first) != 0) continue;
    mp_write_str(writer, kv.first.data(), static_cast<uint32_t>(kv.first.size()));
    mp_write_str(writer, kv.second.data(), static_cast<uint32_t>(kv.second.size()));
  }
  for (const auto& kv : numbers_) {
    if (excluded.count(kv.first) != 0) continue;
    mp_write_str(writer, kv.first.data(), static_cast<uint32_t>(kv.first.size()));
    mp_write_uint(writer, kv.second);
  }
  return true;
}

const KeySet& batch_excluded_keys() {
  // Built on the first call and not destroyed at exit, so the reference stays good during
  // shutdown.
  static const mynet::NoDestructor<KeySet> keys(KeySet{"_s", "_t", "vid", "account", "uid"});
  return *keys;
}

}  // namespace zelto_report
