// The parameters of a request's query ("since=4&limit=10"), read strictly so
// that a malformed value is refused instead of read as a default. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zelto_monitor {

class QueryParams {
 public:
  // Pairs split at '&' and the first '='; a name given twice keeps its last value.
  explicit QueryParams(const std::string& query);

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The value as sent, "" when absent.
  std::string text(const std::string& name) const;
  // Absent: true, *v untouched. Present: true with *v when it is a decimal
  // number in [min, max]; else false with *why naming the parameter.
  bool number(const std::string& name, uint64_t min, uint64_t max, uint64_t* v,
              std::string* why) const;

 private:
  std::map<std::string, std::string> values_;
};

// A whole decimal number, digits only (no sign, space or exponent), below 2^64.
bool parse_decimal(const std::string& text, uint64_t* v);

}  // namespace zelto_monitor
