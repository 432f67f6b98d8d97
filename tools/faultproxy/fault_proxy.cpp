// The fault proxy's connection pairs: bytes pumped both ways through cuts, stalls,
// delays, single-byte splits and rate limits, with reading paused while buffers fill.
#include "faultproxy/fault_proxy.h"

#include <uv.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "common/ip_endpoint.h"
#include "common/tcp_server.h"

namespace zelto_faultproxy {

namespace {
// Reading pauses while this much waits to be written or delayed, so a slow
// or stalled side cannot make the proxy buffer without bound.
constexpr size_t kMaxBuffered = 1 << 20;
constexpr size_t kReadSize = 64 * 1024;

struct Pair;
}  // namespace

struct FaultProxy::State : std::enable_shared_from_this<FaultProxy::State> {
  uv_loop_t* loop = uv_default_loop();
  zelto_tools::TcpListener listener;
  uv_timer_t* stall_timer = nullptr;
  std::string ip;
  uint16_t port = 0;
  sockaddr_storage upstream{};  // either family
  bool stopped = false;

  bool stalled = false;
  uint32_t delay_ms = 0;
  bool split = false;
  bool refuse = false;
  uint64_t rate[2] = {0, 0};      // bytes per second, 0: unlimited
  double rate_free_ms[2] = {0, 0};  // loop time from which the next bytes may go
  // Counted over all connections together: the one whose read reaches the count is cut.
  bool cut_armed[2] = {false, false};
  uint64_t cut_remaining[2] = {0, 0};

  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Pair>> pairs;
  Counters counters;

  void update_all();
  void pump_all();
  void resume();
};

namespace {

using State = FaultProxy::State;

// The bytes of one read; due is loop time in ms. A chunk may be empty and still carry cut_after,
// which keeps the cut in order behind earlier data.
struct Chunk {
  uint64_t due = 0;
  std::string bytes;
  bool cut_after = false;
};

struct Pair;

// One side of a pair: the accepted client (0) or the upstream connection (1),
// each the source of the direction of the same number. The loop frees it once
// closed; the last of a pair's four handles to go frees the pair.
struct Side final : zelto_tools::TcpConnection {
  Side(Pair* p, int d) : TcpConnection(kReadSize), pair(p), dir(d) {}
  Pair* pair;
  int dir;

 protected:
  ~Side() override;
  void on_read(const char* data, size_t n) override;
  void on_closing() override;
  void on_write_done() override;
  void on_connected(int status) override;
};

// One client connection and its upstream connection. Owned by the state's
// table until its four handles are closed.
struct Pair {
  uint64_t id = 0;
  std::shared_ptr<State> st;
  Side* side[2] = {nullptr, nullptr};  // null once freed
  uv_timer_t timer[2]{};
  int open_handles = 0;
  bool up_connected = false;
  bool closing = false;
  bool cut_pending = false;  // close once the writes in flight are done
  bool reading[2] = {false, false};
  std::deque<Chunk> queue[2];
  size_t queued[2] = {0, 0};

  Side* source(int d) { return side[d]; }
  Side* dest(int d) { return side[1 - d]; }
  size_t writes_in_flight() const {
    size_t n = 0;
    for (const Side* s : side)
      if (s) n += s->writes_pending();
    return n;
  }
};

void close_pair(Pair* p);
void update_reading(Pair* p);
void pump(Pair* p, int d);
void on_bytes(Pair* p, int d, const char* data, size_t n);

void handle_gone(Pair* p) {
  if (--p->open_handles > 0) return;
  std::shared_ptr<State> st = p->st;
  st->pairs.erase(p->id);  // frees the pair
}

void on_timer_gone(uv_handle_t* h) { handle_gone(static_cast<Pair*>(h->data)); }

Side::~Side() {
  pair->side[dir] = nullptr;
  handle_gone(pair);
}

void Side::on_read(const char* data, size_t n) {
  if (!pair->closing) on_bytes(pair, dir, data, n);
}

// End of stream or an error on either side: the other side goes too.
void Side::on_closing() { close_pair(pair); }

void Side::on_write_done() {
  Pair* p = pair;
  if (p->closing) return;
  if (p->cut_pending && p->writes_in_flight() == 0) {
    close_pair(p);
    return;
  }
  update_reading(p);
}

void Side::on_connected(int status) {
  if (status != 0 || pair->closing) return;  // a failure closes, and with it the pair
  pair->up_connected = true;
  update_reading(pair);
}

void close_pair(Pair* p) {
  if (p->closing) return;
  p->closing = true;
  for (Side* s : p->side)
    if (s) s->close();
  for (uv_timer_t& t : p->timer) uv_close(reinterpret_cast<uv_handle_t*>(&t), on_timer_gone);
}

void write_bytes(Pair* p, int d, std::string bytes) {
  if (!p->dest(d)->write(std::move(bytes))) close_pair(p);
}

void forward(Pair* p, int d, Chunk c) {
  State& st = *p->st;
  (d == 0 ? st.counters.to_server : st.counters.to_client) += c.bytes.size();
  if (st.split) {
    for (char ch : c.bytes) {
      if (p->closing) return;
      write_bytes(p, d, std::string(1, ch));
    }
  } else if (!c.bytes.empty()) {
    write_bytes(p, d, std::move(c.bytes));
  }
  if (c.cut_after && !p->closing) {
    ++st.counters.cuts;
    p->cut_pending = true;
    if (p->writes_in_flight() == 0) close_pair(p);
  }
}

void on_timer(uv_timer_t* t) {
  auto* p = static_cast<Pair*>(t->data);
  pump(p, t == &p->timer[0] ? 0 : 1);
}

// Bytes a rate-limited direction forwards at a time: a 50th of a second's worth.
size_t rate_quantum(uint64_t rate) {
  return static_cast<size_t>(std::max<uint64_t>(1, rate / 50));
}

void pump(Pair* p, int d) {
  if (p->closing) return;
  State& st = *p->st;
  const uint64_t now = uv_now(st.loop);
  while (!p->queue[d].empty() && !st.stalled && !p->closing) {
    if (p->queue[d].front().due > now) {
      uv_timer_start(&p->timer[d], on_timer, p->queue[d].front().due - now, 0);
      break;
    }
    Chunk c;
    if (st.rate[d] > 0) {
      if (st.rate_free_ms[d] > static_cast<double>(now)) {
        const double wait = st.rate_free_ms[d] - static_cast<double>(now);
        uv_timer_start(&p->timer[d], on_timer, static_cast<uint64_t>(wait) + 1, 0);
        break;
      }
      Chunk& front = p->queue[d].front();
      const size_t quantum = rate_quantum(st.rate[d]);
      if (front.bytes.size() > quantum) {
        c.bytes = front.bytes.substr(0, quantum);  // the cut, if armed, stays with the rest
        c.due = front.due;
        front.bytes.erase(0, quantum);
      } else {
        c = std::move(front);
        p->queue[d].pop_front();
      }
      st.rate_free_ms[d] = std::max(st.rate_free_ms[d], static_cast<double>(now)) +
                           static_cast<double>(c.bytes.size()) * 1000.0 /
                               static_cast<double>(st.rate[d]);
    } else {
      c = std::move(p->queue[d].front());
      p->queue[d].pop_front();
    }
    p->queued[d] -= c.bytes.size();
    forward(p, d, std::move(c));
  }
  update_reading(p);
}

void on_bytes(Pair* p, int d, const char* data, size_t n) {
  std::string bytes(data, n);
  State& st = *p->st;
  Chunk c;
  c.due = uv_now(st.loop) + st.delay_ms;
  if (st.cut_armed[d]) {
    if (bytes.size() >= st.cut_remaining[d]) {
      bytes.resize(st.cut_remaining[d]);
      st.cut_armed[d] = false;
      c.cut_after = true;
    } else {
      st.cut_remaining[d] -= bytes.size();
    }
  }
  p->queued[d] += bytes.size();
  c.bytes = std::move(bytes);
  const bool cut = c.cut_after;
  p->queue[d].push_back(std::move(c));
  if (cut) {  // nothing more is read on a connection about to be cut
    for (int i = 0; i < 2; ++i)
      if (p->reading[i]) p->source(i)->stop_reading();
    p->reading[0] = p->reading[1] = false;
    p->cut_pending = true;
  }
  pump(p, d);
}

bool wants_read(Pair* p, int d) {
  if (p->closing || p->cut_pending || !p->up_connected || p->st->stalled) return false;
  const uint64_t rate = p->st->rate[d];
  const size_t max_buffered =
      rate > 0 ? std::min<size_t>(kMaxBuffered, std::max<uint64_t>(rate / 10, kReadSize))
               : kMaxBuffered;
  if (p->queued[d] >= max_buffered) return false;
  return p->dest(d)->queued() < max_buffered;
}

void update_reading(Pair* p) {
  for (int d = 0; d < 2; ++d) {
    const bool want = wants_read(p, d);
    if (want == p->reading[d]) continue;
    if (want)
      p->source(d)->start_reading();
    else
      p->source(d)->stop_reading();
    p->reading[d] = want;
  }
}

void on_refused_closed(uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); }

void on_connection(State* st, uv_stream_t* server) {
  if (st->stopped) return;
  ++st->counters.accepted;
  if (st->refuse) {
    auto* t = new uv_tcp_t;
    uv_tcp_init(st->loop, t);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(t)) == 0) {
      ++st->counters.refused;
      uv_tcp_close_reset(t, on_refused_closed);
    } else {
      uv_close(reinterpret_cast<uv_handle_t*>(t), on_refused_closed);
    }
    return;
  }
  auto pair = std::make_shared<Pair>();
  Pair* p = pair.get();
  p->id = st->next_id++;
  p->st = st->shared_from_this();  // the pair keeps the state alive
  uv_timer_init(st->loop, &p->timer[0]);
  uv_timer_init(st->loop, &p->timer[1]);
  p->timer[0].data = p->timer[1].data = p;
  p->open_handles = 2;
  st->pairs.emplace(p->id, pair);
  ++p->open_handles;
  p->side[0] = new Side(p, 0);
  if (!p->side[0]->accept(server)) {  // already on its way out
    close_pair(p);
    return;
  }
  ++p->open_handles;
  p->side[1] = new Side(p, 1);
  if (!p->side[1]->connect(st->loop, reinterpret_cast<const sockaddr*>(&st->upstream)))
    close_pair(p);
}

void on_timer_closed(uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); }

}  // namespace

// Pairs may close during this walk and the next one, since erasing happens later in a close
// callback.
void State::update_all() {
  for (auto& kv : pairs) update_reading(kv.second.get());
}

void State::pump_all() {
  for (auto& kv : pairs) {
    pump(kv.second.get(), 0);
    pump(kv.second.get(), 1);
  }
}

FaultProxy::FaultProxy() : state_(std::make_shared<State>()) {}

FaultProxy::~FaultProxy() { stop(); }

int FaultProxy::start(const std::string& ip, uint16_t port, const std::string& upstream_ip,
                      uint16_t upstream_port) {
  State& st = *state_;
  if (st.listener.listening() || st.stopped) return UV_EALREADY;
  sockaddr_storage addr{};
  int ret = zelto_tools::make_sockaddr(ip, port, &addr);
  if (ret == 0) ret = zelto_tools::make_sockaddr(upstream_ip, upstream_port, &st.upstream);
  if (ret != 0) return ret;
  st.ip = ip;
  // IPv6 only, as the development servers listen: "::" does not take IPv4 too.
  // The listener is stopped before the state can go (stop(), ~FaultProxy).
  State* state = &st;
  ret = st.listener.start(ip, port, [state](uv_stream_t* server) { on_connection(state, server); });
  if (ret != 0) {
    st.stopped = true;
    return ret;
  }
  st.port = st.listener.port();
  st.stall_timer = new uv_timer_t;
  uv_timer_init(st.loop, st.stall_timer);
  st.stall_timer->data = &st;
  return 0;
}

void FaultProxy::stop() {
  State& st = *state_;
  st.stopped = true;
  st.listener.stop();
  if (st.stall_timer) {
    uv_close(reinterpret_cast<uv_handle_t*>(st.stall_timer), on_timer_closed);
    st.stall_timer = nullptr;
  }
  std::vector<Pair*> open;
  for (auto& kv : st.pairs) open.push_back(kv.second.get());
  for (Pair* p : open) close_pair(p);
}

const std::string& FaultProxy::ip() const { return state_->ip; }
uint16_t FaultProxy::port() const { return state_->port; }

// Does not wait for queued data or unfinished writes. Pairs already closing are not counted again.
void FaultProxy::cut() {
  std::vector<Pair*> open;
  for (auto& kv : state_->pairs) open.push_back(kv.second.get());
  for (Pair* p : open) {
    if (!p->closing) ++state_->counters.cuts;
    close_pair(p);
  }
}

void FaultProxy::cut_at(Direction dir, uint64_t bytes) {
  const int d = dir == Direction::kToServer ? 0 : 1;
  state_->cut_armed[d] = true;
  state_->cut_remaining[d] = bytes;
}

// A new call replaces the running timer: stall(0) after stall(5000) lasts until resume().
void FaultProxy::stall(uint32_t ms) {
  State& st = *state_;
  st.stalled = true;
  st.update_all();
  if (!st.stall_timer) return;
  uv_timer_stop(st.stall_timer);
  if (ms > 0)
    uv_timer_start(st.stall_timer, [](uv_timer_t* t) { static_cast<State*>(t->data)->resume(); },
                   ms, 0);
}

void State::resume() {
  if (stall_timer) uv_timer_stop(stall_timer);
  // Cleared before pumping, since pump forwards nothing while it is set.
  stalled = false;
  pump_all();
}

void FaultProxy::resume() { state_->resume(); }

bool FaultProxy::stalled() const { return state_->stalled; }
// Applies to chunks read from now on; queued ones keep their due time.
void FaultProxy::set_delay(uint32_t ms) { state_->delay_ms = ms; }
// Looked at when a chunk is forwarded, so it also affects chunks already queued.
void FaultProxy::set_split(bool on) { state_->split = on; }
void FaultProxy::set_refuse(bool on) { state_->refuse = on; }

void FaultProxy::set_rate(Direction dir, uint64_t bytes_per_s) {
  State& st = *state_;
  const int d = dir == Direction::kToServer ? 0 : 1;
  st.rate[d] = bytes_per_s;
  st.rate_free_ms[d] = static_cast<double>(uv_now(st.loop));
  // Chunks waiting on the old pace go on the new one (or at once).
  for (auto& kv : st.pairs) {
    uv_timer_stop(&kv.second->timer[d]);
    pump(kv.second.get(), d);
  }
}

uint64_t FaultProxy::rate(Direction dir) const {
  return state_->rate[dir == Direction::kToServer ? 0 : 1];
}

size_t FaultProxy::open_connections() const {
  // Closing pairs remain in the table until their handles are done, so they are skipped.
  size_t n = 0;
  for (auto& kv : state_->pairs)
    if (!kv.second->closing) ++n;
  return n;
}

const Counters& FaultProxy::counters() const { return state_->counters; }

}  // namespace zelto_faultproxy
