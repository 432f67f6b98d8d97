// The account answer parser and the request body against independent checks:
// a uid is only found for white space and 1-10 digits of a number from 1 to
// 2^32-1 between the markers, and every escaped body decodes back to the
// account it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/uid_http.h"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The expected verdict, computed another way.
conn_linkd::UidAnswer expected(const std::string& chunk, uint64_t* value) {
  const std::string m1 = "{\"uid\":", m2 = ",\"token\":";
  const size_t a = chunk.find(m1), b = chunk.find(m2);
  if (a == std::string::npos || b == std::string::npos) return conn_linkd::UidAnswer::kNoMarkers;
  if (b < a + m1.size()) return conn_linkd::UidAnswer::kBadValue;
  std::string between = chunk.substr(a + m1.size(), b - a - m1.size());
  size_t i = 0;
  while (i < between.size() && is_ws(between[i])) ++i;
  std::string digits = between.substr(i);
  if (digits.empty() || digits.size() > 10) return conn_linkd::UidAnswer::kBadValue;
  for (char c : digits)
    if (c < '0' || c > '9') return conn_linkd::UidAnswer::kBadValue;
  *value = std::strtoull(digits.c_str(), nullptr, 10);
  if (*value == 0 || *value > 0xFFFFFFFFull) return conn_linkd::UidAnswer::kBadValue;
  return conn_linkd::UidAnswer::kFound;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes json_escape; false on anything it would never write.
bool unescape(const std::string& in, std::string* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (++i >= in.size()) return false;
    if (in[i] == '"' || in[i] == '\\') {
      *out += in[i];
    } else if (in[i] == 'u' && i + 4 < in.size() && in[i + 1] == '0' && in[i + 2] == '0') {
      const int h = hex(in[i + 3]), l = hex(in[i + 4]);
      if (h < 0 || l < 0 || h * 16 + l >= 0x20) return false;
      *out += static_cast<char>(h * 16 + l);
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  uint32_t uid = 12345;
  uint64_t want = 0;
  const conn_linkd::UidAnswer verdict = conn_linkd::parse_uid_answer(input, &uid);
  if (verdict != expected(input, &want)) std::abort();
  if (verdict == conn_linkd::UidAnswer::kFound ? uid != want : uid != 0) std::abort();

  // The same bytes as vkey and account: the body must stay one JSON object
  // of three string members that decode to exactly what was given.
  const size_t half = size / 2;
  const std::string vkey = input.substr(0, half), account = input.substr(half);
  const std::string body = conn_linkd::build_uid_body(vkey, account);
  const std::string p1 = "{\"vkey\":\"", p3 = "\",\"account\":\"", p5 = "\",\"sign\":\"\"}";
  const std::string ev = conn_linkd::json_escape(vkey), ea = conn_linkd::json_escape(account);
  if (body != p1 + ev + p3 + ea + p5) std::abort();
  std::string dv, da;
  if (!unescape(ev, &dv) || dv != vkey) std::abort();
  if (!unescape(ea, &da) || da != account) std::abort();
  const std::string req = conn_linkd::build_uid_request("h", vkey, account);
  const std::string cl = "Content-Length: " + std::to_string(body.size()) + " \r\n";
  if (req.find(cl) == std::string::npos) std::abort();
  if (req.compare(req.size() - body.size(), body.size(), body) != 0) std::abort();
  return 0;
}
