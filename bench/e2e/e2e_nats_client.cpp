// The second anchor of the end-to-end benchmark: the same roles as
// e2e_zelto_client, on nats.c against a nats-server. Each role runs the way a
// nats.c user would tune it: the throughput roles keep the library's buffered
// publishing (a flusher thread writes what piled up), the latency roles
// (ping, pong, tick, gapsend) publish with SendAsap, as nats.c advises for
// request/reply. A receiver lifts the library's per-subscription pending
// limit (65,536 messages by default, then drops), so nothing is lost here
// either; the server's own limits are set by the driver.
//
// usage: e2e_nats_client ROLE server=IP:PORT name=ID [asap=0|1] [...]
#include <nats/nats.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "e2e_common.h"

namespace {

using e2e::now_ns;

// Runs one role per process over a single nats.c connection: main connects, sets on_message,
// subscribes, does the role's work and prints one result. Incoming messages reach on_msg on a
// library delivery thread, which calls on_message; the roles pass results back to main through
// gates, atomics or a vector under a mutex. on_message itself has no lock, so it must be set
// before the first subscribe. Where a role needs to know that the server has read its messages, it
// flushes, which waits for the server's PONG.
struct Client {
  natsConnection* nc = nullptr;
  std::function<void(const char* subject, const char* data, int len)> on_message;
};

int fail(const char* why) { return e2e::fail("e2e_nats_client", why); }

// Returns true as soon as the count is reached and looks at the clock only when it is not. The 200
// us sleep bounds the polling cost and is also roughly how late the return may be.
bool wait_value(const std::atomic<uint64_t>& v, uint64_t want, int64_t timeout_ms) {
  const int64_t deadline = now_ns() + timeout_ms * 1000000;
  while (v.load(std::memory_order_relaxed) < want) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The callback owns the message and has to destroy it, even when no handler is set. Subject and
// data point into the message, so a handler must not keep them after it returns.
void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* c = static_cast<Client*>(closure);
  if (c->on_message) c->on_message(natsMsg_GetSubject(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
  natsMsg_Destroy(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: e2e_nats_client ROLE key=value...");
  const std::string role = argv[1];
  auto args = e2e::parse_args(argc, argv, 2);
  auto num = [&](const char* k, long dflt) { return e2e::arg_num(args, k, dflt); };
  if (role == "noop") return e2e::noop();
  // Looking up a missing key inserts an empty string, so an absent server and an empty one are
  // refused alike. The noop role has returned before this and needs no server.
  if (args["server"].empty()) return fail("server=IP:PORT is required");
  const std::string url = "nats://" + args["server"];
  const std::string name = args.count("name") ? args["name"] : "zb";
  // The role only sets the default: ping without the key gives true, ping with asap=0 gives false,
  // and send with asap=1 gives true.
  const bool asap = num("asap", role == "ping" || role == "pong" || role == "tick" ||
                                   role == "gapsend") != 0;

  auto* c = new Client();
  natsOptions* opts = nullptr;
  // The checks run left to right and stop at the first failure, so the setters see opts only after
  // it has been created. The options stay alive because the login role connects with them twice.
  if (natsOptions_Create(&opts) != NATS_OK || natsOptions_SetURL(opts, url.c_str()) != NATS_OK ||
      natsOptions_SetName(opts, name.c_str()) != NATS_OK ||
      natsOptions_SetSendAsap(opts, asap) != NATS_OK)
    return fail("options");
  // Its own connection each time, as a new process would make it.
  auto connect = [&] { return natsConnection_Connect(&c->nc, opts) == NATS_OK; };
  std::vector<natsSubscription*> subs;
  auto subscribe = [&](const std::string& subject) {
    natsSubscription* sub = nullptr;
    // c is passed as the closure, which is how on_msg finds the handler. The pending limits for
    // messages and bytes are lifted right after, before the flush.
    natsStatus st = natsConnection_Subscribe(&sub, c->nc, subject.c_str(), on_msg, c);
    if (st == NATS_OK) st = natsSubscription_SetPendingLimits(sub, INT_MAX, INT_MAX);
    if (st == NATS_OK) subs.push_back(sub);
    // The server has the interest once the flush's PONG is back.
    if (st == NATS_OK) st = natsConnection_FlushTimeout(c->nc, 10000);
    if (st != NATS_OK)
      std::fprintf(stderr, "e2e_nats_client: subscribe %s: %s\n", subject.c_str(),
                   natsStatus_GetText(st));
    return st == NATS_OK;
  };
  auto publish = [&](const std::string& subject, const std::string& payload) {
    // Success means the client took the message, not that the server has it: without SendAsap it
    // may still sit in the write buffer until the flusher thread or a flush sends it.
    return natsConnection_Publish(c->nc, subject.c_str(), payload.data(),
                                  static_cast<int>(payload.size()));
  };

  e2e::Gate barriers;
  const std::string own = "zb." + name;
  const int64_t t_login0 = now_ns();
  if (!connect()) return fail("connect failed");
  const int64_t t_login1 = now_ns();
  e2e::Result r;
  const std::string peer = "zb." + args["peer"];
  const size_t size = static_cast<size_t>(num("size", 100));
  const long n = num("n", 1000);

  if (role == "login") {
    // Closes the connection and then releases its object, so the second connect() starts from
    // nothing and stores a new pointer in c->nc. natsConnection_Connect returns after the
    // handshake, so both times cover a full login; the pause is in neither.
    natsConnection_Close(c->nc);
    natsConnection_Destroy(c->nc);
    c->nc = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t t2 = now_ns();
    const bool again = connect();
    const int64_t t3 = now_ns();
    r.num("first_ms", (t_login1 - t_login0) / 1e6).num("again_ms", again ? (t3 - t2) / 1e6 : -1);
  } else if (role == "send") {
    // n publishes to a subject nobody subscribed, then one to our own
    // subject: when it comes back the server has read all n.
    c->on_message = [&](const char*, const char*, int) { barriers.add(); };
    if (!subscribe(own)) return fail("subscribe");
    const std::string payload(size, 'x');
    const int64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) publish("zb-sink", payload);
    const int64_t t_calls = now_ns();
    publish(own, "BARRIER");
    // Pushes the buffered messages and the barrier out. Its status is not used: done depends on
    // the barrier's delivery, which happens on another thread and can come after the flush
    // returns.
    natsConnection_FlushTimeout(c->nc, 300000);
    const bool done = barriers.wait_at_least(1, 300000);
    const int64_t t1 = now_ns();
    // rate ends when the barrier is back and call_rate when the last publish call returns. For n =
    // 1000, an echo after 4 ms gives 250,000 per second, and calls finished after 2 ms give
    // 500,000.
    r.num("n", static_cast<double>(n))
        .num("ok", done)
        .num("rate", done ? n / ((t1 - t0) / 1e9) : 0)
        .num("call_rate", n / ((t_calls - t0) / 1e9))
        .num("refused", 0);
  } else if (role == "recv" || role == "gaprecv") {
    std::atomic<uint64_t> got{0};
    std::atomic<int64_t> t_first{0}, t_last{0};
    std::mutex m;
    std::vector<double> second;  // gaprecv: delay of the second of each pair, ms
    c->on_message = [&](const char*, const char* data, int len) {
      // The old value plus one is this message's number, so exactly one message is the first and
      // one the nth, whatever arrives later.
      const uint64_t k = got.fetch_add(1, std::memory_order_relaxed) + 1;
      if (k == 1) t_first = now_ns();
      if (k == static_cast<uint64_t>(n)) t_last = now_ns();
      if (role == "gaprecv" && len > 1 && data[0] == 'B') {
        // data + 1 steps over the letter B; strtoll then stops at the colon behind the stamp. Only
        // the second message of a pair is measured, the one sent 2 ms after its A.
        const double d = (now_ns() - std::strtoll(data + 1, nullptr, 10)) / 1e6;
        std::lock_guard<std::mutex> l(m);
        second.push_back(d);
      }
    };
    if (!subscribe(own)) return fail("subscribe");
    e2e::say_ready("uid=0");
    const bool done = wait_value(got, static_cast<uint64_t>(n), 300000);
    // Delivery can go on after the nth message, so the vector is locked while it is copied for the
    // percentiles. In the recv role it is empty and they come out as -1.
    std::lock_guard<std::mutex> l(m);
    r.num("received", static_cast<double>(got)).num("ok", done)
        .num("t_first", static_cast<double>(t_first)).num("t_last", static_cast<double>(t_last))
        .num("second_p50_ms", e2e::percentile(second, 0.5))
        .num("second_p99_ms", e2e::percentile(second, 0.99));
  } else if (role == "sendto") {
    const std::string payload(size, 'y');
    const e2e::Pacer pacer(num("rate", 0));
    e2e::say_ready("uid=0");
    const int64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      // Message i is due i / rate seconds after t0: at rate 1000, message 500 waits until 0.5 s.
      // After a delay the due times have already passed, so the sender catches up without waiting.
      pacer.before(i, t0);
      publish(peer, payload);
    }
    const int64_t t_calls = now_ns();
    // Everything published has reached the server once the PONG is back.
    const bool done = natsConnection_FlushTimeout(c->nc, 300000) == NATS_OK;
    r.num("t_start", static_cast<double>(t0)).num("ok", done)
        .num("call_rate", n / ((t_calls - t0) / 1e9)).num("refused", 0);
  } else if (role == "gapsend") {
    // Pairs of messages 2 ms apart, 30 ms between pairs.
    e2e::say_ready("uid=0");
    for (long i = 0; i < n / 2; ++i) {
      // The stamp is taken just before each publish. One byte goes to the letter, so the rest is
      // filled to size - 1 and the whole message has size bytes, unless the stamp alone is longer.
      publish(peer, "A" + e2e::stamped(size - 1, now_ns()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      publish(peer, "B" + e2e::stamped(size - 1, now_ns()));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // No echo is needed here: the PONG follows everything published before it on this connection,
    // so ok says that the server has read all pairs.
    r.num("ok", natsConnection_FlushTimeout(c->nc, 30000) == NATS_OK);
  } else if (role == "pong") {
    std::atomic<uint64_t> k{0};
    const std::string back = own + ".back";
    c->on_message = [&](const char*, const char* data, int len) {
      ++k;
      // Answers from the delivery thread with the received bytes and their length, without a copy.
      // The subject is built once outside the handler to keep string work out of the round trip.
      natsConnection_Publish(c->nc, back.c_str(), data, len);
    };
    if (!subscribe(own)) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
    r.num("answered", static_cast<double>(k));
  } else if (role == "ping") {
    e2e::Gate replies;
    c->on_message = [&](const char*, const char*, int) { replies.add(); };
    // Confirmed by the server before the first ping leaves, so no reply can be missed for want of
    // a subscription.
    if (!subscribe(peer + ".back")) return fail("subscribe");
    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(n));
    bool ok = true;
    for (long i = 0; i < n && ok; ++i) {
      const int64_t t0 = now_ns();
      publish(peer, e2e::stamped(size, t0));
      // Replies are counted from the start, so round i needs i + 1 of them. If one does not come
      // within 5 s the loop ends, with that round's time still in rtt and therefore in n.
      ok = replies.wait_at_least(static_cast<uint64_t>(i) + 1, 5000);
      rtt.push_back((now_ns() - t0) / 1e3);
    }
    r.num("ok", ok).num("n", static_cast<double>(rtt.size()))
        .num("p50_us", e2e::percentile(rtt, 0.5)).num("p99_us", e2e::percentile(rtt, 0.99));
  } else if (role == "tick") {
    e2e::say_ready("uid=0");
    const long secs = num("secs", 60);
    const int64_t t_end = now_ns() + secs * 1000000000LL;
    auto next = std::chrono::steady_clock::now();
    long i = 0;
    while (now_ns() < t_end) {
      // 16 is a minimum length: a longer stamp is not cut, so the receiver can parse it whole.
      publish(peer + ".tick", e2e::stamped(16, now_ns()));
      ++i;
      next += std::chrono::milliseconds(10);
      // Sleeps until a fixed point in time, so the 10 ms rhythm does not stretch by the time each
      // publish takes. Missed points are made up for by ticks sent without a pause.
      std::this_thread::sleep_until(next);
    }
    r.num("ticks", static_cast<double>(i));
  } else if (role == "idle") {
    // Connected and subscribed, then nothing: the driver counts what it does.
    if (!subscribe(own)) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
  } else if (role == "burst") {
    std::mutex m;
    std::vector<double> delays;
    c->on_message = [&](const char* subject, const char* data, int) {
      // Compares text, since own is a std::string. Barriers are taken out first because they carry
      // no stamp; what remains are ticks, whose delay is kept in ms.
      if (own == subject) {
        barriers.add();
        return;
      }
      const double d = (now_ns() - std::strtoll(data, nullptr, 10)) / 1e6;
      // Main copies the vector while ticks may still be delivered, so both sides take the lock.
      std::lock_guard<std::mutex> l(m);
      delays.push_back(d);
    };
    if (!subscribe(own) || !subscribe(own + ".tick")) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
    const long secs = num("secs", 60);
    const long rss_cap_kb = num("rss_mb", 2048) * 1024;
    const std::string payload(size, 'z');
    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + secs * 1000000000LL;
    double stopped_s = 0;
    uint64_t posted = 0, refused = 0;
    // A full write buffer makes a publish write it out itself: the client
    // holds the sender back on its own, no cap is needed here.
    while (now_ns() < t_end) {
      // True at the start and then after every 4096 attempts, as posted grows in steps of 256.
      // This is the only limit this loop sets on memory, and passing it ends the burst early with
      // the time noted in stopped_s.
      if ((posted & 4095) == 0 && e2e::rss_kb() > rss_cap_kb) {
        stopped_s = (now_ns() - t0) / 1e9;
        break;
      }
      for (int j = 0; j < 256; ++j) {
        // A refused message is counted in both refused and posted, so accepted is posted -
        // refused.
        if (publish("zb-burst", payload) != NATS_OK) ++refused;
        ++posted;
      }
    }
    const int64_t t_stop = now_ns();
    while (now_ns() < t_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool drained = false;
    for (int k = 0; k < 6 && !drained; ++k) {
      publish(own, "BARRIER");
      // Sends the barrier without waiting for the flusher thread. A failed flush is not fatal,
      // since the gate decides and the barrier is sent again up to six times.
      natsConnection_FlushTimeout(c->nc, 5000);
      drained = barriers.wait_at_least(1, 5000);
    }
    const int64_t t_drained = now_ns();
    // Lets late ticks reach the handler before the delays are copied; the drain time is already
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> d;
    {
      std::lock_guard<std::mutex> l(m);
      d = delays;
    }
    const uint64_t accepted = posted - refused;
    // drain_ms counts from the end of the last batch, so after an early stop it includes the wait
    // until t_end, as the rate's time span does. The keys pauses, ping_ack_timeouts and reconnects
    // are constants here, not measurements.
    r.num("ok", drained).num("posted", static_cast<double>(posted))
        .num("refused", static_cast<double>(refused))
        .num("accepted", static_cast<double>(accepted))
        .num("rate", accepted / ((t_drained - t0) / 1e9))
        .num("drain_ms", (t_drained - t_stop) / 1e6)
        .num("pauses", 0)
        .num("stopped_s", stopped_s)
        .num("ticks_received", static_cast<double>(d.size()))
        .num("delay_p50_ms", e2e::percentile(d, 0.5))
        .num("delay_p99_ms", e2e::percentile(d, 0.99))
        .num("delay_max_ms", e2e::percentile(d, 1.0))
        .num("ping_ack_timeouts", 0)
        .num("reconnects", 0);
  } else {
    return fail("unknown role");
  }
  r.print(e2e::usage());
  // Keeps the process and its connection alive after the result until the driver writes a line or
  // closes the input. _exit then skips destructors while library threads may still be running.
  e2e::wait_for_driver();
  std::fflush(stdout);
  _exit(0);
}
