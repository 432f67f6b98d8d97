// The anchor's side of the end-to-end benchmark: the same roles as
// e2e_zelto_client, on libmosquitto (threaded network loop, QoS 0) against a
// mosquitto broker. Barriers are messages to a topic the client subscribes to;
// on_publish and message ids are no barrier (on_publish fires for QoS 0 too,
// and ids wrap at 65535).
//
// usage: e2e_mqtt_client ROLE broker=IP:PORT name=ID [...]
#include <mosquitto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "e2e_common.h"

namespace {

using e2e::now_ns;

// Runs one role per process: main connects, sets on_message for the role, subscribes where needed,
// does the work and prints one result. libmosquitto's network thread runs the callbacks, which
// find this struct through the user data pointer and pass events to the main thread through the
// gates, the atomic counter and on_message. The gates count up and are not reset, so a waiter asks
// for the nth event since the start. on_message has no lock of its own, so a role sets it before
// its first subscribe, while no message can arrive.
struct Client {
  mosquitto* mosq = nullptr;
  e2e::Gate connects, disconnects, subscribed;
  std::atomic<uint64_t> published{0};
  std::function<void(const char* topic, const std::string& msg)> on_message;
};

int fail(const char* why) { return e2e::fail("e2e_mqtt_client", why); }

// Polls every 200 us instead of being notified, so a callback pays for one atomic add and takes no
// lock. The value is tested before the deadline, so a count already reached gives true even with a
// timeout of 0. The return can lag the event by about one sleep.
bool wait_value(const std::atomic<uint64_t>& v, uint64_t want, int64_t timeout_ms) {
  const int64_t deadline = now_ns() + timeout_ms * 1000000;
  while (v.load(std::memory_order_relaxed) < want) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: e2e_mqtt_client ROLE key=value...");
  const std::string role = argv[1];
  auto args = e2e::parse_args(argc, argv, 2);
  auto num = [&](const char* k, long dflt) { return e2e::arg_num(args, k, dflt); };
  if (role == "noop") return e2e::noop();
  const std::string broker = args["broker"];
  const auto colon = broker.rfind(':');
  if (colon == std::string::npos) return fail("broker=IP:PORT is required");
  const std::string host = broker.substr(0, colon);
  const int port = std::atoi(broker.c_str() + colon + 1);
  const std::string name = args.count("name") ? args["name"] : "zb";

  mosquitto_lib_init();
  // Stays allocated until _exit, because the network thread uses this pointer as long as it runs.
  auto* c = new Client();
  // The name becomes the MQTT client id. A broker drops the existing connection when a second one
  // arrives with the same id, so clients running at once need different names. The true asks for a
  // clean session, with no subscriptions or queued messages left from an earlier run.
  c->mosq = mosquitto_new(name.c_str(), true, c);
  if (!c->mosq) return fail("mosquitto_new");
  // Only an accepted connection (rc 0) counts; a refused one shows up as connect() running into
  // its timeout.
  mosquitto_connect_callback_set(c->mosq, [](mosquitto*, void* ud, int rc) {
    if (rc == 0) static_cast<Client*>(ud)->connects.add();
  });
  mosquitto_disconnect_callback_set(
      c->mosq, [](mosquitto*, void* ud, int) { static_cast<Client*>(ud)->disconnects.add(); });
  mosquitto_subscribe_callback_set(c->mosq, [](mosquitto*, void* ud, int, int, const int*) {
    static_cast<Client*>(ud)->subscribed.add();
  });
  // At QoS 0 this fires once the message has been handed to the socket, so published tells how
  // much has left the client's queue, not what the broker has read.
  mosquitto_publish_callback_set(c->mosq, [](mosquitto*, void* ud, int) {
    static_cast<Client*>(ud)->published.fetch_add(1, std::memory_order_relaxed);
  });
  mosquitto_message_callback_set(
      c->mosq, [](mosquitto*, void* ud, const mosquitto_message* m) {
        auto* c = static_cast<Client*>(ud);
        // The payload is copied with its explicit length, since it need not end in a zero byte and
        // the library frees the message after the callback.
        if (c->on_message)
          c->on_message(m->topic, std::string(static_cast<const char*>(m->payload),
                                              static_cast<size_t>(m->payloadlen)));
      });

  // nodelay=1: TCP_NODELAY on the client's socket (off in libmosquitto by default).
  if (e2e::arg_num(args, "nodelay", 0))
    mosquitto_int_option(c->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  // nth is the total number of successful logins expected so far: 1 for the first call, 2 after a
  // reconnect. The broker's answer is read by the network thread, so the loop has to be started
  // before waiting on the gate; the measured time thus covers the full login, not just the TCP
  // connect.
  auto connect = [&](uint64_t nth) {
    int rc = nth == 1 ? mosquitto_connect(c->mosq, host.c_str(), port, 60)
                      : mosquitto_reconnect(c->mosq);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(c->mosq) != MOSQ_ERR_SUCCESS) return false;
    return c->connects.wait_at_least(nth, 30000);
  };
  // nth counts all acknowledged subscriptions of the process, so a role's second topic must pass
  // 2; with 1 it would return at once on the first topic's acknowledgement. Waiting here ensures
  // the broker knows the subscription before the role reports ready or publishes to itself.
  auto subscribe = [&](const std::string& topic, uint64_t nth) {
    mosquitto_subscribe(c->mosq, nullptr, topic.c_str(), 0);
    return c->subscribed.wait_at_least(nth, 10000);
  };
  auto publish = [&](const std::string& topic, const std::string& payload) {
    return mosquitto_publish(c->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false);
  };

  // Every message callback counts, as the library's client does.
  e2e::Gate barriers;
  const std::string own = "zb/" + name;
  const int64_t t_login0 = now_ns();
  if (!connect(1)) return fail("connect failed");
  const int64_t t_login1 = now_ns();
  e2e::Result r;
  const std::string peer = "zb/" + args["peer"];
  const size_t size = static_cast<size_t>(num("size", 100));
  const long n = num("n", 1000);

  if (role == "login") {
    mosquitto_disconnect(c->mosq);
    const bool out = c->disconnects.wait_at_least(1, 10000);
    // Joins the network thread without forcing it, which ends only because mosquitto_disconnect
    // was called before. connect(2) then starts a new one. The pause that follows lies outside
    // both timed spans.
    mosquitto_loop_stop(c->mosq, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t t2 = now_ns();
    const bool again = connect(2);
    const int64_t t3 = now_ns();
    r.num("first_ms", (t_login1 - t_login0) / 1e6)
        .num("again_ms", again && out ? (t3 - t2) / 1e6 : -1);
  } else if (role == "send") {
    // n publishes to a topic nobody subscribed, then one to our own topic:
    // when it comes back the broker has read all n.
    c->on_message = [&](const char*, const std::string&) { barriers.add(); };
    if (!subscribe(own, 1)) return fail("subscribe");
    const std::string payload(size, 'x');
    const int64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) publish("zb-sink", payload);
    const int64_t t_calls = now_ns();
    // The echo's content does not matter, as the callback counts whatever arrives. The rate runs
    // up to this echo, while call_rate stops at t_calls and shows only how fast publish returns:
    // 1000 calls in 2,000,000 ns are 500,000 per second.
    publish(own, "BARRIER");
    const bool done = barriers.wait_at_least(1, 300000);
    const int64_t t1 = now_ns();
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
    c->on_message = [&](const char*, const std::string& msg) {
      // fetch_add returns the old value, so k is this message's own number, starting at 1.
      // Messages beyond n still raise the count but leave t_last alone.
      const uint64_t k = got.fetch_add(1, std::memory_order_relaxed) + 1;
      if (k == 1) t_first = now_ns();
      if (k == static_cast<uint64_t>(n)) t_last = now_ns();
      if (role == "gaprecv" && msg.size() > 1 && msg[0] == 'B') {
        // Skips the leading B so that parsing starts at the stamp and stops at its colon. The
        // difference is valid across processes because both sides read the same monotonic clock.
        const double d = (now_ns() - e2e::stamp_of(msg.substr(1))) / 1e6;
        std::lock_guard<std::mutex> l(m);
        second.push_back(d);
      }
    };
    if (!subscribe(own, 1)) return fail("subscribe");
    e2e::say_ready("uid=0");
    const bool done = wait_value(got, static_cast<uint64_t>(n), 300000);
    // The network thread is still running and may add a delay, so the lock is held while the
    // percentiles copy the vector. In the plain recv role it stays empty and both percentiles are
    // -1.
    std::lock_guard<std::mutex> l(m);
    r.num("received", static_cast<double>(got)).num("ok", done)
        .num("t_first", static_cast<double>(t_first)).num("t_last", static_cast<double>(t_last))
        .num("second_p50_ms", e2e::percentile(second, 0.5))
        .num("second_p99_ms", e2e::percentile(second, 0.99));
  } else if (role == "gapsend") {
    // Pairs of messages 2 ms apart, 30 ms between pairs.
    e2e::say_ready("uid=0");
    for (long i = 0; i < n / 2; ++i) {
      // The letter takes one byte, hence size - 1 for the stamped rest. An odd n loses its last
      // message: n = 5 sends two pairs, four messages.
      publish(peer, "A" + e2e::stamped(size - 1, now_ns()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      publish(peer, "B" + e2e::stamped(size - 1, now_ns()));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Our own topic's echo comes after every pair has left.
    c->on_message = [&](const char*, const std::string&) { barriers.add(); };
    // The steps run left to right and stop at the first failure, so the barrier is published only
    // after its subscription is confirmed.
    const bool ok = subscribe(own, 1) && publish(own, "BARRIER") == MOSQ_ERR_SUCCESS &&
                    barriers.wait_at_least(1, 30000);
    r.num("ok", ok);
  } else if (role == "idle") {
    // Connected and subscribed, then nothing: the driver counts what it does.
    if (!subscribe(own, 1)) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
  } else if (role == "sendto") {
    const std::string payload(size, 'y');
    // A rate of 0, the default, turns pacing off and the loop publishes as fast as the calls
    // return.
    const e2e::Pacer pacer(num("rate", 0));
    e2e::say_ready("uid=0");
    const int64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      pacer.before(i, t0);
      publish(peer, payload);
    }
    const int64_t t_calls = now_ns();
    // Waits until the callback has fired n times, so ok says that the messages left this client;
    // their arrival is for the receiver to report. t_start can be set against the receiver's
    // t_last.
    const bool done = wait_value(c->published, static_cast<uint64_t>(n), 300000);
    r.num("t_start", static_cast<double>(t0)).num("ok", done)
        .num("call_rate", n / ((t_calls - t0) / 1e9)).num("refused", 0);
  } else if (role == "pong") {
    std::atomic<uint64_t> k{0};
    // Answers go to our own topic's back channel, where the pinger listens.
    c->on_message = [&](const char*, const std::string& msg) {
      ++k;
      // Runs on the network thread and sends the bytes back unchanged. The separate back topic
      // keeps the answer from reaching this client's own subscription and looping.
      publish(own + "/back", msg);
    };
    if (!subscribe(own, 1)) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
    r.num("answered", static_cast<double>(k));
  } else if (role == "ping") {
    e2e::Gate replies;
    c->on_message = [&](const char*, const std::string&) { replies.add(); };
    if (!subscribe(peer + "/back", 1)) return fail("subscribe");
    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(n));
    bool ok = true;
    for (long i = 0; i < n && ok; ++i) {
      const int64_t t0 = now_ns();
      publish(peer, e2e::stamped(size, t0));
      // One message is under way at a time: round i waits for i + 1 replies in total. A timeout
      // ends the loop, but that round's waiting time is still recorded, so n includes it.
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
      publish(peer + "/tick", e2e::stamped(16, now_ns()));
      ++i;
      // The next time is computed from the previous schedule and not from now, so delays do not
      // add up. After a late wake-up the following sleeps return at once until the schedule is
      // caught up; 60 s give about 6000 ticks.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    r.num("ticks", static_cast<double>(i));
  } else if (role == "burst") {
    std::mutex m;
    std::vector<double> delays;
    c->on_message = [&](const char* topic, const std::string& msg) {
      // Both subscriptions share this callback. The own topic carries barriers without a stamp, so
      // they must be sorted out before the text is parsed as a time.
      if (std::strcmp(topic, own.c_str()) == 0) {
        barriers.add();
        return;
      }
      const double d = (now_ns() - e2e::stamp_of(msg)) / 1e6;
      std::lock_guard<std::mutex> l(m);
      delays.push_back(d);
    };
    if (!subscribe(own, 1) || !subscribe(own + "/tick", 2)) return fail("subscribe");
    e2e::say_ready("uid=0");
    e2e::wait_for_driver();
    const long secs = num("secs", 60);
    const uint64_t cap = static_cast<uint64_t>(num("cap", 400000));
    const long rss_cap_kb = num("rss_mb", 2048) * 1024;
    const std::string payload(size, 'z');
    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + secs * 1000000000LL;
    double stopped_s = 0;
    uint64_t posted = 0, pauses = 0, refused = 0;
    while (now_ns() < t_end) {
      // posted grows by 256 per round, so memory is read every 16 rounds (4096 messages) to keep
      // the cost of opening /proc low. Above the limit the burst ends early and stopped_s tells
      // when; 0 means it ran its full time.
      if ((posted & 4095) == 0 && e2e::rss_kb() > rss_cap_kb) {
        stopped_s = (now_ns() - t0) / 1e9;
        break;
      }
      for (int j = 0; j < 256; ++j) {
        if (publish("zb-burst", payload) != MOSQ_ERR_SUCCESS) ++refused;
        ++posted;
      }
      // Accepted messages not yet sent are kept near cap. With cap 400000, 400128 accepted and
      // none sent, the sender waits until 200128 have gone, so it resumes at half the cap instead
      // of stopping again after each batch.
      if (posted - refused - c->published > cap) {
        ++pauses;
        wait_value(c->published, posted - refused - cap / 2, 30000);
      }
    }
    const int64_t t_stop = now_ns();
    // Ended early: the small messages keep coming until the burst's end.
    while (now_ns() < t_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A barrier lost with a dropped link is sent again; 30 s in all.
    bool drained = false;
    for (int k = 0; k < 6 && !drained; ++k) {
      publish(own, "BARRIER");
      // The gate keeps its count, so a late echo of an earlier barrier also satisfies this wait.
      drained = barriers.wait_at_least(1, 5000);
    }
    const int64_t t_drained = now_ns();
    // Gives ticks still under way time to arrive. t_drained is taken before, so the pause does not
    // enter the rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> d;
    {
      std::lock_guard<std::mutex> l(m);
      d = delays;
    }
    const uint64_t accepted = posted - refused;
    // The rate covers accepted messages up to the barrier's return, including any quiet time after
    // an early stop. sent_cb also counts the barriers, so it can exceed accepted. Without ticks
    // the delay figures are -1.
    r.num("ok", drained).num("posted", static_cast<double>(posted))
        .num("refused", static_cast<double>(refused))
        .num("accepted", static_cast<double>(accepted))
        .num("sent_cb", static_cast<double>(c->published))
        .num("rate", accepted / ((t_drained - t0) / 1e9))
        .num("drain_ms", (t_drained - t_stop) / 1e6)
        .num("pauses", static_cast<double>(pauses))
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
  e2e::wait_for_driver();
  std::fflush(stdout);
  // Leaves without running destructors or exit handlers, as the network thread may still be using
  // the client. _exit does not flush stdio, hence the fflush before it.
  _exit(0);
}
