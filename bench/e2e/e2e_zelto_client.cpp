// One end-to-end benchmark client on the library: the API object with its
// settings pointed at the benchmark's own servers, driven from the main thread
// while the library's loop runs on a thread lent by start(). See e2e_common.h
// for the driver protocol and e2e_bench.py for the workloads.
//
// usage: e2e_zelto_client ROLE link=IP:PORT account=IP:PORT report=IP:PORT name=ACCOUNT [...]
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "e2e_common.h"
#include "config/zelto_settings.h"
#include "mynetlib/send_budget.h"
#include "sdk2/zeltosdk/zelto_api.h"

namespace {

using e2e::now_ns;

thread_local bool t_in_send = false;   // set around a send on the application thread
thread_local bool t_refused = false;   // the send just called was refused

class Callbacks : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    uid_ = uid;
    logins.add();
  }
  void onLoginFailed(uint32_t ecode) override { login_failed = ecode; }
  void onLogout(uint32_t) override { logouts.add(); }
  void onReconnecting(uint32_t) override { ++reconnects; }
  void onMessageSent(std::string) override { sent.fetch_add(1, std::memory_order_relaxed); }
  void onMessageAppReceived(std::string msg) override {
    if (msg.compare(0, 7, "BARRIER") == 0)
      barriers.add();
    else
      app_received.fetch_add(1, std::memory_order_relaxed);
  }
  void onMessageInstantReceive(std::string account, uint32_t uid, std::string msg) override {
    if (on_instant) on_instant(account, uid, msg);
  }
  void onMessageChannelReceive(std::string, std::string, uint32_t, std::string) override {
    channel_received.fetch_add(1, std::memory_order_relaxed);
  }
  // What an application does with its log: keep a count, look for trouble.
  void onLog(std::string text) override {
    log_lines.fetch_add(1, std::memory_order_relaxed);
    // A line written on the application thread while a send is being called
    // is the library refusing that send.
    if (t_in_send && text.find(" not sent: ") != std::string::npos) {
      ++refused;
      t_refused = true;
    }
    if (text.find("ping ack timeout") != std::string::npos) ++ping_timeouts;
  }

  std::atomic<uint32_t> uid_{0};
  std::atomic<uint32_t> login_failed{0};
  e2e::Gate logins, logouts, barriers;
  std::atomic<uint64_t> sent{0}, app_received{0}, channel_received{0}, log_lines{0};
  std::atomic<uint64_t> refused{0}, ping_timeouts{0}, reconnects{0};
  std::function<void(const std::string&, uint32_t, const std::string&)> on_instant;
  std::function<void(const std::string&, const std::string&, uint32_t)> on_invite;
  std::function<void(const std::string&)> on_accepted;
  e2e::Gate joined;

  void onChannelJoined(std::string) override { joined.add(); }
  void onInviteReceived(std::string channel, std::string account, uint32_t uid) override {
    if (on_invite) on_invite(channel, account, uid);
  }
  void onInviteAcceptedByPeer(std::string channel, std::string, uint32_t) override {
    if (on_accepted) on_accepted(channel);
  }
};

// With the log level at "off" the refusal's log line never comes: the sender
// then keeps clear of the bound by reading what the library holds (for this
// benchmark only; the count is internal), so no send is refused unseen.
uint64_t g_quiet_limit = 0;  // 0: refusals are seen in the log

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

// Sends as an application under the library's send bound does: a refused
// send waits a little (for onMessageSent progress, or 1 ms: the bound also
// counts frames still being written, which raise no callback) and is sent
// again. Returns false when it stayed refused for timeout_ms.
template <typename Send>
bool send_until_accepted(Callbacks& cb, Send&& send, int64_t timeout_ms = 30000) {
  int64_t deadline = 0;  // read the clock only once refused: the usual send costs no more
  if (g_quiet_limit) {
    while (mynet::send_budget_held() > g_quiet_limit) {
      if (deadline == 0) deadline = now_ns() + timeout_ms * 1000000;
      if (now_ns() > deadline) return false;
      wait_value(cb.sent, cb.sent.load(std::memory_order_relaxed) + 1, 1);
    }
    send();
    return true;
  }
  for (;;) {
    const uint64_t before = cb.sent.load(std::memory_order_relaxed);
    t_in_send = true;
    t_refused = false;
    send();
    t_in_send = false;
    if (!t_refused) return true;
    if (deadline == 0) deadline = now_ns() + timeout_ms * 1000000;
    if (now_ns() > deadline) return false;
    wait_value(cb.sent, before + 1, 1);
  }
}

int fail(const char* why) { return e2e::fail("e2e_zelto_client", why); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: e2e_zelto_client ROLE key=value...");
  const std::string role = argv[1];
  auto args = e2e::parse_args(argc, argv, 2);
  auto num = [&](const char* k, long dflt) { return e2e::arg_num(args, k, dflt); };
  if (role == "noop") return e2e::noop();

  zelto::Settings s = zelto::Settings::defaults();
  std::string link_ip, account_ip, report_ip;
  uint16_t link_port = 0, account_port = 0, report_port = 0;
  if (!split_endpoint(args["link"], &link_ip, &link_port) ||
      !split_endpoint(args["account"], &account_ip, &account_port) ||
      !split_endpoint(args["report"], &report_ip, &report_port))
    return fail("link=, account= and report= IP:PORT are required");
  s.linkd_host = link_ip;
  s.linkd_builtin_ips = {link_ip, link_ip, link_ip, link_ip};
  s.linkd_port = link_port;
  s.linkd_alt_ports = {link_port, link_port};
  s.account_host = account_ip;
  s.account_port = account_port;
  s.report_host = report_ip;
  s.report_port = report_port;
  // bound=BYTES: the send bound; log=off: no log line is formatted.
  if (num("bound", 0) > 0) s.send_queue_max_bytes = static_cast<uint64_t>(num("bound", 0));
  if (args["log"] == "off") {
    s.log_level = zelto::LogLevel::off;
    const uint64_t margin = 64 << 10;  // well above one message's share of the bound
    g_quiet_limit = s.send_queue_max_bytes > 2 * margin ? s.send_queue_max_bytes - margin : margin;
  }

  const std::string name = args.count("name") ? args["name"] : "zb";
  // Never destroyed: the library's loop runs until the process ends.
  auto* api = new zelto_sdk::ZeltoAPI(s);
  auto* cb = new Callbacks();
  api->callbackSet(cb);
  std::thread([api] { api->start(); }).detach();

  auto login = [&](uint64_t nth) {
    api->login("zbench", name, "tk", 0, "dev-" + name);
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
    api->logout();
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
          *cb, [&] { api->messageChannelSend("zb-sink", payload, "c" + std::to_string(i)); });
    const int64_t t_calls = now_ns();
    accepted = accepted && send_until_accepted(*cb, [&] { api->messageAppSend("BARRIER", "barrier"); });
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
      api->messageInstantSend(peer, peer_uid, "A" + e2e::stamped(size - 1, now_ns()),
                              "a" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      api->messageInstantSend(peer, peer_uid, "B" + e2e::stamped(size - 1, now_ns()),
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
        api->channelInviteAccept(inv.channel, inv.account, inv.uid);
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
      api->channelInviteUser(channel, peer, peer_uid);
      ok = accepted.wait_at_least(static_cast<uint64_t>(i) + 1, 5000);
      api->channelInviteEnd(channel, peer, peer_uid);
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
    api->channelJoin("zb-idle");
    if (!cb->joined.wait_at_least(1, 10000)) return fail("join failed");
    if (num("bg", 0)) api->setBackground(1);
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
        api->messageInstantSend(peer, peer_uid, payload, name + "-" + std::to_string(i));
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
      api->messageInstantSend(account, from, msg, "q" + std::to_string(k.fetch_add(1)));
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
      api->messageInstantSend(peer, peer_uid, e2e::stamped(size, t0), "p" + std::to_string(i));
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
      api->messageInstantSend(peer, peer_uid, e2e::stamped(16, now_ns()), "t" + std::to_string(i++));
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
          api->messageChannelSend("zb-burst", payload, "b" + std::to_string(posted));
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
      api->messageAppSend("BARRIER", "barrier");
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
  r.num("log_lines", static_cast<double>(cb->log_lines));
  r.print(e2e::usage());
  e2e::wait_for_driver();
  std::fflush(stdout);
  _exit(0);
}
