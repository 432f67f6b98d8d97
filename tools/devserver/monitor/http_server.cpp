// The web view's HTTP/1.1 server: request heads parsed and bounded, one answer at a
// time per connection, event streams, and the timer that closes idle, slow or lagging peers.
#include "devserver/monitor/http_server.h"

#include <uv.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/ip_endpoint.h"
#include "common/tcp_server.h"

namespace zelto_monitor {

namespace {
constexpr size_t kMaxTarget = 2048;
constexpr size_t kMaxHeaders = 64;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass only: %41 becomes A, and %2541 becomes %41, not A. A plus sign stays as it is. On
// failure *out holds the part decoded so far.
bool percent_decode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Whether a decoded path could step out of the served tree.
bool escapes(const std::string& path) {
  // A zero byte would end the path early in C file calls, and a backslash separates directories on
  // some systems.
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return true;
  // Looks at whole segments: /a/../b is refused, /a..b passes. The <= lets the part after the last
  // slash be checked too.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}
}  // namespace

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

int parse_request_head(const std::string& head, size_t max_target, HttpRequest* out,
                       std::string* why) {
  HttpRequest r;
  size_t eol = head.find("\r\n");
  if (eol == std::string::npos) {
    *why = "no request line";
    return 400;
  }
  const std::string line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      line.find(' ', sp2 + 1) != std::string::npos) {
    *why = "malformed request line";
    return 400;
  }
  r.method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (version.rfind("HTTP/", 0) != 0) {
    *why = "malformed request line";
    return 400;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    *why = "only HTTP/1.0 and HTTP/1.1 are served";
    return 505;
  }
  if (target.size() > max_target) {
    *why = "request target longer than " + std::to_string(max_target) + " bytes";
    return 414;
  }
  if (target.empty() || target[0] != '/') {
    *why = "request target must be a path";
    return 400;
  }
  const size_t q = target.find('?');
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  if (!percent_decode(target.substr(0, q), &r.path)) {
    *why = "bad percent-encoding in the path";
    return 400;
  }
  if (escapes(r.path)) {
    *why = "path outside the served files";
    return 400;
  }

  size_t pos = eol + 2;
  while (pos < head.size()) {
    eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    const std::string h = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (h.empty()) break;
    if (h[0] == ' ' || h[0] == '\t') {
      *why = "folded header lines are not accepted";
      return 400;
    }
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      *why = "malformed header line";
      return 400;
    }
    if (r.headers.size() >= kMaxHeaders) {
      *why = "more than " + std::to_string(kMaxHeaders) + " header lines";
      return 431;
    }
    r.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
  }
  if (r.method != "GET" && r.method != "HEAD") {
    *why = "only GET and HEAD are served";
    return 405;
  }
  auto cl = r.headers.find("content-length");
  if (r.headers.count("transfer-encoding") || (cl != r.headers.end() && cl->second != "0")) {
    *why = "request bodies are not accepted";
    return 413;
  }
  auto conn = r.headers.find("connection");
  r.keep_alive = version == "HTTP/1.1" &&
                 (conn == r.headers.end() || lower(conn->second).find("close") == std::string::npos);
  *out = std::move(r);
  return 0;
}

namespace {
struct Peer;
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  HttpServer* owner = nullptr;  // null once the server object is gone
  Handler handler;
  HttpLimits limits;
  std::string ip;
  uint16_t port = 0;
  zelto_tools::TcpListener listener;
  uv_timer_t* sweeper = nullptr;
  // Kept connections with pipelined requests left, answered one a loop turn.
  uv_idle_t* next_turn = nullptr;
  std::vector<Peer*> waiting;
  std::vector<Peer*> peers;
  uint64_t requests = 0;
  uint64_t evicted = 0;
};

namespace {

using State = HttpServer::State;

constexpr size_t kReadArea = 4096;

uint64_t now_ms() { return uv_now(uv_default_loop()); }

void process_input(Peer* p);
void written(Peer* p);

// One client connection; the loop frees it once closed (see TcpConnection).
struct Peer : zelto_tools::TcpConnection {
  explicit Peer(std::shared_ptr<State> st) : TcpConnection(kReadArea), state(std::move(st)) {}

  std::shared_ptr<State> state;
  std::string ip;            // the client's address
  uint64_t accepted_ms = 0;
  std::string inbuf;
  uint64_t deadline_ms = 0;  // for a complete head
  bool answered = false;
  bool streaming = false;
  bool finish_when_written = false;  // the answer ends the connection
  bool waiting_turn = false;         // in state->waiting
  size_t requests = 0;               // answered on this connection

 protected:
  void on_read(const char* data, size_t n) override;
  void on_closing() override {
    for (auto* list : {&state->peers, &state->waiting})
      list->erase(std::remove(list->begin(), list->end(), this), list->end());
  }
  void on_write_done() override {
    if (writes_pending() == 0) written(this);
  }
};

void close_peer(Peer* p) { p->close(); }

constexpr uint64_t kLingerMs = 2000;

// After an answer: no more writes, but read what the client still sends until
// it closes (or the linger time ends), so that closing does not reset the
// connection before the client has read the answer.
void finish_peer(Peer* p) {
  if (p->closing()) return;
  p->deadline_ms = now_ms() + kLingerMs;
  p->shutdown();
}

// Everything handed to the connection so far is written.
void written(Peer* p) {
  if (p->finish_when_written) {
    p->finish_when_written = false;
    finish_peer(p);
  } else if (!p->streaming) {
    process_input(p);  // the next pipelined request, if any
  }
}

void write_peer(Peer* p, std::string data, bool finish) {
  if (p->closing()) return;
  if (finish) p->finish_when_written = true;
  if (!p->write(std::move(data))) return;  // closed
  // Written at once: a kept connection goes on in process_input's loop.
  if (finish && p->writes_pending() == 0) written(p);
}

std::string head_of(const HttpResponse& r, size_t length, bool keep_alive) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\n";
  h += "Content-Type: " + r.content_type + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\n";
  if (r.event_stream) {
    h += "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
  } else {
    h += "Cache-Control: no-store\r\nContent-Length: " + std::to_string(length) +
         (keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
    if (r.status == 405) h += "Allow: GET, HEAD\r\n";
    h += "\r\n";
  }
  return h;
}

// keep_alive: a plain answer leaves the connection waiting for the next head.
void answer(Peer* p, const HttpResponse& r, bool head_only, bool keep_alive = false) {
  p->answered = true;
  ++p->state->requests;
  ++p->requests;
  if (r.event_stream && !head_only) {
    p->streaming = true;
    write_peer(p, head_of(r, 0, false) + r.body, false);
    return;
  }
  HttpResponse plain = r;
  plain.event_stream = false;
  keep_alive = keep_alive && p->requests < p->state->limits.max_requests_per_connection;
  if (keep_alive) {
    // Waits for the next request as for a first one.
    p->answered = false;
    p->accepted_ms = now_ms();
    p->deadline_ms = p->accepted_ms + p->state->limits.head_timeout_ms;
  }
  write_peer(p, head_of(plain, plain.body.size(), keep_alive) + (head_only ? "" : plain.body),
             !keep_alive);
}

void answer_error(Peer* p, int status, const std::string& why) {
  HttpResponse r;
  r.status = status;
  r.body = std::to_string(status) + " " + http_reason(status) + ": " + why + "\n";
  answer(p, r, false);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether a Host header names the address we listen on: "IP" or "IP:PORT"
// ("[IP]" for IPv6), and "localhost" likewise when we listen on 127.0.0.1. A
// page of another site whose name was rebound to our address sends that
// name, not ours.
bool host_is_ours(const State& st, const std::string& host) {
  const std::string h = lower_ascii(host);
  const std::string port = std::to_string(st.port);
  std::vector<std::string> names = {zelto_tools::is_ipv6_text(st.ip) ? "[" + st.ip + "]" : st.ip};
  if (st.ip == "127.0.0.1") names.push_back("localhost");
  for (const std::string& n : names)
    if (h == n || h == n + ":" + port) return true;
  return false;
}

size_t count_peers(const State& st, const std::string& ip, bool streams) {
  size_t n = 0;
  for (const Peer* p : st.peers)
    // An answered page connection only lingers until the client closes.
    if (!p->closing() && p->streaming == streams && (streams || !p->answered) &&
        (ip.empty() || p->ip == ip))
      ++n;
  return n;
}

void on_head(Peer* p, const std::string& head) {
  HttpRequest req;
  std::string why;
  const int status = parse_request_head(head, kMaxTarget, &req, &why);
  if (status != 0) {
    answer_error(p, status, why);
    return;
  }
  std::shared_ptr<State> st = p->state;
  auto host = req.headers.find("host");
  if (host == req.headers.end() || !host_is_ours(*st, host->second)) {
    answer_error(p, 400,
                 "the Host header must name this server, " +
                     zelto_tools::endpoint_text(st->ip, st->port));
    return;
  }
  if (!st->owner || !st->handler) {
    answer_error(p, 503, "shutting down");
    return;
  }
  HttpResponse r = st->handler(req);
  if (r.event_stream && req.method != "HEAD" &&
      (count_peers(*st, "", true) >= st->limits.max_streams ||
       count_peers(*st, p->ip, true) >= st->limits.max_streams_per_address)) {
    answer_error(p, 503, "too many event streams");
    return;
  }
  answer(p, r, req.method == "HEAD", req.keep_alive && r.status < 400);
}

// The connection still without a complete head that has waited longest, from
// ip ("" for any), once it has had evict_after_ms; null when there is none.
Peer* slowest_head(const State& st, const std::string& ip, uint64_t now) {
  Peer* best = nullptr;
  for (Peer* p : st.peers) {
    if (p->closing() || p->answered || (!ip.empty() && p->ip != ip)) continue;
    if (now - p->accepted_ms < st.limits.evict_after_ms) continue;
    if (!best || p->accepted_ms < best->accepted_ms) best = p;
  }
  return best;
}

void Peer::on_read(const char* data, size_t n) {
  if (answered) return;  // a stream's further input is ignored
  inbuf.append(data, n);
  // Requests sent ahead of their answers wait in inbuf, a few heads' worth;
  // a client that sends far ahead without reading is cut off.
  if ((writes_pending() > 0 || waiting_turn) && inbuf.size() > 4 * state->limits.max_head) {
    close();
    return;
  }
  process_input(this);
}

void on_next_turn(uv_idle_t* h) {
  State* st = static_cast<State*>(h->data);
  std::vector<Peer*> due;
  due.swap(st->waiting);
  uv_idle_stop(h);
  for (Peer* p : due) p->waiting_turn = false;
  for (Peer* p : due) process_input(p);  // a closed one has left the list
}

// Answers the next complete head in inbuf, once the answer before it has been
// written; the one after that waits for the next loop turn, so that one
// connection's pipeline takes no more than its share of the loop.
void process_input(Peer* p) {
  if (p->answered || p->closing() || p->writes_pending() > 0 || p->waiting_turn) return;
  const size_t end = p->inbuf.find("\r\n\r\n");
  const size_t limit = p->state->limits.max_head;
  if (end == std::string::npos || end + 4 > limit) {
    if (p->inbuf.size() > limit || (end != std::string::npos && end + 4 > limit)) {
      p->inbuf.clear();
      answer_error(p, 431, "request head longer than " + std::to_string(limit) + " bytes");
    }
    return;
  }
  const std::string head = p->inbuf.substr(0, end + 4);
  p->inbuf.erase(0, end + 4);
  on_head(p, head);
  State& st = *p->state;
  if (p->answered || p->closing() || p->writes_pending() > 0 || p->inbuf.empty() || !st.next_turn)
    return;  // a queued answer goes on from on_write_done
  p->waiting_turn = true;
  st.waiting.push_back(p);
  uv_idle_start(st.next_turn, on_next_turn);
}

void on_connection(State* state, uv_stream_t* server) {
  std::shared_ptr<State> st = state->shared_from_this();
  auto* p = new Peer(st);
  if (!p->accept(server)) return;  // already freed
  sockaddr_storage addr{};
  int alen = sizeof(addr);
  uint16_t peer_port = 0;
  if (uv_tcp_getpeername(p->handle(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0)
    zelto_tools::sockaddr_ip(reinterpret_cast<const sockaddr*>(&addr), &p->ip, &peer_port);
  const uint64_t now = now_ms();
  p->accepted_ms = now;
  // Page connections, event streams apart. Over a bound a connection that
  // has dawdled over its head makes room; failing that the newcomer gets a
  // short answer, and beyond twice the bound not even that.
  const size_t from_ip = count_peers(*st, p->ip, false);
  const size_t all = count_peers(*st, "", false);
  const bool ip_full = from_ip >= st->limits.max_per_address;
  if (ip_full || all >= st->limits.max_connections) {
    if (Peer* slow = slowest_head(*st, ip_full ? p->ip : "", now)) {
      ++st->evicted;
      close_peer(slow);
    }
  }
  st->peers.push_back(p);
  if (count_peers(*st, p->ip, false) > st->limits.max_per_address ||
      count_peers(*st, "", false) > st->limits.max_connections) {
    if (st->peers.size() > 2 * (st->limits.max_connections + st->limits.max_streams))
      close_peer(p);
    else
      answer_error(p, 503, "too many connections");
    return;
  }
  p->deadline_ms = now + st->limits.head_timeout_ms;
  p->start_reading();
}

void sweep(uv_timer_t* t) {
  State* st = static_cast<State*>(t->data);
  const uint64_t now = now_ms();
  const auto peers = st->peers;  // closing edits the list
  for (Peer* p : peers) {
    if (p->closing()) continue;
    if (p->answered && !p->streaming && now >= p->deadline_ms) {
      close_peer(p);  // lingered long enough
    } else if (!p->answered && now >= p->deadline_ms && p->requests > 0 && p->inbuf.empty()) {
      close_peer(p);  // a kept connection left idle
    } else if (!p->answered && now >= p->deadline_ms) {
      answer_error(p, 408, "no complete request head within " +
                               std::to_string(st->limits.head_timeout_ms) + " ms");
    } else if (p->streaming && p->queued() > st->limits.max_stream_backlog) {
      close_peer(p);  // a reader that does not keep up
    }
  }
}

void close_all(State* st) {
  const auto peers = st->peers;
  for (Peer* p : peers) close_peer(p);
}
}  // namespace

HttpServer::HttpServer(Handler handler, HttpLimits limits) : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->handler = std::move(handler);
  state_->limits = limits;
}

HttpServer::~HttpServer() {
  stop();
  state_->owner = nullptr;
  state_->handler = nullptr;
}

int HttpServer::start(const std::string& ip, uint16_t port) {
  State* st = state_.get();
  // The listener is stopped before the state can go (stop(), ~HttpServer).
  const int ret = st->listener.start(ip, port, [st](uv_stream_t* s) { on_connection(st, s); });
  if (ret != 0) return ret;
  st->ip = ip;
  st->port = st->listener.port();

  auto* t = new uv_timer_t();
  uv_timer_init(uv_default_loop(), t);
  t->data = st;
  const uint64_t every = std::max<uint64_t>(10, std::min<uint64_t>(500,
                                                                   st->limits.head_timeout_ms / 4));
  uv_timer_start(t, sweep, every, every);
  uv_unref(reinterpret_cast<uv_handle_t*>(t));
  st->sweeper = t;
  st->next_turn = new uv_idle_t();
  uv_idle_init(uv_default_loop(), st->next_turn);
  st->next_turn->data = st;
  return 0;
}

void HttpServer::stop() {
  state_->listener.stop();
  if (state_->sweeper) {
    uv_close(reinterpret_cast<uv_handle_t*>(state_->sweeper),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    state_->sweeper = nullptr;
  }
  if (state_->next_turn) {
    uv_close(reinterpret_cast<uv_handle_t*>(state_->next_turn),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_idle_t*>(h); });
    state_->next_turn = nullptr;
  }
  close_all(state_.get());
}

const std::string& HttpServer::ip() const { return state_->ip; }
uint16_t HttpServer::port() const { return state_->port; }

size_t HttpServer::broadcast(const std::string& bytes) {
  size_t n = 0;
  const auto peers = state_->peers;
  for (Peer* p : peers) {
    if (!p->streaming || p->closing()) continue;
    write_peer(p, bytes, false);
    ++n;
  }
  return n;
}

size_t HttpServer::open_connections() const { return state_->peers.size(); }

size_t HttpServer::open_streams() const {
  return static_cast<size_t>(std::count_if(state_->peers.begin(), state_->peers.end(),
                                           [](const Peer* p) { return p->streaming; }));
}

uint64_t HttpServer::requests() const { return state_->requests; }
uint64_t HttpServer::evicted() const { return state_->evicted; }

}  // namespace zelto_monitor
