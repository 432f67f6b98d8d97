// Report events: named text and number values, written as one MessagePack map.
// Created on the heap by an emitter; owned by the report sender once handed
// over. Loop thread only, like everything that emits them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "report/msgpack_writer.h"

namespace zelto_report {

using KeySet = std::set<std::string>;

class RPEventBase {
 public:
  virtual ~RPEventBase();
  // Writes nothing and returns false.
  virtual bool serialize(MpContext* writer, const KeySet& excluded);
};

class RPEvent : public RPEventBase {
 public:
  // Sets "_s" = "sig", "_t" = 1 and "lts" = now_s() cut to 32 bits.
  RPEvent();
  ~RPEvent() override;

  // A key lives in one of the two maps; setting it again (as either kind)
  // replaces the earlier value, so a map never carries a key twice.
  RPEvent& setText(const std::string& key, const std::string& text);
  RPEvent& setNumber(const std::string& key, uint32_t value);

  // One map of every key not in excluded: text pairs first, then number
  // pairs, each group in ascending byte order of the keys. Returns true;
  // a failing writer leaves its code in the context.
  bool serialize(MpContext* writer, const KeySet& excluded) override;

  const std::map<std::string, std::string>& texts() const { return texts_; }
  const std::map<std::string, uint32_t>& numbers() const { return numbers_; }
  // Value of a key, or empty / 0 when absent.
  std::string text(const std::string& key) const;
  uint32_t number(const std::string& key) const;
  // The event name ("_n"), empty until the emitter sets it.
  std::string name() const { return text("_n"); }

 private:
  std::map<std::string, std::string> texts_;
  std::map<std::string, uint32_t> numbers_;
};

// The keys the batch header carries once for all events of a datagram.
const KeySet& batch_excluded_keys();

}  // namespace zelto_report
