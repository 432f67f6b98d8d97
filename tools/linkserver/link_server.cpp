// The development link server's connections: frame dispatch by uri, login indexes,
// batched writes per read, and the sweep of slow consumers and logins that never come.
#include "linkserver/link_server.h"

#include <uv.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>

#include "common/tcp_server.h"
#include "common/ip_endpoint.h"
#include "linkserver/frame_cutter.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"

namespace zelto_linkserver {

namespace sdk = zeltosessionsdk;

namespace {
struct Peer;

// A frame longer than this is taken for a broken stream (the client's own
// reassembly buffer is 1 MiB).
constexpr uint32_t kMaxFrame = 1u << 20;
// Reads of this size take several big frames per call.
constexpr size_t kReadArea = 256u << 10;
// The most room a batch buffer starts with (see write_peer).
constexpr size_t kBatchRoom = 64u << 10;
// Batch buffers kept for later batches, and the largest one kept.
constexpr size_t kMaxSpareBuffers = 8;
constexpr size_t kMaxSpareCapacity = 1u << 20;
// Freed memory goes back to the system once this much of it may be lying idle
// (partly received frames let go of, many connections closed).
constexpr size_t kTrimAfterBytes = 16u << 20;
constexpr size_t kTrimAfterCloses = 256;
constexpr size_t kMaxRecorded = 4096;
// Big frames from a hostile client must not grow the record without bound.
constexpr size_t kMaxRecordedBytes = 64u << 20;

uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

struct LinkServer::State {
  LinkServer* owner = nullptr;  // null once the server object is gone
  std::string ip;
  uint16_t port = 0;
  zelto_tools::TcpListener listener;
  zelto_tools::TcpListener tls_listener;
  zelto_tools::CodecFactory tls_codecs;
  std::string tls_ip;
  uint16_t tls_port = 0;
  std::map<ConnId, Peer*> peers;
  LinkLimits limits;
  // Logged-in connections by uid and by account (ascending id: newest last).
  std::unordered_map<uint32_t, std::set<ConnId>> by_uid;
  std::unordered_map<std::string, std::set<ConnId>> by_account;
  LoginCheck login_check;
  NoticeObserver notice;
  size_t slow_consumers = 0;
  size_t senders_held_back = 0;  // times a sender stopped being read for a full receiver
  size_t refused = 0;
  size_t partial_total = 0;
  // Since the last malloc_trim: the most partial bytes held, and closes.
  size_t partial_peak = 0;
  size_t closes = 0;
  uv_timer_t* sweeper = nullptr;
  uv_timer_t* hold_timer = nullptr;  // ends holds that last too long
  ConnId next_id = 1;
  ConnId latest = 0;
  size_t accepted = 0;
  std::map<uint32_t, Handler> handlers;
  std::vector<ConnObserver> close_observers;
  std::vector<ConnObserver> login_observers;
  std::function<void(const Connection&, const Frame&)> frame_observer;
  LoginMode mode = LoginMode::kAccept;
  uint16_t refuse_res = 202;
  bool answer_pings = true;
  bool kick_on_relogin = true;
  uint32_t close_on_login = 0;
  bool record = true;
  std::deque<Received> recorded;
  size_t recorded_bytes = 0;  // frame bytes held by recorded
  std::map<uint32_t, size_t> counts;
  // While a read is being handled, frames for a connection gather in its
  // out buffer and go out in one write when the read is done.
  int batch_depth = 0;
  size_t read_size = 0;  // bytes of the read being handled
  std::vector<std::string> spare_buffers;  // empty, with capacity
  std::vector<ConnId> dirty;
  ConnId reading = 0;  // the connection whose read is being handled
};

namespace {

using State = LinkServer::State;

struct Peer final : zelto_tools::TcpConnection {
  explicit Peer(std::shared_ptr<State> s) : TcpConnection(kReadArea), state(std::move(s)) {}
  std::shared_ptr<State> state;
  Connection info;
  FrameCutter cutter{sdk::kFrameHeaderSize, kMaxFrame};
  std::string outbuf;  // frames of the current batch, not yet written
  std::vector<ConnId> held_back;  // connections not read until our queue drains
  uint64_t holding_since_ms = 0;  // when held_back last became non-empty
  size_t holding_us = 0;          // how many queues hold this one back
  size_t partial_counted = 0;     // our share of State::partial_total
  // What this connection took in the last full stall period and since the
  // current one began: whether it reads fast enough to be waited for.
  uint64_t period_start_ms = 0;
  uint64_t period_start_drained = 0;
  uint64_t last_period_drained = 0;
  bool ever_logged_in = false;
  bool registered = false;  // in State::peers (not a connection refused at once)
  // The index entries this connection has (see index_login).
  bool indexed = false;
  uint32_t indexed_uid = 0;
  std::string indexed_account;

  void on_read(const char* data, size_t n) override;
  void on_closing() override;
  void on_write_done() override;
};

uint64_t loop_ms() { return uv_now(uv_default_loop()); }

void notice(State& st, const std::string& text) {
  if (st.notice) st.notice(text);
}

void unindex(State& st, Peer* p) {
  if (!p->indexed) return;
  p->indexed = false;
  auto u = st.by_uid.find(p->indexed_uid);
  if (u != st.by_uid.end()) {
    u->second.erase(p->info.id);
    if (u->second.empty()) st.by_uid.erase(u);
  }
  auto a = st.by_account.find(p->indexed_account);
  if (a != st.by_account.end()) {
    a->second.erase(p->info.id);
    if (a->second.empty()) st.by_account.erase(a);
  }
  p->indexed_account.clear();
}

void index_login(State& st, Peer* p) {
  unindex(st, p);
  p->indexed = true;
  p->indexed_uid = p->info.uid;
  p->indexed_account = p->info.account;
  st.by_uid[p->indexed_uid].insert(p->info.id);
  st.by_account[p->indexed_account].insert(p->info.id);
}

// Rolls p's drain period forward once a stall period has passed.
void roll_period(const LinkLimits& lim, Peer* p, uint64_t now) {
  if (now - p->period_start_ms < std::max<uint32_t>(lim.stall_ms, 1)) return;
  p->last_period_drained = p->drained() - p->period_start_drained;
  p->period_start_drained = p->drained();
  p->period_start_ms = now;
}

// Whether p is worth waiting for: it took at least the high mark in the last
// stall period or in the current one (a receiver that has stopped takes at
// most what the socket buffers still grow by).
bool reads_fast(const LinkLimits& lim, Peer* p, uint64_t now) {
  roll_period(lim, p, now);
  if (now - p->last_drain_ms() > 2ull * lim.max_hold_ms) return false;  // not reading right now
  return p->last_period_drained >= lim.queue_high ||
         p->drained() - p->period_start_drained >= lim.queue_high;
}

// Closes p as a slow consumer: its session repairs itself by reconnecting,
// and nobody else waits for it any longer.
void close_slow(State& st, Peer* p, const std::string& why) {
  if (p->closing()) return;
  ++st.slow_consumers;
  p->info.close_reason = "slow consumer: " + why;
  p->close();
}

void arm_hold_timer(const std::shared_ptr<State>& state, uint64_t in_ms);

// Ends the holds older than max_hold_ms: a receiver that could not take its
// queue down in that time is a slow consumer after all.
void check_holds(const std::shared_ptr<State>& state) {
  State& st = *state;
  const uint64_t now = loop_ms();
  uint64_t next = 0;
  std::vector<Peer*> holders;
  for (const auto& kv : st.peers)
    if (!kv.second->held_back.empty() && !kv.second->closing()) holders.push_back(kv.second);
  for (Peer* p : holders) {
    const uint64_t held = now - p->holding_since_ms;
    if (held >= st.limits.max_hold_ms) {
      close_slow(st, p,
                 "its queue stayed above " + std::to_string(st.limits.queue_low) +
                     " bytes while it held its sender back for " + std::to_string(held) + " ms");
    } else {
      const uint64_t left = st.limits.max_hold_ms - held;
      next = next == 0 ? left : std::min(next, left);
    }
  }
  if (next != 0) arm_hold_timer(state, next);
}

void arm_hold_timer(const std::shared_ptr<State>& state, uint64_t in_ms) {
  State& st = *state;
  if (!st.hold_timer) {
    st.hold_timer = new uv_timer_t();
    uv_timer_init(uv_default_loop(), st.hold_timer);
    st.hold_timer->data = new std::weak_ptr<State>(state);
    uv_unref(reinterpret_cast<uv_handle_t*>(st.hold_timer));
  }
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(st.hold_timer)) &&
      uv_timer_get_due_in(st.hold_timer) <= in_ms)
    return;
  uv_timer_start(
      st.hold_timer,
      [](uv_timer_t* t) {
        if (auto s = static_cast<std::weak_ptr<State>*>(t->data)->lock()) check_holds(s);
      },
      std::max<uint64_t>(in_ms, 1), 0);
}


// Lets the connections held back by p read again (those that nothing else holds).
void release_held(Peer* p) {
  std::vector<ConnId> held;
  held.swap(p->held_back);
  for (ConnId id : held) {
    auto it = p->state->peers.find(id);
    if (it == p->state->peers.end()) continue;
    Peer* src = it->second;
    if (src->holding_us > 0 && --src->holding_us == 0 && !src->closing()) src->start_reading();
  }
}

void Peer::on_write_done() {
  if (!held_back.empty() && queued() < state->limits.queue_low) release_held(this);
}

void Peer::on_closing() {
  std::shared_ptr<State> st = state;
  release_held(this);
  if (overflowed()) {
    ++st->slow_consumers;
    info.close_reason = "slow consumer: more than " + std::to_string(max_queued()) +
                        " bytes were waiting for it";
  }
  st->partial_total -= partial_counted;
  partial_counted = 0;
  ++st->closes;
  unindex(*st, this);
  if (!registered) return;
  if (st->owner) {
    // Copy: an observer may add observers.
    auto observers = st->close_observers;
    for (auto& obs : observers) obs(*st->owner, info);
  }
  st->peers.erase(info.id);
}

bool write_now(Peer* p, const char* data, size_t n) {
  if (p->closing()) return false;
  p->info.bytes_out += n;
  return p->write(data, n);
}

bool write_now(Peer* p, std::string&& data) {
  if (p->closing()) return false;
  p->info.bytes_out += data.size();
  return p->write(std::move(data));
}

// A batch buffer, kept from an earlier batch where one is left: growing a
// fresh one for every read costs copies, allocations and new pages.
std::string take_buffer(State& st, size_t want) {
  std::string b;
  if (!st.spare_buffers.empty()) {
    b = std::move(st.spare_buffers.back());
    st.spare_buffers.pop_back();
  }
  b.reserve(want);
  return b;
}

void keep_buffer(State& st, std::string&& b) {
  if (st.spare_buffers.size() >= kMaxSpareBuffers || b.capacity() > kMaxSpareCapacity) return;
  b.clear();
  st.spare_buffers.push_back(std::move(b));
}

// Appends to the batch of the current read, or writes at once outside one.
// A batch buffer starts with room for about as much as was read (relaying is
// most of what a batch holds), capped: a read may feed many connections.
bool write_peer(Peer* p, const std::string& data) {
  if (p->closing()) return false;
  State& st = *p->state;
  if (st.batch_depth == 0) return write_now(p, data.data(), data.size());
  if (p->outbuf.empty()) {
    st.dirty.push_back(p->info.id);
    p->outbuf = take_buffer(st, std::max(data.size(), std::min(st.read_size, kBatchRoom)));
  }
  p->outbuf.append(data);
  return true;
}

bool write_peer(Peer* p, std::string&& data) {
  if (p->closing()) return false;
  State& st = *p->state;
  if (st.batch_depth == 0) return write_now(p, std::move(data));
  if (p->outbuf.empty() && data.size() >= std::min(st.read_size, kBatchRoom)) {
    st.dirty.push_back(p->info.id);
    p->outbuf = std::move(data);
    return true;
  }
  return write_peer(p, static_cast<const std::string&>(data));
}

// After frames from the connection being read went to p: past the high mark,
// a p that does not read fast (see reads_fast) is a slow consumer and goes
// at once, so that nobody waits for it; one that reads fast holds that
// connection back (it is not read again
// until p's queue is below the low mark), so a fast sender waits for a
// reading receiver instead of filling our memory. The hold timer ends a hold
// that lasts longer than max_hold_ms.
void hold_back_reader(State& st, Peer* p) {
  if (p->closing() || st.reading == 0 || st.reading == p->info.id ||
      p->queued() <= st.limits.queue_high)
    return;
  const uint64_t now = loop_ms();
  if (!reads_fast(st.limits, p, now)) {
    const uint64_t idle = now - p->last_drain_ms();
    close_slow(st, p,
               std::to_string(p->queued()) + " bytes were waiting for it and it took " +
                   (idle > 2ull * st.limits.max_hold_ms
                        ? "nothing for " + std::to_string(idle) + " ms"
                        : "only " + std::to_string(p->last_period_drained) + " in the last " +
                              std::to_string(st.limits.stall_ms) + " ms"));
    return;
  }
  auto it = st.peers.find(st.reading);
  if (it == st.peers.end() || it->second->closing()) return;
  for (ConnId id : p->held_back)
    if (id == st.reading) return;
  Peer* src = it->second;
  if (p->held_back.empty()) {
    p->holding_since_ms = now;
    arm_hold_timer(p->state, st.limits.max_hold_ms);
  }
  p->held_back.push_back(src->info.id);
  ++st.senders_held_back;
  if (src->holding_us++ == 0) src->stop_reading();
}

// Writes every batched buffer; connections closed meanwhile are skipped.
void flush_batch(State& st) {
  std::vector<ConnId> dirty;
  dirty.swap(st.dirty);
  for (ConnId id : dirty) {
    auto it = st.peers.find(id);
    if (it == st.peers.end()) continue;
    Peer* p = it->second;
    std::string data;
    data.swap(p->outbuf);
    if (!data.empty()) write_now(p, data.data(), data.size());  // may close p
    keep_buffer(st, std::move(data));
    hold_back_reader(st, p);
  }
}

void record(State& st, ConnId conn, const Frame& f) {
  st.recorded.push_back(Received{conn, steady_ms(), f});
  st.recorded_bytes += f.bytes.size();
  while (st.recorded.size() > kMaxRecorded ||
         (st.recorded_bytes > kMaxRecordedBytes && st.recorded.size() > 1)) {
    st.recorded_bytes -= st.recorded.front().frame.bytes.size();
    st.recorded.pop_front();
  }
}

void handle_frame(Peer* p, Frame&& f) {
  std::shared_ptr<State> st = p->state;
  ++p->info.frames_in;
  p->info.bytes_in += f.bytes.size();
  ++st->counts[f.uri];
  if (st->record) record(*st, p->info.id, f);
  if (!st->owner) return;
  if (st->frame_observer) st->frame_observer(p->info, f);
  auto it = st->handlers.find(f.uri);
  if (it == st->handlers.end() || !it->second) return;
  LinkServer::Handler h = it->second;  // the handler may replace itself
  h(*st->owner, p->info, f);
}

void Peer::on_read(const char* data, size_t n) {
  std::shared_ptr<State> st = state;  // this may be closed by a handler
  ++st->batch_depth;
  st->read_size = n;
  const ConnId outer_reading = st->reading;
  st->reading = info.id;
  const bool ok = cutter.feed(data, n, [this](std::string&& bytes) {
    handle_frame(this, Frame::of(std::move(bytes)));
    return !closing();
  });
  if (!ok) close();
  if (!closing()) {
    const size_t pending = cutter.held();
    st->partial_total = st->partial_total - partial_counted + pending;
    partial_counted = pending;
    st->partial_peak = std::max(st->partial_peak, st->partial_total);
    if (pending > 0 && st->partial_total > st->limits.max_partial_total) {
      info.close_reason = "partly received frames of all connections passed " +
                          std::to_string(st->limits.max_partial_total) + " bytes";
      close();
    }
  }
  if (--st->batch_depth == 0) flush_batch(*st);
  st->reading = outer_reading;
}

void on_connection(const std::shared_ptr<State>& state, uv_stream_t* server, bool tls) {
  auto* p = new Peer(state);
  if (!p->accept(server)) return;
  State& st = *state;
  if (st.peers.size() >= st.limits.max_connections) {
    ++st.refused;
    std::string from = "?";
    sockaddr_storage addr{};
    int alen = sizeof(addr);
    std::string ip;
    uint16_t port = 0;
    if (uv_tcp_getpeername(p->handle(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
        zelto_tools::sockaddr_ip(reinterpret_cast<const sockaddr*>(&addr), &ip, &port))
      from = zelto_tools::endpoint_text(ip, port);
    p->close();  // not in the registry: nobody is told of it but the notice
    notice(st, "refused  link connection from " + from + ": " +
                   std::to_string(st.peers.size()) + " connections are open, the most allowed");
    return;
  }
  p->set_max_queued(st.limits.max_queued);
  p->info.id = st.next_id++;
  p->info.accepted_ms = loop_ms();
  p->period_start_ms = p->info.accepted_ms;
  st.latest = p->info.id;
  ++st.accepted;
  sockaddr_storage addr{};
  int alen = sizeof(addr);
  if (uv_tcp_getpeername(p->handle(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0)
    zelto_tools::sockaddr_ip(reinterpret_cast<const sockaddr*>(&addr), &p->info.peer_ip,
                             &p->info.peer_port);
  st.peers[p->info.id] = p;
  p->registered = true;
  if (tls && st.tls_codecs) p->set_codec(st.tls_codecs());
  p->start_reading();
}

// Every few ms: slow consumers, holds that last too long, connections that
// never logged in; and freed memory back to the system after an attack.
void sweep(State& st) {
  const uint64_t now = loop_ms();
  const LinkLimits& lim = st.limits;
  std::vector<Peer*> peers;
  peers.reserve(st.peers.size());
  for (const auto& kv : st.peers) peers.push_back(kv.second);
  for (Peer* p : peers) {
    if (p->closing()) continue;
    roll_period(lim, p, now);
    const size_t q = p->queued();
    if (q > lim.queue_high && now - p->last_drain_ms() >= lim.stall_ms) {
      close_slow(st, p,
                 std::to_string(q) + " bytes were waiting for it and it took none for " +
                     std::to_string(now - p->last_drain_ms()) + " ms");
    } else if (!p->ever_logged_in && lim.login_timeout_ms != 0 &&
               now - p->info.accepted_ms >= lim.login_timeout_ms) {
      p->info.close_reason =
          "it did not log in within " + std::to_string(lim.login_timeout_ms) + " ms";
      p->close();
    }
  }
  if (st.partial_peak - st.partial_total >= kTrimAfterBytes || st.closes >= kTrimAfterCloses) {
    malloc_trim(0);
    st.partial_peak = st.partial_total;
    st.closes = 0;
  }
}

uint64_t sweep_period(const LinkLimits& lim) {
  uint64_t every = 250;
  if (lim.stall_ms != 0) every = std::min<uint64_t>(every, lim.stall_ms / 4);
  if (lim.login_timeout_ms != 0) every = std::min<uint64_t>(every, lim.login_timeout_ms / 4);
  return std::max<uint64_t>(every, 5);
}

void start_sweeper(const std::shared_ptr<State>& state) {
  State& st = *state;
  if (!st.sweeper) {
    st.sweeper = new uv_timer_t();
    uv_timer_init(uv_default_loop(), st.sweeper);
    st.sweeper->data = new std::weak_ptr<State>(state);
    uv_unref(reinterpret_cast<uv_handle_t*>(st.sweeper));
  }
  const uint64_t every = sweep_period(st.limits);
  uv_timer_start(
      st.sweeper,
      [](uv_timer_t* t) {
        if (auto s = static_cast<std::weak_ptr<State>*>(t->data)->lock()) sweep(*s);
      },
      every, every);
}

void stop_sweeper(State& st) {
  for (uv_timer_t** t : {&st.sweeper, &st.hold_timer}) {
    if (!*t) continue;
    uv_close(reinterpret_cast<uv_handle_t*>(*t), [](uv_handle_t* h) {
      delete static_cast<std::weak_ptr<State>*>(h->data);
      delete reinterpret_cast<uv_timer_t*>(h);
    });
    *t = nullptr;
  }
}

}  // namespace

bool allowed_before_login(uint32_t uri) {
  return uri == sdk::PUserLogin::uri || uri == sdk::PPlus::uri || uri == sdk::PUserLogout::uri;
}

Frame Frame::of(std::string bytes) {
  Frame f;
  f.bytes = std::move(bytes);
  sdk::FrameHeader h;
  sdk::readFrameHeader(f.bytes, h);
  f.len = h.len;
  f.uri = h.uri;
  f.res = h.res;
  return f;
}

std::string_view Frame::body() const {
  if (bytes.size() <= sdk::kFrameHeaderSize) return {};
  return std::string_view(bytes).substr(sdk::kFrameHeaderSize);
}

void Frame::decode(sdk::sox::Marshallable& packet) const {
  const std::string_view b = body();
  sdk::sox::Unpack u(b.data(), b.size());
  packet.unmarshal(u);
}

LinkServer::LinkServer() : state_(std::make_shared<State>()) {
  state_->owner = this;
  set_handler(sdk::PUserLogin::uri, [](LinkServer& srv, Connection& c, const Frame& f) {
    srv.handle_login(c, f);
  });
  set_handler(sdk::PPlus::uri, [](LinkServer& srv, Connection& c, const Frame& f) {
    if (!srv.state_->answer_pings) return;
    sdk::PPlus ping;
    f.decode(ping);
    srv.send_packet(c.id, sdk::PPlus::uri, ping);
  });
  set_handler(sdk::PUserLogout::uri, [](LinkServer& srv, Connection& c, const Frame&) {
    c.logged_in = false;
    srv.close_connection(c.id);
  });
}

LinkServer::~LinkServer() {
  stop();
  state_->owner = nullptr;
}

int LinkServer::start(const std::string& ip, uint16_t port) {
  std::weak_ptr<State> weak = state_;
  int ret = state_->listener.start(ip, port, [weak](uv_stream_t* server) {
    if (auto state = weak.lock()) on_connection(state, server, false);
  });
  if (ret != 0) return ret;
  state_->ip = ip;
  state_->port = state_->listener.port();
  start_sweeper(state_);
  return 0;
}

int LinkServer::start_tls(const std::string& ip, uint16_t port, zelto_tools::CodecFactory codecs) {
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

void LinkServer::stop() {
  state_->listener.stop();
  state_->tls_listener.stop();
  stop_sweeper(*state_);
  close_all_now();
}

const std::string& LinkServer::ip() const { return state_->ip; }
uint16_t LinkServer::port() const { return state_->port; }
const std::string& LinkServer::tls_ip() const { return state_->tls_ip; }
uint16_t LinkServer::tls_port() const { return state_->tls_listener.listening() ? state_->tls_port : 0; }

void LinkServer::set_handler(uint32_t uri, Handler handler) {
  if (handler)
    state_->handlers[uri] = std::move(handler);
  else
    state_->handlers.erase(uri);
}

bool LinkServer::has_handler(uint32_t uri) const { return state_->handlers.count(uri) != 0; }

void LinkServer::add_close_observer(ConnObserver observer) {
  state_->close_observers.push_back(std::move(observer));
}

void LinkServer::add_login_observer(ConnObserver observer) {
  state_->login_observers.push_back(std::move(observer));
}

Connection* LinkServer::connection(ConnId id) {
  auto it = state_->peers.find(id);
  return it == state_->peers.end() ? nullptr : &it->second->info;
}

std::vector<ConnId> LinkServer::connection_ids() const {
  std::vector<ConnId> ids;
  for (const auto& kv : state_->peers) ids.push_back(kv.first);
  return ids;
}

namespace {
// The newest logged-in connection among ids that still matches.
template <typename Matches>
Connection* newest_logged_in(State& st, const std::set<ConnId>& ids, Matches matches) {
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto p = st.peers.find(*it);
    if (p != st.peers.end() && p->second->info.logged_in && matches(p->second->info))
      return &p->second->info;
  }
  return nullptr;
}
}  // namespace

Connection* LinkServer::find_by_uid(uint32_t uid) {
  auto it = state_->by_uid.find(uid);
  if (it == state_->by_uid.end()) return nullptr;
  return newest_logged_in(*state_, it->second, [uid](const Connection& c) { return c.uid == uid; });
}

Connection* LinkServer::find_by_account(const std::string& account) {
  auto it = state_->by_account.find(account);
  if (it == state_->by_account.end()) return nullptr;
  return newest_logged_in(*state_, it->second,
                          [&account](const Connection& c) { return c.account == account; });
}

ConnId LinkServer::latest_connection() const { return state_->latest; }
size_t LinkServer::open_connections() const { return state_->peers.size(); }
size_t LinkServer::accepted_connections() const { return state_->accepted; }

bool LinkServer::send_raw(ConnId id, const std::string& bytes) {
  auto it = state_->peers.find(id);
  if (it == state_->peers.end()) return false;
  Peer* p = it->second;
  const bool sent = write_peer(p, bytes);
  if (sent) ++p->info.frames_out;
  return sent;
}

bool LinkServer::send_raw(ConnId id, std::string&& bytes) {
  auto it = state_->peers.find(id);
  if (it == state_->peers.end()) return false;
  Peer* p = it->second;
  const bool sent = write_peer(p, std::move(bytes));
  if (sent) ++p->info.frames_out;
  return sent;
}

bool LinkServer::send_packet(ConnId id, uint32_t uri, const sdk::sox::Marshallable& packet,
                             uint16_t res) {
  std::string frame = sdk::buildFrame(uri, packet);
  frame[8] = static_cast<char>(res & 0xFF);
  frame[9] = static_cast<char>(res >> 8);
  return send_raw(id, std::move(frame));
}

size_t LinkServer::broadcast(uint32_t uri, const sdk::sox::Marshallable& packet, ConnId except) {
  std::string frame = sdk::buildFrame(uri, packet);
  size_t n = 0;
  for (ConnId id : connection_ids()) {
    if (id == except) continue;
    Connection* c = connection(id);
    if (c && c->logged_in && send_raw(id, frame)) ++n;
  }
  return n;
}

void LinkServer::close_connection(ConnId id) {
  auto it = state_->peers.find(id);
  if (it == state_->peers.end()) return;
  Peer* p = it->second;
  if (p->writes_pending() == 0 && p->outbuf.empty())
    p->close();
  else
    p->close_after_writes();
}

void LinkServer::close_all() {
  for (ConnId id : connection_ids()) close_connection(id);
}

void LinkServer::close_all_now() {
  for (ConnId id : connection_ids()) {
    auto it = state_->peers.find(id);
    if (it != state_->peers.end()) it->second->close();
  }
}

void LinkServer::set_login_mode(LoginMode mode, uint16_t refuse_res) {
  state_->mode = mode;
  state_->refuse_res = refuse_res;
}
LoginMode LinkServer::login_mode() const { return state_->mode; }
uint16_t LinkServer::refuse_result() const { return state_->refuse_res; }
void LinkServer::set_answer_pings(bool answer) { state_->answer_pings = answer; }
void LinkServer::set_kick_on_relogin(bool kick) { state_->kick_on_relogin = kick; }
void LinkServer::set_close_on_login(uint32_t n) { state_->close_on_login = n; }
void LinkServer::set_max_queued_bytes(size_t max) { state_->limits.max_queued = max; }
void LinkServer::set_limits(const LinkLimits& limits) {
  state_->limits = limits;
  if (state_->sweeper) start_sweeper(state_);
}
const LinkLimits& LinkServer::limits() const { return state_->limits; }
size_t LinkServer::slow_consumers() const { return state_->slow_consumers; }
size_t LinkServer::senders_held_back() const { return state_->senders_held_back; }
size_t LinkServer::queued_bytes(ConnId id) const {
  auto it = state_->peers.find(id);
  return it == state_->peers.end() ? 0 : it->second->queued();
}
uint32_t LinkServer::round_trip_us(ConnId id) const {
  auto it = state_->peers.find(id);
  return it == state_->peers.end() ? 0 : it->second->round_trip_us();
}
size_t LinkServer::refused_connections() const { return state_->refused; }
size_t LinkServer::partial_bytes() const { return state_->partial_total; }
void LinkServer::set_login_check(LoginCheck check) { state_->login_check = std::move(check); }
void LinkServer::set_notice_observer(NoticeObserver observer) {
  state_->notice = std::move(observer);
}

bool LinkServer::kick(ConnId id, uint32_t new_linkd, uint32_t new_ip) {
  Connection* c = connection(id);
  if (!c) return false;
  sdk::PKickUser k;
  k.uid = c->uid;
  k.new_linkd = new_linkd;
  k.new_ip = new_ip;
  c->logged_in = false;
  return send_packet(id, sdk::PKickUser::uri, k);
}

void LinkServer::handle_login(Connection& c, const Frame& f) {
  State& st = *state_;
  auto pit = st.peers.find(c.id);
  if (pit == st.peers.end()) return;
  Peer* p = pit->second;
  if (++c.logins > st.limits.max_logins_per_connection) {
    c.close_reason = "more than " + std::to_string(st.limits.max_logins_per_connection) +
                     " logins on one connection";
    p->close();
    return;
  }
  sdk::PUserLogin req;
  f.decode(req);
  // The fields change: whatever this connection was logged in as, it is no more.
  unindex(st, p);
  c.logged_in = false;
  c.account = req.account;
  c.token = req.token;
  c.deviceId = req.deviceId;
  c.uid = req.uid;
  if (state_->close_on_login > 0) {
    --state_->close_on_login;
    close_connection(c.id);
    return;
  }
  if (state_->mode == LoginMode::kSilent) return;
  sdk::PUserLoginAck ack;
  ack.seq = req.seqid;
  ack.uid = req.uid;
  send_packet(c.id, sdk::PUserLoginAck::uri, ack);
  sdk::PUserLoginRes res;
  res.seq = req.seqid;
  res.ignored2 = req.uid;
  if (state_->mode == LoginMode::kRefuse) {
    send_packet(c.id, sdk::PUserLoginRes::uri, res, state_->refuse_res);
    return;
  }
  std::string why;
  if (st.login_check && !st.login_check(c, &why)) {
    send_packet(c.id, sdk::PUserLoginRes::uri, res, kLoginConflict);
    notice(st, "refused  login (conn " + std::to_string(c.id) + "): " + why);
    return;
  }
  relogin_kick(c);
  c.logged_in = true;
  p->ever_logged_in = true;
  index_login(st, p);
  send_packet(c.id, sdk::PUserLoginRes::uri, res, 200);
  notify_login(c);
}

void LinkServer::relogin_kick(Connection& fresh) {
  if (!state_->kick_on_relogin) return;
  auto it = state_->by_account.find(fresh.account);
  if (it == state_->by_account.end()) return;
  const std::set<ConnId> ids = it->second;  // kicking edits nothing, but stay safe
  for (ConnId id : ids) {
    Connection* c = connection(id);
    if (c && c->id != fresh.id && c->logged_in && c->account == fresh.account) kick(id);
  }
}

void LinkServer::notify_login(Connection& c) {
  auto observers = state_->login_observers;
  for (auto& obs : observers) obs(*this, c);
}

void LinkServer::set_record_frames(bool record) {
  state_->record = record;
  if (!record) {
    state_->recorded.clear();
    state_->recorded_bytes = 0;
  }
}

std::vector<Received> LinkServer::received() const {
  return std::vector<Received>(state_->recorded.begin(), state_->recorded.end());
}

std::vector<Received> LinkServer::received(uint32_t uri) const {
  std::vector<Received> out;
  for (const auto& r : state_->recorded)
    if (r.frame.uri == uri) out.push_back(r);
  return out;
}

size_t LinkServer::count(uint32_t uri) const {
  auto it = state_->counts.find(uri);
  return it == state_->counts.end() ? 0 : it->second;
}

void LinkServer::clear_received() {
  state_->recorded.clear();
  state_->recorded_bytes = 0;
  state_->counts.clear();
}

void LinkServer::set_frame_observer(std::function<void(const Connection&, const Frame&)> observer) {
  state_->frame_observer = std::move(observer);
}

}  // namespace zelto_linkserver
