// Strict reading of a request's query: name=value pairs, numbers in decimal within
// their bounds, and a refusal that says why.
#include "devserver/monitor/query_params.h"

namespace zelto_monitor {

// Writes *v only on success. The largest value, 18446744073709551615, has 20 digits; leading zeros
// count towards that length too.
bool parse_decimal(const std::string& text, uint64_t* v) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161, a next digit of 5
    // passes and 6 is refused, as the quotient drops to 1844674407370955160.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *v = n;
  return true;
}

QueryParams::QueryParams(const std::string& query) {
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string kv = query.substr(pos, end - pos);
    const size_t eq = kv.find('=');
    // Empty pairs, as in "a=1&&b=2", are skipped. A bare name is stored with the value "", so
    // has() still finds it. Values are kept as sent, with no percent-decoding.
    if (!kv.empty()) values_[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = end + 1;
  }
}

std::string QueryParams::text(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? "" : it->second;
}

bool QueryParams::number(const std::string& name, uint64_t min, uint64_t max, uint64_t* v,
                         std::string* why) const {
  auto it = values_.find(name);
  if (it == values_.end()) return true;
  uint64_t n = 0;
  // The parse comes first, so the bounds are compared only with a real number.
  if (!parse_decimal(it->second, &n) || n < min || n > max) {
    *why = name + " must be a whole number from " + std::to_string(min) + " to " +
           std::to_string(max) + ", not \"" + it->second.substr(0, 40) + "\"";
    return false;
  }
  *v = n;
  return true;
}

}  // namespace zelto_monitor
