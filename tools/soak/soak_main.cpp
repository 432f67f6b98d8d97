// zelto-soak [--minutes N] [--rate MSG_PER_S] [--cut-every-s S]
// zelto-soak --uplink-bps BYTES_PER_S [--minutes N] [--size BYTES]
// Two engines log in through the fault proxy to the development servers on
// loopback and send each other instant messages at a steady rate while the
// proxy cuts every link at a fixed interval. Prints the resident set size
// every minute and, at the end, whether every message sent while both links
// were up arrived exactly once and in order. Exit status 0 when it did and
// the resident size stayed flat (within 10%) once the bounded tables were full.
//
// With --uplink-bps, one engine sends instant messages of --size bytes
// (1,000) to the other as fast as the send bound takes them, for --minutes,
// through a proxy that carries at most BYTES_PER_S towards the server; the
// timers are the defaults. It then waits for the backlog to arrive and
// prints the messages confirmed, delivered, lost and duplicated, the ping
// time-outs and the reconnects. Exit status 0 when nothing confirmed was
// lost or duplicated and no ping timed out.
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accountserver/account_server.h"
#include "config/zelto_settings.h"
#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "linkserver/link_server.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/send_budget.h"
#include "report_server.h"
#include "log/zelto_log.h"
#include "session/im_dup_filter.h"
#include "session/interface_linkd.h"

using zelto::session::ImDupFilter;

namespace {

constexpr uint64_t kCutMarginMs = 300;  // a message this close before a cut may be in flight

// Reads the VmRSS line of the Linux proc file. The offset 6 skips "VmRSS:", and strtoull skips the
// blanks and stops before the unit. Returns 0 if the file or the line is absent.
uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// One engine and what it saw.
struct Peer : zelto_sdk::ICallBack {
  std::string account;
  uint32_t uid = 0;
  // Set by the engine's callbacks, but also cleared by the cut timer, which does not wait for the
  // engine to notice.
  bool linked = false;
  uint64_t reconnects = 0;
  std::unique_ptr<InterfaceLinkD> engine;
  // One bit per message, so that the bookkeeping hardly shows in the resident size.
  std::vector<bool> must_arrive;      // per seq sent: both were linked, no cut close by
  // Both vectors are resized together, so an index valid in got is valid in got_twice.
  std::vector<bool> got, got_twice;   // per seq of the other peer
  uint64_t sent = 0, received = 0, out_of_order = 0, foreign = 0;
  // Starts at -1 so that sequence number 0 counts as in order.
  int64_t last_seq = -1;

  void onLoginSuccess(uint32_t u, uint32_t) override {
    uid = u;
    linked = true;
  }
  void onReconnected(uint32_t) override {
    linked = true;
    ++reconnects;
  }
  void onReconnecting(uint32_t) override { linked = false; }
  void onLogout(uint32_t) override { linked = false; }
  void onLoginFailed(uint32_t) override { linked = false; }
  // A message reads like "soak-a:17", and the number after the colon is its index in the sender's
  // must_arrive. Text without a colon counts as foreign, which fails the run at the end.
  void onMessageInstantReceive(std::string, uint32_t, std::string msg) override {
    const size_t colon = msg.find(':');
    if (colon == std::string::npos) {
      ++foreign;
      return;
    }
    const uint64_t seq = std::strtoull(msg.c_str() + colon + 1, nullptr, 10);
    // Bounds the resize below, so that a garbled number cannot demand a huge vector.
    if (seq > (1ull << 32)) {
      ++foreign;
      return;
    }
    // With size 3 and seq 5 both grow to 6, and 3 and 4 stay false until they arrive.
    if (seq >= got.size()) {
      got.resize(seq + 1, false);
      got_twice.resize(seq + 1, false);
    }
    if (got[seq]) got_twice[seq] = true;
    got[seq] = true;
    ++received;
    // A duplicate counts here too, because of the <=. last_seq follows even a late message: for 5,
    // 3, 4 only the 3 is counted, since 4 is then compared with 3.
    if (static_cast<int64_t>(seq) <= last_seq) ++out_of_order;
    last_seq = static_cast<int64_t>(seq);
  }
};

struct Options {
  double minutes = 30;
  uint32_t rate = 1000;
  uint32_t cut_every_s = 30;
  uint64_t uplink_bps = 0;  // 0: the cut soak
  uint32_t size = 1000;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (!end || *end || d <= 0) return false;
    if (a == "--minutes") o->minutes = d;
    else if (a == "--rate") o->rate = static_cast<uint32_t>(d);
    else if (a == "--cut-every-s") o->cut_every_s = static_cast<uint32_t>(d);
    else if (a == "--uplink-bps") o->uplink_bps = static_cast<uint64_t>(d);
    else if (a == "--size") o->size = static_cast<uint32_t>(d);
    else return false;
  }
  return o->rate >= 2 && o->cut_every_s >= 1 && o->size >= 16 && o->size <= 60000;
}

// Log lines of the uplink run that matter to its verdict.
struct LineCounts {
  uint64_t ping_timeouts = 0;
  uint64_t late_judged = 0;
};

void count_line(void* context, const char* line) {
  auto* c = static_cast<LineCounts*>(context);
  if (std::strstr(line, "[if ---] ping ack timeout")) ++c->ping_timeouts;
  else if (std::strstr(line, "[if ---] ping ack late")) ++c->late_judged;
}

// The sender of the uplink run: what it was told was sent.
struct Sender : zelto_sdk::ICallBack {
  uint32_t uid = 0;
  bool linked = false;
  uint64_t reconnects = 0, reconnecting = 0, logouts = 0;
  std::vector<bool> confirmed;  // per seq
  uint64_t confirmed_n = 0;
  void onLoginSuccess(uint32_t u, uint32_t) override {
    uid = u;
    linked = true;
  }
  void onReconnecting(uint32_t) override {
    linked = false;
    ++reconnecting;
  }
  void onReconnected(uint32_t) override {
    linked = true;
    ++reconnects;
  }
  void onLogout(uint32_t) override {
    linked = false;
    ++logouts;
  }
  void onMessageSent(std::string id) override {
    const uint64_t seq = std::strtoull(id.c_str(), nullptr, 10);
    if (seq >= confirmed.size()) confirmed.resize(seq + 1, false);
    if (!confirmed[seq]) ++confirmed_n;
    confirmed[seq] = true;
  }
};

// The development servers on loopback, with the fault proxy in front of the
// link server; engines reach the link through the proxy.
struct SoakServers {
  zelto_linkserver::LinkServer link;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features =
      zelto_linkserver::register_channel_features(link);
  zelto_accountserver::AccountServer account;
  zelto_reportserver::ReportServer report{"127.0.0.1", 0};
  zelto_faultproxy::FaultProxy proxy;

  bool start() {
    report.set_keep_records(false);
    return !(link.start("127.0.0.1", 0) || account.start("127.0.0.1", 0) || report.start() ||
             proxy.start("127.0.0.1", 0, "127.0.0.1", link.port()));
  }
  zelto::Settings settings_through_proxy() const {
    zelto::Settings s = zelto::Settings::defaults();
    s.linkd_host = "127.0.0.1";
    s.linkd_builtin_ips = {{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}};
    s.linkd_port = proxy.port();
    s.linkd_alt_ports = {{proxy.port(), proxy.port()}};
    s.account_host = "127.0.0.1";
    s.account_port = account.port();
    s.report_host = "127.0.0.1";
    s.report_port = report.port();
    return s;
  }
};

int run_uplink(const Options& opt) {
  LineCounts lines;
  zelto_log::set_nolog(true);
  zelto_log::set_sink(count_line, &lines);
  uv_loop_t* loop = uv_default_loop();

  SoakServers servers;
  if (!servers.start()) {
    std::fprintf(stderr, "soak: cannot start the servers\n");
    return 1;
  }
  zelto_linkserver::LinkServer& link = servers.link;
  zelto_faultproxy::FaultProxy& proxy = servers.proxy;
  zelto::Settings s = servers.settings_through_proxy();
  zelto::Settings direct = s;  // the receiver's downlink is not the one under test
  direct.linkd_port = link.port();
  direct.linkd_alt_ports = {{link.port(), link.port()}};

  Sender a;
  Peer b;
  b.account = "uplink-b";
  a.confirmed.reserve(1u << 20);
  auto ea = std::make_unique<InterfaceLinkD>(&a, s);
  b.engine = std::make_unique<InterfaceLinkD>(&b, direct);
  ea->user_login("soak", "uplink-a", "tok", 0, "dev-soak");
  b.engine->user_login("soak", b.account, "tok", 0, "dev-soak");

  const uint64_t duration_ms = static_cast<uint64_t>(opt.minutes * 60000);
  std::printf("soak: uplink %llu B/s towards the server, %u B instant messages at full speed "
              "(send bound %llu B) for %.1f min, default timers\n",
              static_cast<unsigned long long>(opt.uplink_bps), opt.size,
              static_cast<unsigned long long>(s.send_queue_max_bytes), opt.minutes);
  std::fflush(stdout);

  uint64_t sent = 0, start = 0, stop_at = 0;
  bool sending = false;
  const std::string pad(opt.size, 'x');
  struct Ctx {
    std::function<void()> tick;
  } ctx;
  const uint64_t base_held = mynet::send_budget_held();
  ctx.tick = [&] {
    const uint64_t now = uv_now(loop);
    if (!sending) {
      if (start == 0 && a.uid && b.uid) {
        start = now;
        sending = true;
        proxy.set_rate(zelto_faultproxy::Direction::kToServer, opt.uplink_bps);
      } else if (start != 0) {
        // Draining: done once everything confirmed arrived, or after a bound.
        if (b.received >= a.confirmed_n || now - stop_at > 600000) uv_stop(loop);
      }
      return;
    }
    if (now - start >= duration_ms) {
      sending = false;
      stop_at = now;
      std::printf("soak: sending stopped after %llu messages; waiting for the backlog\n",
                  static_cast<unsigned long long>(sent));
      std::fflush(stdout);
      return;
    }
    // Full speed: as much as the send bound takes, as an application would.
    for (int i = 0; i < 20000; ++i) {
      if (mynet::send_budget_held() >= base_held + s.send_queue_max_bytes) break;
      if (!a.linked) break;
      const std::string id = std::to_string(sent);
      std::string text = "uplink-a:" + id + ":";
      text.append(pad, 0, opt.size > text.size() ? opt.size - text.size() : 0);
      ea->messaging().user_send_instant_msg(b.account, b.uid, std::move(text), id);
      ++sent;
    }
  };
  uv_timer_t tick;
  uv_timer_init(loop, &tick);
  tick.data = &ctx;
  uv_timer_start(&tick, [](uv_timer_t* t) { static_cast<Ctx*>(t->data)->tick(); }, 10, 10);
  uv_run(loop, UV_RUN_DEFAULT);
  const uint64_t drain_ms = uv_now(loop) - stop_at;

  uint64_t lost = 0, dups = 0, delivered = 0;
  for (uint64_t seq = 0; seq < a.confirmed.size(); ++seq) {
    const bool got = seq < b.got.size() && b.got[seq];
    if (got) ++delivered;
    if (got && b.got_twice[seq]) ++dups;
    if (a.confirmed[seq] && !got) ++lost;
  }
  const double secs = static_cast<double>(stop_at - start) / 1000.0;
  std::printf("soak: uplink: sent %llu, confirmed %llu, delivered %llu, lost of the confirmed "
              "%llu, duplicates %llu, out of order %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(a.confirmed_n),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(dups),
              static_cast<unsigned long long>(b.out_of_order));
  std::printf("soak: uplink: ping time-outs %llu, late answers judged alive %llu, reconnecting "
              "%llu, reconnects %llu, logouts %llu, proxy connections %llu\n",
              static_cast<unsigned long long>(lines.ping_timeouts),
              static_cast<unsigned long long>(lines.late_judged),
              static_cast<unsigned long long>(a.reconnecting),
              static_cast<unsigned long long>(a.reconnects),
              static_cast<unsigned long long>(a.logouts),
              static_cast<unsigned long long>(proxy.counters().accepted));
  std::printf("soak: uplink: %.1f s of sending, %.1f msg/s confirmed, %.0f B/s reached the "
              "server; the backlog took %.1f s to arrive\n",
              secs, secs > 0 ? static_cast<double>(a.confirmed_n) / secs : 0.0,
              secs > 0 ? static_cast<double>(proxy.counters().to_server) /
                             (secs + static_cast<double>(drain_ms) / 1000.0)
                       : 0.0,
              static_cast<double>(drain_ms) / 1000.0);
  const bool ok = lost == 0 && dups == 0 && b.out_of_order == 0 && lines.ping_timeouts == 0 &&
                  a.confirmed_n > 0;
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: %s [--minutes N] [--rate MSG_PER_S] [--cut-every-s S]\n"
                 "       %s --uplink-bps BYTES_PER_S [--minutes N] [--size BYTES]\n"
                 "  defaults: 30 minutes, 1000 messages per second in all, a cut every 30 s;\n"
                 "  with --uplink-bps: 1,000 B messages at full speed through a slow uplink\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (opt.uplink_bps > 0) return run_uplink(opt);
  zelto_log::set_nolog(true);
  uv_loop_t* loop = uv_default_loop();

  SoakServers servers;
  if (!servers.start()) {
    std::fprintf(stderr, "soak: cannot start the servers\n");
    return 1;
  }
  zelto_linkserver::LinkServer& link = servers.link;
  zelto_faultproxy::FaultProxy& proxy = servers.proxy;
  zelto::Settings s = servers.settings_through_proxy();
  s.connect_pacing_ms = 100;

  Peer a, b;
  a.account = "soak-a";
  b.account = "soak-b";
  for (Peer* p : {&a, &b}) {
    p->engine = std::make_unique<InterfaceLinkD>(p, s);
    p->engine->user_login("soak", p->account, "tok", 0, "dev-soak");
  }

  const uint64_t start = uv_now(loop);
  const uint64_t duration_ms = static_cast<uint64_t>(opt.minutes * 60000);
  uint64_t cuts = 0;
  std::deque<std::pair<uint64_t, uint64_t>> recent;  // (time, first seq) of the latest ticks
  bool sending = true;
  bool tables_full_said = false;
  uint64_t full_at_min = 0;
  std::vector<std::pair<double, uint64_t>> rss;  // (minute, KiB)
  const uint32_t per_tick = std::max<uint32_t>(1, opt.rate / 2 / 100);  // each peer, every 10 ms

  std::printf("soak: %.1f min, %u msg/s in all, a cut every %u s; proxy %u -> link %u\n",
              opt.minutes, per_tick * 200, opt.cut_every_s, proxy.port(), link.port());
  std::fflush(stdout);

  auto both_linked = [&] { return a.linked && b.linked && a.uid && b.uid; };
  auto send_some = [&](Peer& from, Peer& to) {
    for (uint32_t i = 0; i < per_tick; ++i) {
      const uint64_t seq = from.sent++;
      from.must_arrive.push_back(both_linked());
      const std::string text = from.account + ":" + std::to_string(seq);
      from.engine->messaging().user_send_instant_msg(to.account, to.uid, text, text);
    }
  };

  uv_timer_t tick, cutter, minute, stop_timer;
  uv_timer_init(loop, &tick);
  uv_timer_init(loop, &cutter);
  uv_timer_init(loop, &minute);
  uv_timer_init(loop, &stop_timer);
  struct Ctx {
    std::function<void()> tick, cut, minute, stop;
  } ctx;
  ctx.tick = [&] {
    const uint64_t now = uv_now(loop);
    if (!sending || !a.uid || !b.uid) return;
    recent.emplace_back(now, a.sent);  // both send the same count each tick
    while (recent.size() > 1 && recent.front().first + kCutMarginMs < now) recent.pop_front();
    send_some(a, b);
    send_some(b, a);
  };
  ctx.cut = [&] {
    if (!sending) return;
    ++cuts;
    proxy.cut();
    // What went out just before may still have been in flight; and until each
    // engine has noticed the cut and come back, nothing it sends has to arrive.
    const uint64_t now = uv_now(loop);
    for (const auto& r : recent) {
      if (r.first + kCutMarginMs < now) continue;
      for (Peer* p : {&a, &b})
        for (uint64_t seq = r.second; seq < p->sent; ++seq) p->must_arrive[seq] = false;
      break;
    }
    a.linked = b.linked = false;
  };
  ctx.minute = [&] {
    const double m = (uv_now(loop) - start) / 60000.0;
    const uint64_t kib = rss_kib();
    rss.emplace_back(m, kib);
    const bool full = a.received >= ImDupFilter::kDefaultCapacity &&
                      b.received >= ImDupFilter::kDefaultCapacity;
    if (full && !tables_full_said) {
      tables_full_said = true;
      full_at_min = rss.size() - 1;
    }
    std::printf("soak: minute %.1f rss=%llu KiB sent=%llu/%llu received=%llu/%llu reconnects=%llu/%llu%s\n",
                m, static_cast<unsigned long long>(kib), static_cast<unsigned long long>(a.sent),
                static_cast<unsigned long long>(b.sent),
                static_cast<unsigned long long>(b.received), static_cast<unsigned long long>(a.received),
                static_cast<unsigned long long>(a.reconnects), static_cast<unsigned long long>(b.reconnects),
                full && full_at_min == rss.size() - 1 ? " (bounded tables full from here)" : "");
    std::fflush(stdout);
  };
  ctx.stop = [&] {
    if (sending) {  // stop sending, let the last messages arrive
      sending = false;
      uv_timer_start(&stop_timer, [](uv_timer_t* t) { (*static_cast<Ctx*>(t->data)).stop(); }, 3000, 0);
      return;
    }
    uv_stop(loop);
  };
  tick.data = cutter.data = minute.data = stop_timer.data = &ctx;
  uv_timer_start(&tick, [](uv_timer_t* t) { static_cast<Ctx*>(t->data)->tick(); }, 10, 10);
  uv_timer_start(&cutter, [](uv_timer_t* t) { static_cast<Ctx*>(t->data)->cut(); },
                 opt.cut_every_s * 1000ull, opt.cut_every_s * 1000ull);
  uv_timer_start(&minute, [](uv_timer_t* t) { static_cast<Ctx*>(t->data)->minute(); }, 60000, 60000);
  uv_timer_start(&stop_timer, [](uv_timer_t* t) { static_cast<Ctx*>(t->data)->stop(); }, duration_ms, 0);
  ctx.minute();
  uv_run(loop, UV_RUN_DEFAULT);

  bool ok = true;
  for (auto pr : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
    Peer& from = *pr.first;
    Peer& to = *pr.second;
    uint64_t must = 0, lost = 0, dups = 0, arrived = 0;
    for (uint64_t seq = 0; seq < from.sent; ++seq) {
      const bool got = seq < to.got.size() && to.got[seq];
      if (got && to.got_twice[seq]) ++dups;
      if (got) ++arrived;
      if (!from.must_arrive[seq]) continue;
      ++must;
      if (!got) ++lost;
    }
    std::printf("soak: %s -> %s: sent %llu, had to arrive %llu, lost of those %llu, arrived %llu, "
                "duplicates %llu, out of order %llu\n",
                from.account.c_str(), to.account.c_str(), static_cast<unsigned long long>(from.sent),
                static_cast<unsigned long long>(must), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(dups),
                static_cast<unsigned long long>(to.out_of_order));
    if (lost || dups || to.out_of_order || to.foreign || must == 0) ok = false;
  }
  std::printf("soak: %llu cuts, proxy accepted %llu connections\n",
              static_cast<unsigned long long>(cuts),
              static_cast<unsigned long long>(proxy.counters().accepted));
  if (tables_full_said && full_at_min + 1 < rss.size()) {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t i = full_at_min; i < rss.size(); ++i) {
      lo = std::min(lo, rss[i].second);
      hi = std::max(hi, rss[i].second);
    }
    const bool flat = hi <= lo + lo / 10;
    std::printf("soak: rss after the tables filled (minute %.1f on): %llu..%llu KiB, %s\n",
                rss[full_at_min].first, static_cast<unsigned long long>(lo),
                static_cast<unsigned long long>(hi), flat ? "flat within 10%" : "NOT flat");
    if (!flat) ok = false;
  } else {
    std::printf("soak: the bounded tables did not fill within the run; rss not judged\n");
  }
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
