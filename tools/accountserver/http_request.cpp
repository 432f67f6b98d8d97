// Cutting HTTP/1.1 requests out of a connection's bytes.
#include "accountserver/http_request.h"

#include <cctype>
#include <cstdint>
#include <string_view>

namespace zelto_accountserver {

namespace {

bool iequals(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && b[i] == '\0';
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

HttpRequestReader::Status HttpRequestReader::next(HttpRequest* out) {
  if (!error_.empty()) return Status::kError;
  const size_t end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMaxHead) {
      error_ = "head too long";
      return Status::kError;
    }
    return Status::kNeedMore;
  }
  const size_t head_len = end + 4;
  if (head_len > kMaxHead) {
    error_ = "head too long";
    return Status::kError;
  }

  HttpRequest req;
  req.head = pending_.substr(0, head_len);
  const size_t line_end = req.head.find("\r\n");
  const std::string_view request_line = std::string_view(req.head).substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 ||
      sp2 == sp1 + 1) {
    error_ = "bad request line";
    return Status::kError;
  }
  req.method.assign(request_line.substr(0, sp1));
  req.target.assign(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version.assign(request_line.substr(sp2 + 1));
  if (req.version.compare(0, 5, "HTTP/") != 0) {
    error_ = "bad version";
    return Status::kError;
  }

  // Header lines are looked at in place: only what the request keeps is copied.
  const std::string_view head(req.head);
  uint64_t content_length = 0;
  size_t pos = line_end + 2;
  while (pos < head_len - 2) {
    const size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error_ = "bad header line";
      return Status::kError;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Transfer-Encoding")) {
      error_ = "transfer encodings are not supported";
      return Status::kError;
    }
    if (iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 9) {
        error_ = "bad Content-Length";
        return Status::kError;
      }
      uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') {
          error_ = "bad Content-Length";
          return Status::kError;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      content_length = v;
    }
  }
  if (content_length > kMaxBody) {
    error_ = "body too long";
    return Status::kError;
  }
  if (pending_.size() - head_len < content_length) return Status::kNeedMore;
  req.body = pending_.substr(head_len, static_cast<size_t>(content_length));
  pending_.erase(0, head_len + static_cast<size_t>(content_length));
  *out = std::move(req);
  return Status::kRequest;
}

}  // namespace zelto_accountserver
