// The chaos runner: servers, proxies and engines of one schedule, each step played
// on the loop, faults healed, clients closed, and the trace checked against the invariants.
#include "chaos_run.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <sstream>
#include <thread>

#include "common/tls_connection.h"
#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_context.h"
#include "mynetlib/tls_session.h"
#include "protocol/channel_gid.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "sdk2/zeltosdk/c_client.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/session_world.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"
#include "testsupport/test_certs.h"
#include "zeltosdk/zeltosdk_c.h"


namespace zelto_chaos {

namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;
using zelto_faultproxy::Direction;
using zelto_faultproxy::FaultProxy;

namespace {

constexpr const char* kVid = "app7";
constexpr uint32_t kStateClosed = InterfaceLinkD::kClosed;
constexpr uint32_t kStateLogined = InterfaceLinkD::kLogined;
// Bounds of the closing phases; a schedule that needs longer has a fault.
constexpr uint32_t kSettleMs = 5000;
constexpr uint32_t kDrainMs = 150;
// A stop's time-out: far more than closing a client takes, so that running
// past it is a fault.
constexpr uint32_t kStopTimeoutMs = 2000;
// A stop meant for the client's next callback is made between steps when
// none came for this long.
constexpr uint32_t kArmedMs = 300;

// The row is the engine index and the column the account a login step picks with st.a % 2. There
// are two rows, so a schedule may have at most two engines.
const char* const kAccounts[2][2] = {{"amy", "ann"}, {"bob", "ben"}};

std::string channel_name(uint32_t i) { return "c" + std::to_string(i); }
constexpr uint32_t kChannels = 3;  // c0, c1 and c2

// "e<engine>t<epoch>": the login token names the engine and its session, so
// the server can tell which session a frame belongs to.
std::string token_for(int engine, uint32_t epoch) {
  return "e" + std::to_string(engine) + "t" + std::to_string(epoch);
}
// "e1t12" gives engine 1 and epoch 12. Only the shape is checked: a non-numeric engine part
// becomes 0 through atoi, and the range is left to engine_of. On false neither output is written.
bool parse_token(const std::string& token, int* engine, uint32_t* epoch) {
  if (token.size() < 4 || token[0] != 'e') return false;
  const size_t t = token.find('t');
  if (t == std::string::npos) return false;
  *engine = std::atoi(token.substr(1, t - 1).c_str());
  *epoch = static_cast<uint32_t>(std::strtoul(token.c_str() + t + 1, nullptr, 10));
  return true;
}

// The C callbacks of the engines' clients: each records its event, with the
// strings and numbers in argument order (as the callback slots name them).
void record_callback(void* user, const char* name, std::vector<std::string> s,
                     std::vector<uint32_t> n);
std::string str(const char* p, size_t n) { return n ? std::string(p, n) : std::string(); }

const zeltosdk_callbacks& chaos_callbacks() {
  static const zeltosdk_callbacks cbs = [] {
    zeltosdk_callbacks c{};
    c.size = sizeof(c);
    c.on_reconnecting = [](void* u, uint32_t n) { record_callback(u, "onReconnecting", {}, {n}); };
    c.on_reconnected = [](void* u, uint32_t fd) { record_callback(u, "onReconnected", {}, {fd}); };
    c.on_login_success = [](void* u, uint32_t uid, uint32_t fd) {
      record_callback(u, "onLoginSuccess", {}, {uid, fd});
    };
    c.on_logout = [](void* u, uint32_t ec) { record_callback(u, "onLogout", {}, {ec}); };
    c.on_login_failed = [](void* u, uint32_t ec) { record_callback(u, "onLoginFailed", {}, {ec}); };
    c.on_channel_joined = [](void* u, const char* ch, size_t chl) {
      record_callback(u, "onChannelJoined", {str(ch, chl)}, {});
    };
    c.on_channel_join_failed = [](void* u, const char* ch, size_t chl, uint32_t ec) {
      record_callback(u, "onChannelJoinFailed", {str(ch, chl)}, {ec});
    };
    c.on_channel_leaved = [](void* u, const char* ch, size_t chl, uint32_t ec) {
      record_callback(u, "onChannelLeaved", {str(ch, chl)}, {ec});
    };
    c.on_channel_user_joined = [](void* u, const char* a, size_t al, uint32_t uid) {
      record_callback(u, "onChannelUserJoined", {str(a, al)}, {uid});
    };
    c.on_channel_user_leaved = [](void* u, const char* a, size_t al, uint32_t uid) {
      record_callback(u, "onChannelUserLeaved", {str(a, al)}, {uid});
    };
    c.on_channel_user_list = [](void* u, uint32_t n, const char* const* accounts,
                                const size_t* lens, const uint32_t* uids) {
      std::vector<std::string> s;
      std::vector<uint32_t> v;
      for (uint32_t i = 0; i < n; ++i) {
        s.push_back(str(accounts[i], lens[i]));
        v.push_back(uids[i]);
      }
      record_callback(u, "onChannelUserList", std::move(s), std::move(v));
    };
    c.on_channel_query_user_num_result = [](void* u, const char* ch, size_t chl, uint32_t ec,
                                            uint32_t num) {
      record_callback(u, "onChannelQueryUserNumResult", {str(ch, chl)}, {ec, num});
    };
#define CHAOS_INVITE_CB(slot, name)                                                         \
  c.slot = [](void* u, const char* ch, size_t chl, const char* a, size_t al, uint32_t uid) { \
    record_callback(u, name, {str(ch, chl), str(a, al)}, {uid});                            \
  };
    CHAOS_INVITE_CB(on_invite_received, "onInviteReceived")
    CHAOS_INVITE_CB(on_invite_received_by_peer, "onInviteReceivedByPeer")
    CHAOS_INVITE_CB(on_invite_accepted_by_peer, "onInviteAcceptedByPeer")
    CHAOS_INVITE_CB(on_invite_refused_by_peer, "onInviteRefusedByPeer")
    CHAOS_INVITE_CB(on_invite_end_by_peer, "onInviteEndByPeer")
    CHAOS_INVITE_CB(on_invite_end, "onInviteEnd")
#undef CHAOS_INVITE_CB
    c.on_invite_failed = [](void* u, const char* ch, size_t chl, const char* a, size_t al,
                            uint32_t uid, uint32_t ec) {
      record_callback(u, "onInviteFailed", {str(ch, chl), str(a, al)}, {uid, ec});
    };
    c.on_reserved = [](void* u, const char* a, size_t al, uint32_t b) {
      record_callback(u, "onReserved", {str(a, al)}, {b});
    };
    c.on_message_sent = [](void* u, const char* id, size_t idl) {
      record_callback(u, "onMessageSent", {str(id, idl)}, {});
    };
    c.on_message_failed = [](void* u, const char* id, size_t idl, uint32_t code) {
      record_callback(u, "onMessageFailed", {str(id, idl)}, {code});
    };
    c.on_message_app_received = [](void* u, const char* m, size_t ml) {
      record_callback(u, "onMessageAppReceived", {str(m, ml)}, {});
    };
    c.on_message_instant_receive = [](void* u, const char* a, size_t al, uint32_t uid,
                                      const char* m, size_t ml) {
      record_callback(u, "onMessageInstantReceive", {str(a, al), str(m, ml)}, {uid});
    };
    c.on_message_channel_receive = [](void* u, const char* ch, size_t chl, const char* a,
                                      size_t al, uint32_t uid, const char* m, size_t ml) {
      record_callback(u, "onMessageChannelReceive", {str(ch, chl), str(a, al), str(m, ml)}, {uid});
    };
    return c;
  }();
  return cbs;
}

// A client's log lines go where the process's go (a test's capture).
void forward_log(void*, const char* line, size_t) {
  const zelto_log::Sink sink = zelto_log::sink();
  if (sink.fn) sink.fn(sink.context, line);
}

// The options of a client with the engines' settings (st outlives them).
zeltosdk_options client_options(const zelto::Settings& st, uv_loop_t* loop) {
  zeltosdk_options o;
  // The schedules judge the engines' own reconnect rule (attempts within a
  // window), as the settings give it, not the C interface's ride-out default.
  zelto_sdk::c_options_from_settings(st, &o);
  // The mapping leaves the TLS files out.
  if (st.link_tls.enabled) o.link_tls_ca_file = st.link_tls.ca_file.c_str();
  o.log_fn = forward_log;
  o.loop_mode = ZELTOSDK_LOOP_ATTACHED;
  o.loop = loop;
  return o;
}

const char* ip_of(Net net) { return net == Net::kIpv6 ? "::1" : "127.0.0.1"; }

// The certificates of the runs over TLS, made once per process (in a
// temporary folder that goes at exit): a CA, and the link's certificate for
// 127.0.0.1, signed by it.
struct TlsMaterial {
  zelto_test::TestCerts certs;
  zelto_test::TestCerts::Leaf leaf = certs.make("link", {"IP:127.0.0.1"});
  std::string error;
  std::shared_ptr<mynet::TlsContext> server =
      mynet::TlsContext::server(leaf.cert, leaf.key, &error);
};

const TlsMaterial& tls_material() {
  static const TlsMaterial m;
  return m;
}

class Runner {
 public:
  explicit Runner(const Schedule& s) : sched_(s) {
    trace_.seed = s.seed;
    trace_.engines.resize(s.engines);
    features_ = zelto_linkserver::register_channel_features(world_.link);
    const std::string ip = ip_of(s.net);
    // Over TLS the proxy's faults fall on the wire: client, proxy, server.
    uint16_t link_port = world_.link.port();
    if (s.net == Net::kTls) {
      const TlsMaterial& tls = tls_material();
      if (!tls.server) trace_.notes.push_back("no TLS server context: " + tls.error);
      if (world_.link.start_tls(ip, 0, zelto_tools::tls_server_codecs(tls.server, nullptr)) != 0)
        trace_.notes.push_back("the link server's TLS address did not start");
      link_port = world_.link.tls_port();
    }
    proxy_.start(ip, 0, ip, link_port);
    account_proxy_.start(ip, 0, ip, world_.account.port());
    world_.report.on_datagram = [this](const zelto_reportserver::ReportDatagram& d) {
      trace_.max_datagram = std::max(trace_.max_datagram, d.bytes.size());
    };
    world_.link.set_frame_observer(
        [this](const zelto_linkserver::Connection& c, const zelto_linkserver::Frame& f) {
          observe(c, f);
        });
    features_->set_relay_hook(
        [this](zelto_linkserver::ConnId to, const std::string& frame) { relay(to, frame); });

    zelto::Settings st = chaos_settings();
    st.linkd_host = ip;
    st.linkd_builtin_ips = {{ip, ip, ip, ip}};
    st.linkd_port = proxy_.port();
    st.linkd_alt_ports = {{proxy_.port(), proxy_.port()}};
    st.account_host = ip;
    st.account_port = account_proxy_.port();
    st.report_host = ip;
    st.report_port = world_.report.port();
    if (s.net == Net::kTls) {
      // The certificate names the address dialled (verify_name is on).
      st.link_tls.enabled = true;
      st.link_tls.ca_file = tls_material().certs.ca_file();
    }
    settings_ = st;
    open_run_loop();
    for (uint32_t i = 0; i < s.engines; ++i) {
      engines_.push_back(Eng{});
      Eng& e = engines_.back();
      e.index = static_cast<int>(i);
      e.account = kAccounts[i][0];
      e.runner = this;
    }
    // The engines' clients, attached to the run's loop; the test thread
    // calls their engines directly (inside the client's loop scope), so that
    // what a call raises at once is seen inside that call.
    const zeltosdk_options o = client_options(settings_, run_loop_);
    for (Eng& e : engines_) {
      e.c = zeltosdk_client_new(&o, &chaos_callbacks(), &e);
      e.cc = reinterpret_cast<zelto_sdk::CClient*>(e.c);
      if (!e.c) trace_.notes.push_back("engine " + std::to_string(e.index) + ": no client");
    }
    kick();
  }

  ~Runner() {
    proxy_.stop();
    account_proxy_.stop();
  }

  Trace run() {
    const uint64_t start = mynet::now_ms();
    for (const Step& st : sched_.steps) {
      wait_until(start + st.at_ms);
      play(st);
      follow_up();
    }
    heal();
    settle_and_record();
    finish();
    close_clients();
    close_run_loop();
    return trace_;
  }


 private:
  struct Eng {
    int index = 0;
    Runner* runner = nullptr;
    zeltosdk_client* c = nullptr;
    zelto_sdk::CClient* cc = nullptr;  // the same client, for its engine and context
    bool stopped = false;    // a stop was made: no more steps, no settling
    bool armed = false;      // a stop waits for the client's next callback
    uint64_t armed_ms = 0;
    bool ask_again = false;  // the stop returned pending: ask once the callback is over
    std::string account;
    uint32_t epoch = 0;
    int current_call = -1;
    uint32_t msg_n = 0;
    bool background = false;
    bool net_down = false;
  };

  // Null once the client's stop has destroyed it.
  InterfaceLinkD* engine_ptr(Eng& e) { return e.cc ? e.cc->api().engine() : nullptr; }
  InterfaceLinkD& engine(Eng& e) { return *engine_ptr(e); }
  EngineTrace& et(const Eng& e) { return trace_.engines[static_cast<size_t>(e.index)]; }

  // Runs f, which calls e's engine, as the client's loop would; then wakes
  // that loop, so that what f armed or queued is taken up.
  template <typename F>
  void with_engine(Eng& e, F f) {
    if (e.stopped || !engine_ptr(e)) return;
    {
      const mynet::RunScope run(e.cc->context());
      f();
    }
    {
      const mynet::ContextScope scope(e.cc->context());
      mynet::post_task([] {});
    }
  }

  void sample() {
    for (Eng& e : engines_) {
      if (e.stopped) continue;
      const size_t q = engine(e).report_queue_sizeForTest();
      et(e).max_report_queue = std::max(et(e).max_report_queue, q);
    }
    follow_up();
  }

  // ---- the run's own loop, driven from the test's loop ----

  void open_run_loop() {
    run_loop_ = new uv_loop_t;
    uv_loop_init(run_loop_);
    uv_poll_init(uv_default_loop(), &nest_poll_, uv_backend_fd(run_loop_));
    uv_timer_init(uv_default_loop(), &nest_timer_);
    nest_poll_.data = this;
    nest_timer_.data = this;
    uv_poll_start(&nest_poll_, UV_READABLE, [](uv_poll_t* h, int, int) {
      static_cast<Runner*>(h->data)->run_nested();
    });
  }

  void run_nested() {
    uv_run(run_loop_, UV_RUN_NOWAIT);
    // An empty loop reads as due at once: nothing to wait for then.
    const int timeout = uv_loop_alive(run_loop_) ? uv_backend_timeout(run_loop_) : -1;
    if (timeout < 0)
      uv_timer_stop(&nest_timer_);
    else
      uv_timer_start(&nest_timer_, [](uv_timer_t* h) { static_cast<Runner*>(h->data)->run_nested(); },
                     static_cast<uint64_t>(timeout), 0);
  }

  // After a client call that changed the run loop from outside its run.
  void kick() {
    uv_timer_start(&nest_timer_, [](uv_timer_t* h) { static_cast<Runner*>(h->data)->run_nested(); },
                   0, 0);
  }

  // Every client freed: the attachments' handles close, then the loop.
  void close_run_loop() {
    kick();
    if (!zelto_test::run_until([this] { return !uv_loop_alive(run_loop_); }, kStopTimeoutMs * 3))
      trace_.notes.push_back("the run's loop still had live handles after every client was freed");
    auto on_closed = [](uv_handle_t* h) { --static_cast<Runner*>(h->data)->nest_open_; };
    uv_close(reinterpret_cast<uv_handle_t*>(&nest_poll_), on_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&nest_timer_), on_closed);
    zelto_test::run_until([this] { return nest_open_ == 0; }, 1000);
    trace_.run_loop_close = uv_loop_close(run_loop_);
    if (trace_.run_loop_close == 0) {
      delete run_loop_;
    } else {
      uv_walk(run_loop_, [](uv_handle_t* h, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(
            std::string(uv_handle_type_name(uv_handle_get_type(h))) +
            (uv_is_closing(h) ? " (closing)" : ""));
      }, &trace_.run_loop_open);
      // Left as it is: freeing a loop with handles on it would be worse.
    }
    run_loop_ = nullptr;
  }

  void wait_until(uint64_t at) {
    while (mynet::now_ms() < at) {
      // If the clock passes at between the two reads, the unsigned difference wraps to a huge
      // number and min picks 5, so the wait overshoots by one slice at most.
      zelto_test::run_for(std::min<uint64_t>(5, at - mynet::now_ms()));
      sample();
    }
  }

  // Runs the loop until cond holds (true) or ms pass (false), sampling as it goes.
  bool run_until(const std::function<bool()>& cond, uint32_t ms) {
    const uint64_t end = mynet::now_ms() + ms;
    // The condition is tested before the deadline, so one that already holds returns true without
    // turning the loop, even with ms at 0.
    while (!cond()) {
      if (mynet::now_ms() >= end) return false;
      zelto_test::run_for(5);
      sample();
    }
    return true;
  }

  // ---- recording ----

  int begin_call(Eng& e, const std::string& name, std::vector<std::string> s = {},
                 std::vector<uint32_t> n = {}) {
    Entry en;
    en.type = Entry::kCall;
    en.at_ms = mynet::now_ms();
    en.name = name;
    en.s = std::move(s);
    en.n = std::move(n);
    InterfaceLinkD* g = engine_ptr(e);
    en.state = g ? g->stateForTest() : kStateClosed;
    en.conn_id = g ? g->connIDForTest() : 0;
    en.epoch = e.epoch;
    en.seq = ++seq_;
    et(e).entries.push_back(std::move(en));
    e.current_call = static_cast<int>(et(e).entries.size() - 1);
    last_call_ms_ = mynet::now_ms();
    return e.current_call;
  }
  void end_call(Eng& e) { e.current_call = -1; }

  friend void record_callback(void* user, const char* name, std::vector<std::string> s,
                              std::vector<uint32_t> n);

  void on_callback(Eng& e, const char* name, std::vector<std::string> s,
                   std::vector<uint32_t> n) {
    Entry en;
    en.type = Entry::kCallback;
    en.at_ms = mynet::now_ms();
    en.name = name;
    en.s = std::move(s);
    en.n = std::move(n);
    en.call = e.current_call;
    InterfaceLinkD* g = engine_ptr(e);
    en.state = g ? g->stateForTest() : kStateClosed;
    en.conn_id = g ? g->connIDForTest() : 0;
    en.epoch = e.epoch;
    en.seq = ++seq_;
    if (g && (en.name == "onLoginSuccess" || en.name == "onReconnected"))
      et(e).link_server_conn[en.conn_id] = server_conn(e);
    et(e).entries.push_back(std::move(en));
    if (e.armed && !e.stopped) stop_inside(e);
  }

  // ---- stops ----

  void stop_step(Eng& e, uint32_t how) {
    if (e.stopped || e.armed || !e.c) return;
    if (how == 1) {
      e.armed = true;
      e.armed_ms = mynet::now_ms();
      return;
    }
    stop_now(e, how);
  }

  // From the test thread, outside the client's callbacks (how 0, 3), or from
  // a thread of its own while the test thread runs the loop (how 2).
  void stop_now(Eng& e, uint32_t how) {
    e.stopped = true;
    e.armed = false;
    StopRecord& r = et(e).stop;
    r.made = true;
    r.how = how;
    r.entry = static_cast<size_t>(begin_call(e, "stop", {stop_how_name(how)}, {how}));
    if (how == 2) {
      std::atomic<bool> done{false};
      int status = -1;
      uint64_t seq = 0;
      zeltosdk_client* c = e.c;
      std::thread stopper([&, c] {
        status = zeltosdk_client_stop(c, kStopTimeoutMs);
        seq = ++seq_;
        done.store(true);
      });
      run_until([&] { return done.load(); }, kStopTimeoutMs + 1000);
      stopper.join();  // stop itself is bounded by its time-out
      r.first_status = status;
      r.returned_seq = seq;
    } else {
      r.first_status = zeltosdk_client_stop(e.c, kStopTimeoutMs);
      r.returned_seq = ++seq_;
    }
    r.final_status = r.first_status;
    r.op_after = zeltosdk_ping(e.c);
    if (r.first_status != ZELTOSDK_OK) r.left_open = left_open(e);
    end_call(e);
    kick();
  }

  // The handles and requests still alive on e's loop (its stop goes on in
  // the background, on this thread: the loop is not running now); a TCP
  // handle is named by the server it is connected to.
  std::string left_open(Eng& e) {
    struct Walk {
      Runner* self;
      std::string out;
    } w{this, {}};
    uv_walk(e.cc->context()->loop(), [](uv_handle_t* h, void* arg) {
      auto& w = *static_cast<Walk*>(arg);
      if (!uv_is_active(h) && !uv_is_closing(h)) return;
      std::string name = uv_handle_type_name(uv_handle_get_type(h));
      if (uv_handle_get_type(h) == UV_TCP) {
        sockaddr_storage peer{};
        int len = sizeof(peer);
        if (uv_tcp_getpeername(reinterpret_cast<uv_tcp_t*>(h), reinterpret_cast<sockaddr*>(&peer),
                               &len) == 0) {
          const uint16_t port =
              ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
          name += port == w.self->proxy_.port()           ? " to the link server"
                  : port == w.self->account_proxy_.port() ? " to the account service"
                                                          : " to port " + std::to_string(port);
        } else {
          name += " (not connected)";
        }
      }
      w.out += (w.out.empty() ? "" : ", ") + name + (uv_is_closing(h) ? " (closing)" : "") +
               (uv_has_ref(h) ? "" : " (unref)");
    }, &w);
    return w.out + "; " + std::to_string(e.cc->context()->loop()->active_reqs.count) + " requests";
  }

  // Inside one of e's callbacks (how 1).
  void stop_inside(Eng& e) {
    e.stopped = true;
    e.armed = false;
    const int outer = e.current_call;
    StopRecord& r = et(e).stop;
    r.made = true;
    r.how = 1;
    r.entry = static_cast<size_t>(begin_call(e, "stop", {stop_how_name(1)}, {1}));
    et(e).entries[r.entry].call = outer;  // the call whose callback this is, if any
    r.first_status = zeltosdk_client_stop(e.c, kStopTimeoutMs);
    r.returned_seq = ++seq_;
    r.final_status = r.first_status;
    r.op_after = zeltosdk_ping(e.c);
    e.current_call = outer;
    e.ask_again = r.first_status == ZELTOSDK_STOP_PENDING;
  }

  // Test thread, between loop turns: a pending stop is asked for its end; a
  // stop waiting in vain for a callback is made between steps instead.
  void follow_up() {
    for (Eng& e : engines_) {
      if (e.ask_again) {
        e.ask_again = false;
        StopRecord& r = et(e).stop;
        r.final_status = zeltosdk_client_stop(e.c, kStopTimeoutMs);
        if (r.final_status != ZELTOSDK_OK) r.left_open = left_open(e);
        kick();
      }
      if (e.armed && mynet::now_ms() >= e.armed_ms + kArmedMs) stop_now(e, 0);
    }
  }

  // The end of the run: the clients not stopped yet are, then all are freed.
  void close_clients() {
    follow_up();
    for (Eng& e : engines_)
      if (!e.stopped && e.c) stop_now(e, 3);
    for (Eng& e : engines_) {
      zeltosdk_client_free(e.c);
      e.c = nullptr;
      e.cc = nullptr;
    }
    kick();
  }

  // The range test matters because parse_token accepts any number. Without it a foreign token
  // could index past engines_.
  bool engine_of(const zelto_linkserver::Connection& c, int* engine, uint32_t* epoch) const {
    return parse_token(c.token, engine, epoch) && *engine >= 0 &&
           static_cast<size_t>(*engine) < engines_.size();
  }

  // Sees frames that reach the link server and keeps those the trace needs: confirmed sends go to
  // server_got and joins to joins_seen. A connection whose token names no engine of this run is
  // ignored.
  void observe(const zelto_linkserver::Connection& c, const zelto_linkserver::Frame& f) {
    int from = -1;
    uint32_t epoch = 0;
    if (!engine_of(c, &from, &epoch)) return;
    auto got = [&](const char* kind, const std::string& id) {
      if (!tracked_id(id)) return;  // push, chat and DTMF texts are not confirmed
      trace_.server_got.push_back(ServerGot{from, epoch, c.id, kind, id});
    };
    if (f.uri == sdk::PUserAppRouteMsg::uri) {
      sdk::PUserAppRouteMsg m;
      f.decode(m);
      if (m.appid != 0) return;  // chat messages are not confirmed
      got("app", m.load);
      // The server echoes it on the same connection right after this.
      trace_.handed.push_back(Handed{from, c.id, from, "app", m.load});
    } else if (f.uri == sess::PP2PMessage2::uri) {
      std::string id;
      if (instant_id(f.bytes, &id)) got("im", id);
    } else if (f.uri == sess::PChanMessage::uri) {
      sess::PChanMessage m;
      f.decode(m);
      got("chan", m.MsgData);
    } else if (f.uri == sdk::PUserJoinMediaGroup::uri) {
      sdk::PUserJoinMediaGroup j;
      f.decode(j);
      trace_.joins_seen.push_back(JoinSeen{from, epoch, j.gid});
    }
  }

  // Ids of confirmed sends: "e<engine><a|i|c><n>".
  static bool tracked_id(const std::string& id) {
    // The kind letter is looked for at position 2, which relies on one-digit engine indexes.
    // "e0a12" passes, while "e0o3" from send_other and "q7" from a query do not.
    return id.size() >= 4 && id[0] == 'e' && (id[2] == 'a' || id[2] == 'i' || id[2] == 'c');
  }

  // The message id of an envelope that carries an instant message.
  static bool instant_id(const std::string& envelope_frame, std::string* id) {
    // Two layers are unpacked: the envelope frame, then its payload, which is a complete frame
    // with a header of its own. The outer uri is left to the callers, and *id stays untouched
    // unless the inner frame is an instant message.
    sdk::FrameHeader h;
    if (!sdk::readFrameHeader(envelope_frame, h)) return false;
    sess::PP2PMessage2 env;
    sdk::sox::Unpack body = sdk::frameBody(envelope_frame);
    env.unmarshal(body);
    sdk::FrameHeader inner;
    if (!sdk::readFrameHeader(env.payload, inner) || inner.uri != sess::PIMMessage::uri)
      return false;
    sess::PIMMessage im;
    sdk::sox::Unpack ib = sdk::frameBody(env.payload);
    im.unmarshal(ib);
    *id = im.data;
    return true;
  }

  // Sends one envelope and records it only if send_raw accepted it, so the trace does not claim a
  // delivery to a connection that was gone. Envelopes without a tracked instant message are sent
  // but not recorded.
  void hand(zelto_linkserver::ConnId to, const std::string& frame) {
    if (!world_.link.send_raw(to, frame)) return;
    std::string id;
    if (!instant_id(frame, &id) || !tracked_id(id)) return;
    zelto_linkserver::Connection* c = world_.link.connection(to);
    int engine = -1;
    uint32_t epoch = 0;
    if (!c || !engine_of(*c, &engine, &epoch)) return;
    // The sender is read from the id, so "e1i4" came from engine 1, while the receiver comes from
    // the token of the target connection.
    const int from = id.size() > 1 && id[0] == 'e' ? id[1] - '0' : -1;
    trace_.handed.push_back(Handed{engine, to, from, "im", id});
  }

  // Envelopes between peers, with the schedule's peer fault.
  void relay(zelto_linkserver::ConnId to, const std::string& frame) {
    // 1 doubles each envelope, with an entry in the trace for each copy sent; 2 swaps neighbours;
    // any other value passes envelopes straight on.
    switch (peer_fault_) {
      case 1:
        hand(to, frame);
        hand(to, frame);
        break;
      case 2:
        // The first envelope waits and the next one overtakes it: A then B arrive as B then A,
        // after which the queue is empty and the pairing starts again. The two may be for
        // different connections.
        if (held_.empty()) {
          held_.emplace_back(to, frame);
        } else {
          hand(to, frame);
          flush_held();
        }
        break;
      default: hand(to, frame); break;
    }
  }
  // Releases the oldest first. Without a flush when the fault changes or heals, an envelope with
  // no successor would stay held and look lost.
  void flush_held() {
    while (!held_.empty()) {
      auto h = held_.front();
      held_.pop_front();
      hand(h.first, h.second);
    }
  }

  // Looks the connection up by the engine's current account. Callers take 0 to mean that there is
  // none and then skip their step.
  zelto_linkserver::ConnId server_conn(const Eng& e) { return world_.conn_of(e.account); }

  uint32_t uid_of(const std::string& account) { return world_.uid_of(kVid, account); }

  // Null in a one-engine schedule. Callers then fall back to the peer "zed", an account no engine
  // uses, or drop the step.
  Eng* other(const Eng& e) {
    if (engines_.size() < 2) return nullptr;
    return &engines_[e.index == 0 ? 1 : 0];
  }

  // ---- steps ----

  void play(const Step& st) {
    Eng& e = engines_[std::min<size_t>(st.engine, engines_.size() - 1)];
    switch (st.kind) {
      case Kind::kStop: stop_step(e, st.a); return;
      case Kind::kKick:
      case Kind::kGarbage:
        if (e.stopped) return;  // the stopped engine's steps are skipped
        break;
      default: break;
    }
    switch (st.kind) {
      case Kind::kCut: proxy_.cut(); break;
      case Kind::kCutAt:
        proxy_.cut_at(st.a == 0 ? Direction::kToServer : Direction::kToClient, st.b);
        break;
      case Kind::kStall: proxy_.stall(st.a); break;
      case Kind::kDelay: proxy_.set_delay(st.a); break;
      case Kind::kSplit: proxy_.set_split(st.a != 0); break;
      case Kind::kRefuse: proxy_.set_refuse(st.a != 0); break;
      case Kind::kLoginMode:
        world_.link.set_login_mode(st.a == 0   ? zelto_linkserver::LoginMode::kAccept
                                   : st.a == 1 ? zelto_linkserver::LoginMode::kRefuse
                                               : zelto_linkserver::LoginMode::kSilent,
                                   static_cast<uint16_t>(st.b));
        break;
      case Kind::kCloseOnLogin: world_.link.set_close_on_login(st.a); break;
      case Kind::kKick: {
        const auto c = server_conn(e);
        if (c) world_.link.kick(c);
        break;
      }
      case Kind::kJoinResult: features_->set_join_result(static_cast<uint16_t>(st.a)); break;
      case Kind::kAnswerJoins: features_->set_answer_joins(st.a != 0); break;
      case Kind::kAnswerCounts: features_->set_answer_counts(st.a != 0); break;
      case Kind::kPeerFault:
        peer_fault_ = st.a;
        if (peer_fault_ != 2) flush_held();
        break;
      case Kind::kGarbage: garbage(e, st.a, st.b); break;
      case Kind::kAccountFault:
        world_.account.set_fault(st.a == 1   ? zelto_accountserver::Fault::kAnswer500
                                 : st.a == 2 ? zelto_accountserver::Fault::kCloseAtOnce
                                 : st.a == 3 ? zelto_accountserver::Fault::kNeverAnswer
                                             : zelto_accountserver::Fault::kNone);
        break;
      case Kind::kAccountDelay: account_proxy_.set_delay(st.a); break;
      case Kind::kReportSilent: world_.report.set_silent(st.a != 0); break;
      default: with_engine(e, [&] { call(e, st); }); break;
    }
  }

  void garbage(Eng& e, uint32_t form, uint32_t size) {
    const auto c = server_conn(e);
    if (!c) return;
    std::string body;
    // The bytes depend only on schedule seed, size and form, so a replay injects the same ones.
    // Seed 7, size 10 and form 2 give 7 * 31 + 10 + 2 = 229.
    zelto_chaos::Rng rng(sched_.seed * 31 + size + form);
    for (uint32_t i = 0; i < size; ++i) body.push_back(static_cast<char>(rng.range(0, 255)));
    // Forms 0 and 1 use the whole body, with and without a frame around it. Form 2 and the default
    // reduce size to 0 to 9: size 23 gives 3, and size 20 gives 0.
    switch (form) {
      case 0: world_.link.inject(c, zelto_test::raw_frame(0x12340077, 200, body)); break;
      case 1: world_.link.inject(c, body); break;
      case 2:
        world_.link.inject(c, zelto_test::raw_frame_len(size % 10, 0x000C0004, 200, ""));
        break;
      default:
        world_.link.inject(c, zelto_test::envelope_frame(body.substr(0, size % 10)));
        break;
    }
  }

  // Gives ids such as "e0a5". The counter is shared by all kinds, so the numbers of one kind rise
  // but may have gaps.
  std::string next_id(Eng& e, char kind) {
    return "e" + std::to_string(e.index) + kind + std::to_string(e.msg_n++);
  }

  void login(Eng& e, uint32_t variant) {
    ++e.epoch;
    // A login during a session ends it first; the new one may be another account.
    e.account = kAccounts[e.index][variant % 2];
    begin_call(e, "login", {e.account});
    engine(e).user_login(kVid, e.account, token_for(e.index, e.epoch), 0, "dev-chaos");
  }

  void join(Eng& e, const std::string& ch) {
    et(e).joined_gids[e.epoch].insert(sdk::channel_gid(kVid, ch));
    begin_call(e, "join", {ch});
    engine(e).channels().user_channel_join(ch);
  }

  void call(Eng& e, const Step& st) {
    InterfaceLinkD& g = engine(e);
    const std::string ch = channel_name(st.a);
    switch (st.kind) {
      case Kind::kLogin:
        login(e, st.a);
        break;
      case Kind::kSecondLogin:
        // The second comes while the first is still under way (or logged in).
        login(e, st.a);
        end_call(e);
        if (e.stopped) break;  // stopped inside a callback of the first
        login(e, st.a + 1);
        break;
      case Kind::kLogout:
        begin_call(e, "logout");
        g.user_logout();
        break;
      case Kind::kJoin:
        join(e, ch);
        break;
      case Kind::kJoinSeveral:
        // Back to back, each before the answer of the one before.
        for (uint32_t k = 0; k < st.b && !e.stopped; ++k) {
          if (k > 0) end_call(e);
          join(e, channel_name((st.a + k) % kChannels));
        }
        break;
      case Kind::kLeave: {
        // The API object puts the last channel in place of an empty name.
        const std::string name = st.b ? g.channels().channelForTest() : ch;
        begin_call(e, "leave", {name});
        g.channels().user_channel_leave(name);
        break;
      }
      case Kind::kQuery:
        begin_call(e, "query", {ch});
        g.channels().user_channel_query_num(ch, "q" + std::to_string(e.msg_n++));
        break;
      case Kind::kInvite: {
        Eng* o = other(e);
        if (st.b == 2) {
          begin_call(e, "invite_phone", {ch});
          g.invitations().user_invite_phone(ch, "5550100", 0);
          break;
        }
        const std::string peer = st.b == 0 && o ? o->account : "zed";
        const uint32_t uid = e.msg_n % 2 ? uid_of(peer) : 0;
        begin_call(e, "invite", {ch, peer}, {uid});
        g.invitations().user_invite_user(ch, peer, uid);
        break;
      }
      case Kind::kInviteAnswer: {
        Eng* o = other(e);
        const std::string peer = o ? o->account : "zed";
        const std::string c2 = channel_name(st.b);
        const uint32_t uid = uid_of(peer);
        if (st.a == 0) {
          begin_call(e, "invite_accept", {c2, peer}, {uid});
          g.invitations().user_invite_accept(c2, peer, uid);
        } else if (st.a == 1) {
          begin_call(e, "invite_refuse", {c2, peer}, {uid});
          g.invitations().user_invite_refuse(c2, peer, uid);
        } else {
          begin_call(e, "invite_end", {c2, peer}, {0});
          g.invitations().user_invite_end(c2, peer, 0);
        }
        break;
      }
      case Kind::kSendApp: {
        const std::string id = next_id(e, 'a');
        begin_call(e, "send_app", {"app", id});
        g.messaging().user_send_app_msg(id, id);
        break;
      }
      case Kind::kSendInstant: {
        Eng* o = other(e);
        if (!o) break;
        const std::string id = next_id(e, 'i');
        begin_call(e, "send_instant", {"im", id, o->account});
        g.messaging().user_send_instant_msg(o->account, uid_of(o->account), id, id);
        break;
      }
      case Kind::kSendChannel: {
        const std::string id = next_id(e, 'c');
        begin_call(e, "send_channel", {"chan", id, ch});
        g.messaging().user_send_channel_msg(ch, id, id, st.b ? 2 : 0);
        break;
      }
      case Kind::kSendOther: {
        Eng* o = other(e);
        const std::string peer = o ? o->account : "zed";
        const std::string id = next_id(e, 'o');
        begin_call(e, "send_other", {id}, {st.a});
        if (st.a == 0)
          g.messaging().user_send_push_msg(peer, uid_of(peer), id, id);
        else if (st.a == 1)
          g.messaging().user_send_chat_msg(peer, uid_of(peer), id, id);
        else
          g.messaging().user_send_dtmf_msg(uid_of(peer), "12#", id);
        break;
      }
      case Kind::kBackground:
        e.background = st.a != 0;
        begin_call(e, "background", {}, {st.a});
        g.user_set_background(st.a != 0);
        break;
      case Kind::kNetStatus:
        e.net_down = st.a == 0;
        begin_call(e, "net_status", {}, {st.a});
        g.user_setNetworkStatus(st.a != 0);
        break;
      case Kind::kPing:
        begin_call(e, "ping");
        g.user_ping();
        break;
      default: return;
    }
    end_call(e);
  }

  // ---- the end of a schedule ----

  void heal() {
    proxy_.resume();
    proxy_.set_delay(0);
    proxy_.set_split(false);
    proxy_.set_refuse(false);
    proxy_.cut_at(Direction::kToServer, UINT64_MAX);
    proxy_.cut_at(Direction::kToClient, UINT64_MAX);
    account_proxy_.resume();
    account_proxy_.set_delay(0);
    world_.link.set_login_mode(zelto_linkserver::LoginMode::kAccept);
    world_.link.set_close_on_login(0);
    world_.account.set_fault(zelto_accountserver::Fault::kNone);
    world_.report.set_silent(false);
    features_->set_join_result(200);
    features_->set_answer_joins(true);
    features_->set_answer_counts(true);
    peer_fault_ = 0;
    flush_held();
    // The application back in the foreground with its network: in the
    // background no ping runs, so a link dropped by setNetworkStatus(0) is
    // found dead only through these (documented).
    for (Eng& e : engines_) {
      // A stop still waiting for a callback is made now.
      if (e.armed) stop_now(e, 0);
      if (e.background) {
        with_engine(e, [&] {
          e.background = false;
          begin_call(e, "background", {}, {0});
          engine(e).user_set_background(false);
          end_call(e);
        });
      }
      if (e.net_down) {
        with_engine(e, [&] {
          e.net_down = false;
          begin_call(e, "net_status", {}, {1});
          engine(e).user_setNetworkStatus(true);
          end_call(e);
        });
      }
    }
  }

  bool settled(Eng& e) {
    if (e.stopped) return true;
    InterfaceLinkD& g = engine(e);
    const uint32_t state = g.stateForTest();
    if (state == kStateClosed) return true;
    if (state != kStateLogined || !g.login_answeredForTest()) return false;
    const auto& stream = g.connForTest().kept_stream();
    return stream && !stream->closed();
  }

  void settle_and_record() {
    auto all_settled = [this] {
      for (Eng& e : engines_)
        if (!settled(e)) return false;
      return true;
    };
    if (!run_until(all_settled, kSettleMs)) {
      for (Eng& e : engines_) {
        if (settled(e)) continue;  // a stopped engine counts as settled
        trace_.notes.push_back("engine " + std::to_string(e.index) + " did not settle within " +
                               std::to_string(kSettleMs) + " ms after the faults ended (state " +
                               std::to_string(engine(e).stateForTest()) + ")");
      }
    }
    // In-flight frames arrive; then the links that are still up are the ones
    // that stayed up.
    run_until([] { return false; }, kDrainMs);
    flush_held();
    run_until([] { return false; }, kDrainMs);
    for (Eng& e : engines_) {
      if (e.stopped) continue;
      EngineTrace& t = et(e);
      t.healed_logined = settled(e) && engine(e).stateForTest() == kStateLogined;
      t.healed_conn_id = engine(e).connIDForTest();
      t.healed_server_conn = t.healed_logined ? server_conn(e) : 0;
      t.healed_entry = t.entries.size();
      for (uint32_t c = 0; c < kChannels; ++c) {
        const std::string ch = channel_name(c);
        if (t.healed_logined &&
            features_->is_member(sdk::channel_gid(kVid, ch), t.healed_server_conn))
          t.healed_groups.insert(ch);
      }
    }
  }

  void finish() {
    for (Eng& e : engines_) {
      if (e.stopped || engine(e).stateForTest() == kStateClosed) continue;
      with_engine(e, [&] {
        begin_call(e, "logout");
        engine(e).user_logout();
        end_call(e);
      });
    }
    // The last time-outs of pending queries, joins and invitations.
    const uint32_t quiet = std::max({settings_.query_timeout_ms, settings_.join_timeout_ms,
                                     settings_.invite_timeout_ms,
                                     settings_.invite_phone_timeout_ms}) + 100;
    run_until([&] { return mynet::now_ms() >= last_call_ms_ + quiet; }, quiet + 200);
    for (Eng& e : engines_) {
      if (e.stopped) continue;  // its engine is gone, and with it what waited
      et(e).leftover_joins = engine(e).channels().pending_joinsForTest();
      et(e).leftover_queries = engine(e).channels().pending_queriesForTest();
    }
  }

  const Schedule& sched_;
  Trace trace_;
  zelto_test::World world_{ip_of(sched_.net)};
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features_;
  FaultProxy proxy_;
  FaultProxy account_proxy_;
  zelto::Settings settings_;
  std::vector<Eng> engines_;
  uint32_t peer_fault_ = 0;
  std::deque<std::pair<zelto_linkserver::ConnId, std::string>> held_;
  uint64_t last_call_ms_ = 0;
  std::atomic<uint64_t> seq_{0};  // Entry::seq; a stop may return on another thread
  uv_loop_t* run_loop_ = nullptr;
  uv_poll_t nest_poll_;
  uv_timer_t nest_timer_;
  int nest_open_ = 2;
};

void record_callback(void* user, const char* name, std::vector<std::string> s,
                     std::vector<uint32_t> n) {
  auto* e = static_cast<Runner::Eng*>(user);
  e->runner->on_callback(*e, name, std::move(s), std::move(n));
}

}  // namespace

zelto::Settings chaos_settings() {
  zelto::Settings s = zelto::Settings::defaults();
  s.report_flush_delay_ms = 10;
  s.login_timeout_ms = 150;
  s.account_check_ms = 1000;
  s.account_lookup_timeout_ms = 120;
  s.account_retry_delay_ms = 10;
  s.ping_interval_ms = 100;
  s.ping_ack_timeout_ms = 100;
  s.reconnect_window_ms = 800;
  s.query_timeout_ms = 250;
  s.join_timeout_ms = 250;
  s.invite_timeout_ms = 300;
  s.invite_phone_timeout_ms = 400;
  s.invite_dup_window_ms = 200;
  s.connect_timeout_ms = 300;
  s.resolve_timeout_ms = 300;
  s.connect_pacing_ms = 10;
  s.report_startup_ms = 5;
  s.report_resend_ms = 60;
  s.report_socket_retry_ms = 20;
  s.report_resolve_timeout_ms = 300;
  return s;
}

// 100 + 100 = 200 ms. Stall lengths are drawn from this, so changing either ping value gives an
// old seed a different schedule.
Timing chaos_timing() {
  const zelto::Settings s = chaos_settings();
  return Timing{s.ping_interval_ms + s.ping_ack_timeout_ms};
}

RunResult run_schedule(const Schedule& schedule) {
  const auto t0 = std::chrono::steady_clock::now();
  RunResult r;
  Schedule s = schedule;
  if (s.net == Net::kIpv6 && !zelto_test::ipv6_loopback_available()) {
    s.net = Net::kIpv4;
    r.ipv6_missing = true;
  }
  r.net = s.net;
  {
    Runner runner(s);
    r.trace = runner.run();
  }
  zelto_test::run_for(10);  // closes the servers' and proxies' handles
  r.violations = check(r.trace);
  r.wall_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
  return r;
}

// The seed fixes the schedule, not the exact interleaving, because steps are played against the
// real clock.
RunResult run_seed(uint64_t seed) { return run_schedule(generate(seed, chaos_timing())); }

std::string replay_command(uint64_t seed) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "chaos_tests";
  std::ostringstream os;
  os << "ZELTO_CHAOS_SEED=" << seed << ' ' << path << " --gtest_filter=ChaosReplay.Seed";
  const Schedule s = generate(seed, chaos_timing());
  if (s.net != Net::kIpv4) os << "  # over " << net_name(s.net);
  for (const Step& st : s.steps)
    if (st.kind == Kind::kStop)
      os << "  # with a stop of engine " << st.engine << " at +" << st.at_ms << "ms, "
         << stop_how_name(st.a);
  return os.str();
}

}  // namespace zelto_chaos
