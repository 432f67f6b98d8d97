// The development account service's sockets: connections, requests, answers, records.
#include "accountserver/account_server.h"

#include <deque>
#include <set>

#include "common/tcp_server.h"
#include "common/ip_endpoint.h"

namespace zelto_accountserver {

namespace {
struct Conn;
}  // namespace

struct AccountServer::State {
  std::string ip;
  uint16_t port = 0;
  Fault fault = Fault::kNone;
  std::string canned;
  UidRegistry registry;
  size_t connections = 0;
  std::deque<HttpRequest> requests;  // oldest first; the oldest leave at the front
  size_t recorded_bytes = 0;  // head and body bytes held by requests
  size_t request_count = 0;
  std::function<void(const HttpRequest&)> observer;
  zelto_tools::TcpListener listener;
  zelto_tools::TcpListener tls_listener;
  zelto_tools::CodecFactory tls_codecs;
  std::string tls_ip;
  uint16_t tls_port = 0;
  std::set<Conn*> conns;
  AccountLimits limits;
  std::function<void(const std::string&)> notice;
  size_t refused = 0;
};

namespace {

using State = AccountServer::State;

constexpr size_t kMaxRecorded = 1024;
// Requests with huge names must not keep their bytes for good.
constexpr size_t kMaxRecordedBytes = 4u << 20;

struct Conn final : zelto_tools::TcpConnection {
  explicit Conn(std::shared_ptr<State> s) : TcpConnection(4096), state(std::move(s)) {}
  std::shared_ptr<State> state;
  HttpRequestReader reader;

  void on_read(const char* data, size_t n) override;
  void on_closing() override {
    state->conns.erase(this);
    if (overflowed() && state->notice)
      state->notice("closed   account connection: more than " + std::to_string(max_queued()) +
                    " bytes of answers were waiting for it");
  }
};

std::string peer_text(uv_tcp_t* tcp) {
  sockaddr_storage addr{};
  int alen = sizeof(addr);
  std::string ip;
  uint16_t port = 0;
  if (uv_tcp_getpeername(tcp, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
      !zelto_tools::sockaddr_ip(reinterpret_cast<const sockaddr*>(&addr), &ip, &port))
    return "?";
  return zelto_tools::endpoint_text(ip, port);
}

// The answer goes out first: the observer (a line of the development
// server's output) and the record are for later readers, and a client's
// login waits on nothing but the answer.
void handle_request(Conn* c, HttpRequest req) {
  State& st = *c->state;
  ++st.request_count;
  const Fault fault = st.fault;
  if (fault != Fault::kNeverAnswer) {
    if (!st.canned.empty())
      c->write(st.canned);
    else if (fault == Fault::kAnswer500)
      c->write(internal_error_response());
    else
      c->write(answer_request(req, &st.registry));
  }
  if (st.observer) st.observer(req);
  // A long-running service keeps only the latest requests, bounded in bytes.
  const size_t bytes = req.head.size() + req.body.size();
  while (!st.requests.empty() &&
         (st.requests.size() >= kMaxRecorded || st.recorded_bytes + bytes > kMaxRecordedBytes)) {
    st.recorded_bytes -= st.requests.front().head.size() + st.requests.front().body.size();
    st.requests.pop_front();
  }
  st.recorded_bytes += bytes;
  st.requests.push_back(std::move(req));
}

void Conn::on_read(const char* data, size_t n) {
  reader.feed(data, n);
  // One read can carry part of a request or several at once, so the reader is drained until it
  // asks for more bytes.
  for (;;) {
    HttpRequest req;
    auto status = reader.next(&req);
    if (status == HttpRequestReader::Status::kNeedMore) return;
    if (status == HttpRequestReader::Status::kError) {
      stop_reading();
      close_after_writes();
      write(http_response(400, "Bad Request", "{\"error\":\"bad request\"}", false));
      return;
    }
    handle_request(this, std::move(req));
    // Once the connection is closing, requests still waiting in the reader are dropped.
    if (closing()) return;
  }
}

void on_connection(const std::shared_ptr<State>& state, uv_stream_t* server, bool tls) {
  auto* c = new Conn(state);
  if (!c->accept(server)) return;
  State& st = *state;
  ++st.connections;
  if (st.conns.size() >= st.limits.max_connections) {
    ++st.refused;
    const std::string from = peer_text(c->handle());
    c->close();
    if (st.notice)
      st.notice("refused  account connection from " + from + ": " +
                std::to_string(st.conns.size()) + " connections are open, the most allowed");
    return;
  }
  c->set_max_queued(st.limits.max_queued);
  st.conns.insert(c);
  if (st.fault == Fault::kCloseAtOnce) {
    c->close();
    return;
  }
  if (tls && st.tls_codecs) c->set_codec(st.tls_codecs());
  c->start_reading();
}

}  // namespace

AccountServer::AccountServer() : state_(std::make_shared<State>()) {}

AccountServer::~AccountServer() { stop(); }

int AccountServer::start(const std::string& ip, uint16_t port) {
  std::weak_ptr<State> weak = state_;
  int ret = state_->listener.start(ip, port, [weak](uv_stream_t* server) {
    if (auto state = weak.lock()) on_connection(state, server, false);
  });
  if (ret != 0) return ret;
  state_->ip = ip;
  state_->port = state_->listener.port();
  return 0;
}

int AccountServer::start_tls(const std::string& ip, uint16_t port,
                             zelto_tools::CodecFactory codecs) {
  std::weak_ptr<State> weak = state_;
  state_->tls_codecs = std::move(codecs);
  int ret = state_->tls_listener.start(ip, port, [weak](uv_stream_t* server) {
    if (auto state = weak.lock()) on_connection(state, server, true);
  });
  if (ret != 0) return ret;
  state_->tls_ip = ip;
  state_->tls_port = state_->tls_listener.port();
  return 0;
}

void AccountServer::stop() {
  State& st = *state_;
  st.listener.stop();
  st.tls_listener.stop();
  while (!st.conns.empty()) (*st.conns.begin())->close();
}

const std::string& AccountServer::ip() const { return state_->ip; }
uint16_t AccountServer::port() const { return state_->port; }
const std::string& AccountServer::tls_ip() const { return state_->tls_ip; }
uint16_t AccountServer::tls_port() const {
  return state_->tls_listener.listening() ? state_->tls_port : 0;
}
void AccountServer::set_fault(Fault fault) { state_->fault = fault; }
void AccountServer::set_canned_answer(std::string raw) { state_->canned = std::move(raw); }
UidRegistry& AccountServer::registry() { return state_->registry; }
void AccountServer::set_limits(const AccountLimits& limits) { state_->limits = limits; }
const AccountLimits& AccountServer::limits() const { return state_->limits; }
void AccountServer::set_notice_observer(std::function<void(const std::string&)> observer) {
  state_->notice = std::move(observer);
}
size_t AccountServer::refused_connections() const { return state_->refused; }
size_t AccountServer::connection_count() const { return state_->connections; }
size_t AccountServer::open_connections() const { return state_->conns.size(); }
size_t AccountServer::request_count() const { return state_->request_count; }
std::vector<HttpRequest> AccountServer::requests() const {
  return std::vector<HttpRequest>(state_->requests.begin(), state_->requests.end());
}
void AccountServer::clear_requests() {
  state_->requests.clear();
  state_->recorded_bytes = 0;
}
void AccountServer::set_request_observer(std::function<void(const HttpRequest&)> observer) {
  state_->observer = std::move(observer);
}

}  // namespace zelto_accountserver
