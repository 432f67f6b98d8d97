// One end-to-end benchmark client on the library's C interface: a client with
// its options pointed at the benchmark's own servers, driven from the main
// thread while the client's loop runs on its own thread. See e2e_common.h for
// the driver protocol and e2e_bench.py for the workloads.
//
// usage: e2e_zelto_client ROLE link=IP:PORT account=IP:PORT report=IP:PORT name=ACCOUNT [ca=FILE]
//        [...]
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "e2e_common.h"
#include "zeltosdk/zeltosdk_c.h"

namespace {

using e2e::now_ns;

std::string str(const char* p, size_t n) { return std::string(p, n); }

class Callbacks {
 public:
  // The slots of zeltosdk_callbacks, each forwarding to this object (user).
  static zeltosdk_callbacks table() {
    zeltosdk_callbacks t{};
    t.size = sizeof(t);
    t.on_login_success = [](void* u, uint32_t uid, uint32_t) {
      of(u).uid_ = uid;
      of(u).logins.add();
    };
    t.on_login_failed = [](void* u, uint32_t ecode) { of(u).login_failed = ecode; };
    t.on_logout = [](void* u, uint32_t) { of(u).logouts.add(); };
    t.on_reconnecting = [](void* u, uint32_t) { ++of(u).reconnects; };
    t.on_message_sent = [](void* u, const char*, size_t) {
      of(u).sent.fetch_add(1, std::memory_order_relaxed);
    };
    // An accepted send that did not go out (a lost link, a stop): counted, not sent again.
    t.on_message_failed = [](void* u, const char*, size_t, uint32_t) {
      of(u).failed.fetch_add(1, std::memory_order_relaxed);
    };
    t.on_message_app_received = [](void* u, const char* msg, size_t len) {
      if (len >= 7 && std::memcmp(msg, "BARRIER", 7) == 0)
        of(u).barriers.add();
      else
        of(u).app_received.fetch_add(1, std::memory_order_relaxed);
    };
    t.on_message_instant_receive = [](void* u, const char* account, size_t account_len,
                                      uint32_t uid, const char* msg, size_t msg_len) {
      if (of(u).on_instant) of(u).on_instant(str(account, account_len), uid, str(msg, msg_len));
    };
    t.on_message_channel_receive = [](void* u, const char*, size_t, const char*, size_t, uint32_t,
                                      const char*, size_t) {
      of(u).channel_received.fetch_add(1, std::memory_order_relaxed);
    };
    // What an application does with its log: keep a count, look for trouble.
    t.on_log = [](void* u, const char* line, size_t len) {
      of(u).log_lines.fetch_add(1, std::memory_order_relaxed);
      if (std::strstr(line, "ping ack timeout") != nullptr) ++of(u).ping_timeouts;
      (void)len;
    };
    t.on_channel_joined = [](void* u, const char*, size_t) { of(u).joined.add(); };
    t.on_invite_received = [](void* u, const char* channel, size_t channel_len,
                              const char* account, size_t account_len, uint32_t uid) {
      if (of(u).on_invite) of(u).on_invite(str(channel, channel_len), str(account, account_len), uid);
    };
    t.on_invite_accepted_by_peer = [](void* u, const char* channel, size_t channel_len,
                                      const char*, size_t, uint32_t) {
      if (of(u).on_accepted) of(u).on_accepted(str(channel, channel_len));
    };
    return t;
  }

  std::atomic<uint32_t> uid_{0};
  std::atomic<uint32_t> login_failed{0};
  e2e::Gate logins, logouts, barriers;
  std::atomic<uint64_t> sent{0}, failed{0}, app_received{0}, channel_received{0}, log_lines{0};
  std::atomic<uint64_t> refused{0}, ping_timeouts{0}, reconnects{0};
  std::function<void(const std::string&, uint32_t, const std::string&)> on_instant;
  std::function<void(const std::string&, const std::string&, uint32_t)> on_invite;
  std::function<void(const std::string&)> on_accepted;
  e2e::Gate joined;

 private:
  static Callbacks& of(void* user) { return *static_cast<Callbacks*>(user); }
};

bool split_endpoint(const std::string& text, std::string* ip, uint16_t* port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *ip = text.substr(0, colon);
  *port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return *port != 0;
}

bool wait_value(const std::atomic<uint64_t>& v, uint64_t want, int64_t timeout_ms) {
  const int64_t deadline = now_ns() + timeout_ms * 1000000;
  while (v.load(std::memory_order_relaxed) < want) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Sends as an application under the library's send bound does: a send the
// call refuses (ZELTOSDK_ERR_SEND_BOUND) waits a little (for on_message_sent
// progress, or 1 ms: the bound also counts frames still being written, which
// raise no callback) and is sent again. Returns false when it stayed refused
// for timeout_ms, or the call refused it for another reason.
template <typename Send>
bool send_until_accepted(Callbacks& cb, Send&& send, int64_t timeout_ms = 30000) {
  int64_t deadline = 0;  // read the clock only once refused: the usual send costs no more
  for (;;) {
    const uint64_t before = cb.sent.load(std::memory_order_relaxed);
    const int rc = send();
    if (rc == ZELTOSDK_OK) return true;
    if (rc != ZELTOSDK_ERR_SEND_BOUND) return false;
    ++cb.refused;
    if (deadline == 0) deadline = now_ns() + timeout_ms * 1000000;
    if (now_ns() > deadline) return false;
    wait_value(cb.sent, before + 1, 1);
  }
}

int app_send(zeltosdk_client* c, const std::string& msg, const std::string& id) {
  return zeltosdk_message_app_send(c, msg.data(), msg.size(), id.data(), id.size());
}
int channel_send(zeltosdk_client* c, const std::string& channel, const std::string& msg,
                 const std::string& id) {
  return zeltosdk_message_channel_send(c, channel.data(), channel.size(), msg.data(), msg.size(),
                                       id.data(), id.size());
}
int instant_send(zeltosdk_client* c, const std::string& account, uint32_t uid,
                 const std::string& msg, const std::string& id) {
  return zeltosdk_message_instant_send(c, account.data(), account.size(), uid, msg.data(),
                                       msg.size(), id.data(), id.size());
}

int fail(const char* why) { return e2e::fail("e2e_zelto_client", why); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: e2e_zelto_client ROLE key=value...");
  const std::string role = argv[1];
  auto args = e2e::parse_args(argc, argv, 2);
  auto num = [&](const char* k, long dflt) { return e2e::arg_num(args, k, dflt); };
  if (role == "noop") return e2e::noop();

  std::string link_ip, account_ip, report_ip;
  uint16_t link_port = 0, account_port = 0, report_port = 0;
  if (!split_endpoint(args["link"], &link_ip, &link_port) ||
      !split_endpoint(args["account"], &account_ip, &account_port) ||
      !split_endpoint(args["report"], &report_ip, &report_port))
    return fail("link=, account= and report= IP:PORT are required");
  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  o.link_host = link_ip.c_str();
  for (const char*& a : o.link_addresses) a = link_ip.c_str();
  o.link_port = link_port;
  o.link_alt_ports[0] = o.link_alt_ports[1] = link_port;
  o.account_host = account_ip.c_str();
  o.account_port = account_port;
  o.report_host = report_ip.c_str();
  o.report_port = report_port;
  // bound=BYTES: the send bound; log=off: no log line is formatted.
  if (num("bound", 0) > 0) o.send_queue_max_bytes = static_cast<uint64_t>(num("bound", 0));
  if (args["log"] == "off") o.log_level = ZELTOSDK_LOG_OFF;
  // ca=FILE: the link and the account lookup over TLS, trusting that CA; the
  // certificates name the addresses, so the names checked are the defaults.
  const std::string ca = args["ca"];
  if (!ca.empty()) {
    o.link_tls = o.account_tls = 1;
    o.link_tls_ca_file = o.account_tls_ca_file = ca.c_str();
  }

  const std::string name = args.count("name") ? args["name"] : "zb";
  // Never freed: the client runs until the process ends.
  auto* cb = new Callbacks();
  const zeltosdk_callbacks table = Callbacks::table();
  zeltosdk_client* c = zeltosdk_client_new(&o, &table, cb);
  if (!c) return fail("zeltosdk_client_new failed");
  const std::string dev = "dev-" + name;
  auto login = [&](uint64_t nth) {
    zeltosdk_login(c, "zbench", 6, name.data(), name.size(), "tk", 2, 0, dev.data(), dev.size());
    return cb->logins.wait_at_least(nth, 30000);
  };

  const int64_t t_login0 = now_ns();
  if (!login(1)) return fail("login failed");
  const int64_t t_login1 = now_ns();
  const uint32_t uid = cb->uid_;
  e2e::Result r;
  const std::string peer = args["peer"];
  const uint32_t peer_uid = static_cast<uint32_t>(num("peer_uid", 0));
  const size_t size = static_cast<size_t>(num("size", 100));
  const long n = num("n", 1000);

  if (role == "login") {
    zeltosdk_logout(c);
    const bool out = cb->logouts.wait_at_least(1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t t2 = now_ns();
    const bool again = login(2);
    const int64_t t3 = now_ns();
    r.num("first_ms", (t_login1 - t_login0) / 1e6)
        .num("again_ms", again && out ? (t3 - t2) / 1e6 : -1);
  } else if (role == "send") {
    // n channel messages to a channel nobody joined (the server reads and
    // drops them), then an application message the server echoes: when the
    // echo is back, the server has read all n.
    const std::string payload(size, 'x');
    const int64_t t0 = now_ns();
    bool accepted = true;
    for (long i = 0; i < n && accepted; ++i)
      accepted = send_until_accepted(
          *cb, [&] { return channel_send(c, "zb-sink", payload, "c" + std::to_string(i)); });
    const int64_t t_calls = now_ns();
    accepted = accepted && send_until_accepted(*cb, [&] { return app_send(c, "BARRIER", "barrier"); });
    const bool done = accepted && cb->barriers.wait_at_least(1, 300000);
    const int64_t t1 = now_ns();
    wait_value(cb->sent, static_cast<uint64_t>(n) + 1, 10000);
    r.num("n", static_cast<double>(n))
        .num("ok", done)
        .num("rate", done ? n / ((t1 - t0) / 1e9) : 0)
        .num("call_rate", n / ((t_calls - t0) / 1e9))
        .num("refused", static_cast<double>(cb->refused));
  } else if (role == "recv" || role == "gaprecv") {
    std::atomic<uint64_t> got{0};
    std::atomic<int64_t> t_first{0}, t_last{0};
    std::mutex m;
    std::vector<double> second;  // gaprecv: delay of the second of each pair, ms
    cb->on_instant = [&](const std::string&, uint32_t, const std::string& msg) {
      const uint64_t k = got.fetch_add(1, std::memory_order_relaxed) + 1;
      if (k == 1) t_first = now_ns();
      if (k == static_cast<uint64_t>(n)) t_last = now_ns();
      if (role == "gaprecv" && msg.size() > 1 && msg[0] == 'B') {
        const double d = (now_ns() - std::strtoll(msg.c_str() + 1, nullptr, 10)) / 1e6;
        std::lock_guard<std::mutex> l(m);
        second.push_back(d);
      }
    };
    e2e::say_ready("uid=" + std::to_string(uid));
    const bool done = wait_value(got, static_cast<uint64_t>(n), 300000);
    std::lock_guard<std::mutex> l(m);
    r.num("received", static_cast<double>(got)).num("ok", done)
        .num("t_first", static_cast<double>(t_first)).num("t_last", static_cast<double>(t_last))
        .num("second_p50_ms", e2e::percentile(second, 0.5))
        .num("second_p99_ms", e2e::percentile(second, 0.99));
  } else if (role == "gapsend") {
    // Pairs of messages 2 ms apart, 30 ms between pairs.
    e2e::say_ready("uid=" + std::to_string(uid));
    for (long i = 0; i < n / 2; ++i) {
      instant_send(c, peer, peer_uid, "A" + e2e::stamped(size - 1, now_ns()),
                   "a" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      instant_send(c, peer, peer_uid, "B" + e2e::stamped(size - 1, now_ns()),
                   "b" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    r.num("ok", wait_value(cb->sent, static_cast<uint64_t>(n / 2 * 2), 30000));
  } else if (role == "invitee") {
    // Accepts every invitation from the application thread as soon as it
    // arrives (the library has just sent its automatic acknowledgement), as
    // an application's own thread would, and writes when it called accept to
    // the file the inviter reads.
    std::FILE* f = std::fopen(args["stamps"].c_str(), "wb");
    if (!f) return fail("stamps=FILE is required");
    struct Invite {
      std::string channel, account;
      uint32_t uid;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Invite> pending;
    bool stop = false;
    cb->on_invite = [&](const std::string& channel, const std::string& account, uint32_t from) {
      {
        std::lock_guard<std::mutex> l(m);
        pending.push_back({channel, account, from});
      }
      cv.notify_one();
    };
    std::thread acceptor([&] {
      std::unique_lock<std::mutex> l(m);
      for (;;) {
        cv.wait(l, [&] { return stop || !pending.empty(); });
        if (pending.empty()) return;
        const Invite inv = pending.front();
        pending.erase(pending.begin());
        l.unlock();
        const int64_t t = now_ns();
        zeltosdk_channel_invite_accept(c, inv.channel.data(), inv.channel.size(),
                                       inv.account.data(), inv.account.size(), inv.uid);
        std::fwrite(&t, sizeof(t), 1, f);
        std::fflush(f);
        l.lock();
      }
    });
    e2e::say_ready("uid=" + std::to_string(uid));
    e2e::wait_for_driver();
    {
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_one();
    acceptor.join();
    std::fclose(f);
  } else if (role == "inviter") {
    // One invitation at a time, each to a channel of its own; the delay of an
    // accept runs from the invitee's call to our onInviteAcceptedByPeer.
    e2e::Gate accepted;
    std::vector<int64_t> t_acc;
    std::mutex m;
    cb->on_accepted = [&](const std::string&) {
      {
        std::lock_guard<std::mutex> l(m);
        t_acc.push_back(now_ns());
      }
      accepted.add();
    };
    bool ok = true;
    for (long i = 0; i < n && ok; ++i) {
      const std::string channel = "zbinv-" + name + "-" + std::to_string(i);
      zeltosdk_channel_invite_user(c, channel.data(), channel.size(), peer.data(), peer.size(),
                                   peer_uid);
      ok = accepted.wait_at_least(static_cast<uint64_t>(i) + 1, 5000);
      zeltosdk_channel_invite_end(c, channel.data(), channel.size(), peer.data(), peer.size(),
                                  peer_uid);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::vector<double> delays;
    std::FILE* f = std::fopen(args["stamps"].c_str(), "rb");
    std::lock_guard<std::mutex> l(m);
    for (size_t i = 0; f && i < t_acc.size(); ++i) {
      int64_t t = 0;
      if (std::fread(&t, sizeof(t), 1, f) != 1) break;
      delays.push_back((t_acc[i] - t) / 1e6);
    }
    if (f) std::fclose(f);
    r.num("ok", ok && delays.size() == static_cast<size_t>(n))
        .num("accept_p50_ms", e2e::percentile(delays, 0.5))
        .num("accept_p99_ms", e2e::percentile(delays, 0.99));
  } else if (role == "idle") {
    // Logged in and joined, then nothing: the driver counts what it does.
    // bg=1: the application tells the library it went to the background.
    zeltosdk_channel_join(c, "zb-idle", 7);
    if (!cb->joined.wait_at_least(1, 10000)) return fail("join failed");
    if (num("bg", 0)) zeltosdk_set_background(c, 1);
    e2e::say_ready("uid=" + std::to_string(uid));
    e2e::wait_for_driver();
  } else if (role == "sendto") {
    const std::string payload(size, 'y');
    const e2e::Pacer pacer(num("rate", 0));
    e2e::say_ready("uid=" + std::to_string(uid));
    const int64_t t0 = now_ns();
    bool accepted = true;
    for (long i = 0; i < n && accepted; ++i) {
      pacer.before(i, t0);
      accepted = send_until_accepted(*cb, [&] {
        return instant_send(c, peer, peer_uid, payload, name + "-" + std::to_string(i));
      });
    }
    const int64_t t_calls = now_ns();
    const bool done = accepted && wait_value(cb->sent, static_cast<uint64_t>(n), 300000);
    r.num("t_start", static_cast<double>(t0)).num("ok", done)
        .num("call_rate", n / ((t_calls - t0) / 1e9))
        .num("refused", static_cast<double>(cb->refused));
  } else if (role == "pong") {
    std::atomic<uint64_t> k{0};
    cb->on_instant = [&](const std::string& account, uint32_t from, const std::string& msg) {
      instant_send(c, account, from, msg, "q" + std::to_string(k.fetch_add(1)));
    };
    e2e::say_ready("uid=" + std::to_string(uid));
    e2e::wait_for_driver();
    r.num("answered", static_cast<double>(k));
  } else if (role == "ping") {
    e2e::Gate replies;
    cb->on_instant = [&](const std::string&, uint32_t, const std::string&) { replies.add(); };
    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(n));
    bool ok = true;
    for (long i = 0; i < n && ok; ++i) {
      const int64_t t0 = now_ns();
      instant_send(c, peer, peer_uid, e2e::stamped(size, t0), "p" + std::to_string(i));
      ok = replies.wait_at_least(static_cast<uint64_t>(i) + 1, 5000);
      rtt.push_back((now_ns() - t0) / 1e3);
    }
    r.num("ok", ok).num("n", static_cast<double>(rtt.size()))
        .num("p50_us", e2e::percentile(rtt, 0.5)).num("p99_us", e2e::percentile(rtt, 0.99));
  } else if (role == "tick") {
    // One small message every 10 ms to the bursting client, stamped.
    e2e::say_ready("uid=" + std::to_string(uid));
    const long secs = num("secs", 60);
    const int64_t t_end = now_ns() + secs * 1000000000LL;
    auto next = std::chrono::steady_clock::now();
    long i = 0;
    while (now_ns() < t_end) {
      instant_send(c, peer, peer_uid, e2e::stamped(16, now_ns()), "t" + std::to_string(i++));
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    r.num("ticks", static_cast<double>(i));
  } else if (role == "burst") {
    std::mutex m;
    std::vector<double> delays;
    cb->on_instant = [&](const std::string&, uint32_t, const std::string& msg) {
      const double d = (now_ns() - e2e::stamp_of(msg)) / 1e6;
      std::lock_guard<std::mutex> l(m);
      delays.push_back(d);
    };
    e2e::say_ready("uid=" + std::to_string(uid));
    e2e::wait_for_driver();
    const long secs = num("secs", 60);
    // Backstops for this machine, not part of the measure: with more than
    // `cap` sends not yet handed on, wait until half of them are; past
    // rss_mb of memory, end the burst early (stopped_s says when).
    const uint64_t cap = static_cast<uint64_t>(num("cap", 400000));
    const long rss_cap_kb = num("rss_mb", 2048) * 1024;
    const std::string payload(size, 'z');
    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + secs * 1000000000LL;
    double stopped_s = 0;
    uint64_t posted = 0, pauses = 0;
    while (now_ns() < t_end) {
      if ((posted & 4095) == 0 && e2e::rss_kb() > rss_cap_kb) {
        stopped_s = (now_ns() - t0) / 1e9;
        break;
      }
      bool stuck = false;
      for (int j = 0; j < 256 && !stuck; ++j) {
        stuck = !send_until_accepted(*cb, [&] {
          return channel_send(c, "zb-burst", payload, "b" + std::to_string(posted));
        });
        if (!stuck) ++posted;
      }
      if (stuck) {
        stopped_s = (now_ns() - t0) / 1e9;
        break;
      }
      const uint64_t accepted = posted;
      if (accepted - cb->sent > cap) {
        ++pauses;
        wait_value(cb->sent, accepted - cap / 2, 30000);
      }
    }
    const int64_t t_stop = now_ns();
    // Ended early: the small messages keep coming until the burst's end.
    while (now_ns() < t_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A barrier lost with a dropped link is sent again; 30 s in all.
    bool drained = false;
    for (int k = 0; k < 6 && !drained; ++k) {
      app_send(c, "BARRIER", "barrier");
      drained = cb->barriers.wait_at_least(1, 5000);
    }
    const int64_t t_drained = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ticks still on their way
    std::vector<double> d;
    {
      std::lock_guard<std::mutex> l(m);
      d = delays;
    }
    const uint64_t accepted = posted;  // every one sent again until not refused
    r.num("ok", drained).num("posted", static_cast<double>(posted))
        .num("refused", static_cast<double>(cb->refused))
        .num("accepted", static_cast<double>(accepted))
        .num("sent_cb", static_cast<double>(cb->sent))  // barriers included
        .num("rate", accepted / ((t_drained - t0) / 1e9))
        .num("drain_ms", (t_drained - t_stop) / 1e6)
        .num("pauses", static_cast<double>(pauses))
        .num("stopped_s", stopped_s)
        .num("ticks_received", static_cast<double>(d.size()))
        .num("delay_p50_ms", e2e::percentile(d, 0.5))
        .num("delay_p99_ms", e2e::percentile(d, 0.99))
        .num("delay_max_ms", e2e::percentile(d, 1.0))
        .num("ping_ack_timeouts", static_cast<double>(cb->ping_timeouts))
        .num("reconnects", static_cast<double>(cb->reconnects));
  } else {
    return fail("unknown role");
  }
  r.num("log_lines", static_cast<double>(cb->log_lines))
      .num("send_failed", static_cast<double>(cb->failed));
  r.print(e2e::usage());
  e2e::wait_for_driver();
  std::fflush(stdout);
  _exit(0);
}
