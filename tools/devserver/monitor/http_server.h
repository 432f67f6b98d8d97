// A small HTTP/1.1 server for the development server's web view, on libuv's
// default loop and the development servers' TCP glue (common/tcp_server.h):
// GET and HEAD only. A plain answer keeps an HTTP/1.1
// connection open for the next request (up to max_requests_per_connection)
// unless the client asked to close; errors and HTTP/1.0 close it. Pipelined
// requests are answered one at a time, each once the answer before it is
// written; one sending more than 4 heads' worth ahead is cut off. Event
// streams stay open and get what broadcast() sends.
// Request heads, connections (per client address too), head time and stream
// backlogs are bounded; a request beyond a bound gets an HTTP error and the
// server goes on serving. Only requests whose Host names the address the
// server listens on are served (a page elsewhere that rebinds its name to
// ours gets 400).
// Loop thread only. The object may be destroyed at any time; open
// connections are closed and freed by the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zelto_monitor {

struct HttpLimits {
  size_t max_head = 8192;            // request line and headers
  size_t max_connections = 64;       // open at once, event streams not counted
  size_t max_per_address = 16;       // the same, from one client address
  size_t max_streams = 32;           // event streams open at once
  size_t max_streams_per_address = 8;
  // From accept to a complete head; sending slowly does not extend it. When
  // the connections are all taken, one still without a head after
  // evict_after_ms makes room for the newcomer.
  uint32_t head_timeout_ms = 10000;
  uint32_t evict_after_ms = 1000;
  size_t max_stream_backlog = 4u << 20;  // unsent bytes before a stream is cut
  // Requests one kept-alive connection may make; the last answer closes it.
  // Waiting for the next head counts as a new head (head_timeout_ms).
  size_t max_requests_per_connection = 1000;
};

struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // after '?', as sent
  std::map<std::string, std::string> headers;  // names in lower case
  bool keep_alive = false;  // HTTP/1.1 without "Connection: close"
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // The connection stays open as an event stream after body (sent first).
  bool event_stream = false;
};

// The reason phrase of a status code.
const char* http_reason(int status);

// Parses a request head (up to and including the blank line). On failure
// returns the status to answer (400, 405, 413, 414, 505) and puts why into
// *why; 0 on success. Pure.
int parse_request_head(const std::string& head, size_t max_target, HttpRequest* out,
                       std::string* why);

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 address or an IPv6 literal without brackets
  // (Host then names it in brackets); port 0 picks a free one. 0 or the libuv
  // error code.
  int start(const std::string& ip, uint16_t port);
  void stop();
  const std::string& ip() const;
  uint16_t port() const;

  // Sends bytes to every open event stream; returns how many got them.
  size_t broadcast(const std::string& bytes);
  size_t open_connections() const;
  size_t open_streams() const;
  // Connections closed to make room for a newcomer (slow heads).
  uint64_t evicted() const;
  uint64_t requests() const;  // answered since start, errors included

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto_monitor
