// Incremental HTTP/1.1 request reader for the account service: cuts requests
// out of a byte stream by their Content-Length. No I/O; one per connection.
#pragma once

#include <cstddef>
#include <string>

namespace zelto_accountserver {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
  std::string raw() const { return head + body; }
};

class HttpRequestReader {
 public:
  static constexpr size_t kMaxHead = 16384;
  static constexpr size_t kMaxBody = 65536;

  enum class Status { kNeedMore, kRequest, kError };

  void feed(const char* data, size_t n) { pending_.append(data, n); }

  // Takes the next complete request out of the bytes fed so far. After
  // kError the stream cannot be resynchronised and the reader stays failed.
  Status next(HttpRequest* out);

  const std::string& error() const { return error_; }

 private:
  std::string pending_;
  std::string error_;
};

}  // namespace zelto_accountserver
