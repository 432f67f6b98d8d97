// The account lookup's HTTP request and the cut of the uid out of its answer.
#include "link/uid_http.h"

#include "protocol/json_escape.h"

namespace conn_linkd {

std::string json_escape(const std::string& text) {
  return zeltosessionsdk::json_escape(text, zeltosessionsdk::kJsonEscapeMinimal);
}

std::string build_uid_body(const std::string& vkey, const std::string& account) {
  std::string body = "{\"vkey\":\"";
  body += json_escape(vkey);
  body += "\",\"account\":\"";
  body += json_escape(account);
  body += "\",\"sign\":\"\"}";
  return body;
}

std::string build_uid_request(const std::string& host, const std::string& vkey,
                              const std::string& account) {
  const std::string body = build_uid_body(vkey, account);
  std::string req;
  req.reserve(body.size() + 512);
  req += "POST /mock/authenticate HTTP/1.1\r\n";
  // An IPv6 literal goes in brackets, as in a URL.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  req += "Host: " + (v6 ? "[" + host + "]" : host) + "\r\n";
  req += "Connection: keep-alive\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + " \r\n";
  req += "Cache-Control: no-cache\r\n";
  req +=
      "User-Agent: Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/40.0.2214.93 Safari/537.36\r\n";
  req += "Content-Type: application/json\r\n";
  req += "Accept: */*\r\n";
  req += "Accept-Encoding: deflate\r\n";
  req += "Accept-Language: zh-CN,zh;q=0.8\r\n";
  req += "\r\n";
  req += body;
  return req;
}

UidAnswer parse_uid_answer(const std::string& chunk, uint32_t* uid) {
  *uid = 0;
  const size_t first = chunk.find(kUidMarker);
  const size_t second = chunk.find(kTokenMarker);
  if (first == std::string::npos || second == std::string::npos) return UidAnswer::kNoMarkers;
  // For {"uid":123,"token": at offset 0, pos becomes 7 and second is 10, which leaves three
  // digits. The 1 subtracted is the marker's nul.
  size_t pos = first + sizeof(kUidMarker) - 1;
  // A token marker before the uid value leaves nothing sensible to read.
  if (second < pos) return UidAnswer::kBadValue;
  while (pos < second && (chunk[pos] == ' ' || chunk[pos] == '\t' || chunk[pos] == '\n' ||
                          chunk[pos] == '\r'))
    ++pos;
  const size_t digits = second - pos;
  // Ten digits cannot overflow the 64-bit value, so the range test can wait until after the loop:
  // 4294967296 passes here and is refused there.
  if (digits < 1 || digits > 10) return UidAnswer::kBadValue;
  uint64_t value = 0;
  for (size_t i = pos; i < second; ++i) {
    const char c = chunk[i];
    // Also refuses a sign, a quoted number and white space after the digits.
    if (c < '0' || c > '9') return UidAnswer::kBadValue;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // 0 is "not known" everywhere a uid is kept: it resolves nothing.
  if (value == 0 || value > 0xFFFFFFFFull) return UidAnswer::kBadValue;
  *uid = static_cast<uint32_t>(value);
  return UidAnswer::kFound;
}

}  // namespace conn_linkd
