#include "accountserver/account_server.h"

#include <uv.h>

#include <csignal>
#include <set>

namespace zelto_accountserver {

namespace {
struct Conn;
struct Listener;
}  // namespace

struct AccountServer::State {
  std::string ip;
  uint16_t port = 0;
  Fault fault = Fault::kNone;
  std::string canned;
  UidRegistry registry;
  size_t connections = 0;
  std::vector<HttpRequest> requests;
  size_t request_count = 0;
  std::function<void(const HttpRequest&)> observer;
  Listener* listener = nullptr;
  std::set<Conn*> conns;
};

namespace {

using State = AccountServer::State;

constexpr size_t kMaxRecorded = 1024;

struct Listener {
  uv_tcp_t tcp;
  std::shared_ptr<State> state;
};

struct Conn {
  uv_tcp_t tcp;
  std::shared_ptr<State> state;
  HttpRequestReader reader;
  bool closing = false;
  bool close_after_write = false;
  size_t writes_pending = 0;
  char area[4096];
};

struct WriteReq {
  uv_write_t req;
  std::string data;
  Conn* conn;
};

void close_conn(Conn* c) {
  if (c->closing) return;
  c->closing = true;
  c->state->conns.erase(c);
  uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp),
           [](uv_handle_t* h) { delete reinterpret_cast<Conn*>(h); });
}

void write_conn(Conn* c, std::string data) {
  if (c->closing) return;
  auto* w = new WriteReq();
  w->data = std::move(data);
  w->conn = c;
  uv_buf_t buf = uv_buf_init(&w->data[0], static_cast<unsigned>(w->data.size()));
  ++c->writes_pending;
  int ret = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&c->tcp), &buf, 1,
                     [](uv_write_t* req, int status) {
                       auto* w = reinterpret_cast<WriteReq*>(req);
                       Conn* c = w->conn;
                       delete w;
                       // The handle outlives its write requests, so c is valid here.
                       --c->writes_pending;
                       if (status != 0 || (c->close_after_write && c->writes_pending == 0))
                         close_conn(c);
                     });
  if (ret != 0) {
    --c->writes_pending;
    delete w;
    close_conn(c);
  }
}

void handle_request(Conn* c, HttpRequest req) {
  State& st = *c->state;
  ++st.request_count;
  if (st.observer) st.observer(req);
  const Fault fault = st.fault;
  // A long-running service keeps only the latest requests.
  if (st.requests.size() >= kMaxRecorded) st.requests.erase(st.requests.begin());
  st.requests.push_back(req);
  if (fault == Fault::kNeverAnswer) return;
  if (!st.canned.empty()) {
    write_conn(c, st.canned);
  } else if (fault == Fault::kAnswer500) {
    write_conn(c, internal_error_response());
  } else {
    write_conn(c, answer_request(req, &st.registry));
  }
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  auto* c = reinterpret_cast<Conn*>(stream);
  if (nread < 0) {
    close_conn(c);
    return;
  }
  if (nread == 0 || c->closing) return;
  c->reader.feed(c->area, static_cast<size_t>(nread));
  for (;;) {
    HttpRequest req;
    auto status = c->reader.next(&req);
    if (status == HttpRequestReader::Status::kNeedMore) return;
    if (status == HttpRequestReader::Status::kError) {
      uv_read_stop(stream);
      c->close_after_write = true;
      write_conn(c, http_response(400, "Bad Request", "{\"error\":\"bad request\"}", false));
      return;
    }
    handle_request(c, std::move(req));
    if (c->closing) return;
  }
}

void on_connection(uv_stream_t* server, int status) {
  auto* l = reinterpret_cast<Listener*>(server);
  if (status != 0) return;
  auto* c = new Conn();
  c->state = l->state;
  uv_tcp_init(uv_default_loop(), &c->tcp);
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
    c->closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp),
             [](uv_handle_t* h) { delete reinterpret_cast<Conn*>(h); });
    return;
  }
  State& st = *c->state;
  ++st.connections;
  st.conns.insert(c);
  if (st.fault == Fault::kCloseAtOnce) {
    close_conn(c);
    return;
  }
  uv_read_start(
      reinterpret_cast<uv_stream_t*>(&c->tcp),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto* c = reinterpret_cast<Conn*>(h);
        *buf = uv_buf_init(c->area, sizeof(c->area));
      },
      on_read);
}

}  // namespace

AccountServer::AccountServer() : state_(std::make_shared<State>()) {}

AccountServer::~AccountServer() { stop(); }

int AccountServer::start(const std::string& ip, uint16_t port) {
  if (state_->listener) return UV_EALREADY;
  // A write to a client that has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_in addr;
  int ret = uv_ip4_addr(ip.c_str(), port, &addr);
  if (ret != 0) return ret;
  auto* l = new Listener();
  l->state = state_;
  uv_tcp_init(uv_default_loop(), &l->tcp);
  auto close_listener = [l] {
    uv_close(reinterpret_cast<uv_handle_t*>(&l->tcp),
             [](uv_handle_t* h) { delete reinterpret_cast<Listener*>(h); });
  };
  ret = uv_tcp_bind(&l->tcp, reinterpret_cast<const sockaddr*>(&addr), 0);
  if (ret == 0) ret = uv_listen(reinterpret_cast<uv_stream_t*>(&l->tcp), 128, on_connection);
  if (ret != 0) {
    close_listener();
    return ret;
  }
  sockaddr_storage bound;
  int len = sizeof(bound);
  uv_tcp_getsockname(&l->tcp, reinterpret_cast<sockaddr*>(&bound), &len);
  state_->ip = ip;
  state_->port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  state_->listener = l;
  return 0;
}

void AccountServer::stop() {
  State& st = *state_;
  if (st.listener) {
    Listener* l = st.listener;
    st.listener = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&l->tcp),
             [](uv_handle_t* h) { delete reinterpret_cast<Listener*>(h); });
  }
  while (!st.conns.empty()) close_conn(*st.conns.begin());
}

const std::string& AccountServer::ip() const { return state_->ip; }
uint16_t AccountServer::port() const { return state_->port; }
void AccountServer::set_fault(Fault fault) { state_->fault = fault; }
void AccountServer::set_canned_answer(std::string raw) { state_->canned = std::move(raw); }
UidRegistry& AccountServer::registry() { return state_->registry; }
size_t AccountServer::connection_count() const { return state_->connections; }
size_t AccountServer::open_connections() const { return state_->conns.size(); }
size_t AccountServer::request_count() const { return state_->request_count; }
std::vector<HttpRequest> AccountServer::requests() const { return state_->requests; }
void AccountServer::clear_requests() { state_->requests.clear(); }
void AccountServer::set_request_observer(std::function<void(const HttpRequest&)> observer) {
  state_->observer = std::move(observer);
}

}  // namespace zelto_accountserver
