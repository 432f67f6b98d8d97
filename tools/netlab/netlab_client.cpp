// One client of the network rig: the library's API object with its settings
// pointed at the rig's server, run inside a client namespace by netlab.py.
// It logs in, joins a channel, then sends numbered instant messages to its
// peer at a fixed rate, queries the channel's user count now and then, logs
// in again when a session ends, and at the end writes everything it saw to
// DIR/NAME.json for the driver to judge (see netlab.py for the invariants).
//
// usage: zelto-netlab-client link=IP:PORT account=IP:PORT report=IP:PORT name=N peer=P
//        dir=DIR [rate=50] [secs=60] [tail=20] [ping_ms=10000] [ping_timeout_ms=10000]
//
// Every wait is bounded: with no "go" file within 120 s, or no peer uid, it
// writes what it has and exits 1.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/zelto_settings.h"
#include "sdk2/zeltosdk/zelto_api.h"

namespace {

// CLOCK_MONOTONIC in ms: the same clock in every namespace and in the driver
// (Python's time.monotonic), so stamps compare across processes.
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds both become milliseconds: 12 s and 345678900 ns give 12345.6789.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Set only around messageInstantSend in main. Being thread_local, the loop thread's copy stays
// false, and that is how onLog tells on which thread a refusal was logged.
thread_local bool t_in_send = false;
thread_local bool t_refused = false;

// One line of the run's history: t comes from now_ms, and value holds a uid, an error code or 0,
// depending on kind.
struct Event {
  double t;
  std::string kind;
  long value;
};

// Records what the library reports, for main to read. Callbacks can run on the loop thread while
// main works, so the single values are atomic and the vectors are touched only with m_ held.
class Client : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    // The uid is stored before up_: main waits for up_ and then publishes uid_, so the other order
    // could publish 0.
    uid_ = uid;
    up_ = true;
    event("login", uid);
  }
  void onLoginFailed(uint32_t ecode) override {
    up_ = false;
    event("login_failed", ecode);
  }
  void onLogout(uint32_t ecode) override {
    up_ = false;
    event("logout", ecode);
  }
  void onReconnecting(uint32_t n) override {
    up_ = false;
    event("reconnecting", n);
  }
  void onReconnected(uint32_t) override {
    up_ = true;
    event("reconnected", 0);
  }
  // Success is recorded as code 0, so that both outcomes of a join end up in the same list under
  // the same kind.
  void onChannelJoined(std::string) override { answer("join", 0); }
  void onChannelJoinFailed(std::string, uint32_t ecode) override { answer("join", ecode); }
  void onChannelQueryUserNumResult(std::string, uint32_t ecode, uint32_t) override {
    answer("query", ecode);
  }
  void onMessageSent(std::string id) override {
    std::lock_guard<std::mutex> l(m_);
    // Repeated ids are kept, not merged; the final report counts how often each one was confirmed.
    confirmed_.push_back(id);
  }
  void onMessageInstantReceive(std::string, uint32_t, std::string msg) override {
    // The time is taken before the lock, so that waiting for m_ does not count as message delay.
    const double t = now_ms();
    // "SEQ STAMP_MS"
    char* end = nullptr;
    // strtol stops at the space and strtod skips it: "17 5023.25" gives seq 17 and stamp 5023.25.
    const long seq = std::strtol(msg.c_str(), &end, 10);
    const double stamp = std::strtod(end, nullptr);
    std::lock_guard<std::mutex> l(m_);
    received_.push_back({seq, stamp, t});
  }
  void onLog(std::string text) override {
    // These events are derived from the wording of the library's log lines, so a changed log text
    // changes what is counted here.
    if (text.find(" not sent: ") != std::string::npos) {
      // On the application thread inside a send: that send refused at once;
      // on the loop thread: a send refused there (no link), its one outcome.
      if (t_in_send) t_refused = true;
      else ++refused_on_loop_;
    }
    // The first match wins. A "send PPlus" line that also says "ignore" is not counted as a ping
    // sent.
    if (text.find("ping ack timeout") != std::string::npos) event("ping_timeout", 0);
    else if (text.find("send PPlus") != std::string::npos &&
             text.find("ignore") == std::string::npos)
      event("ping_sent", 0);
    else if (text.find("recv ping") != std::string::npos) event("ping_answer", 0);
    else if (text.find("go reconnected") != std::string::npos) event("link_up", 0);
  }

  void event(const char* kind, long value) {
    // The stamp is taken with the lock held, so the entries are in time order whichever thread
    // adds them; relogin_if_out relies on that order.
    std::lock_guard<std::mutex> l(m_);
    events_.push_back({now_ms(), kind, value});
  }
  void request(const char* kind) {
    std::lock_guard<std::mutex> l(m_);
    requests_.push_back({now_ms(), kind, 0});
  }
  void answer(const char* kind, long code) {
    std::lock_guard<std::mutex> l(m_);
    answers_.push_back({now_ms(), kind, code});
  }

  struct Received {
    long seq;
    double stamp, t;
  };
  std::atomic<uint32_t> uid_{0};
  std::atomic<bool> up_{false};
  std::atomic<long> refused_on_loop_{0};
  std::mutex m_;
  std::vector<Event> events_, requests_, answers_;
  std::vector<std::string> confirmed_;
  std::vector<Received> received_;
};

std::map<std::string, std::string> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Splits at the first '=', so a value may contain more of them. Arguments without one are
    // skipped, and the last of several equal keys wins.
    auto eq = s.find('=');
    if (eq != std::string::npos) a[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return a;
}

bool split_endpoint(const std::string& text, std::string* ip, uint16_t* port) {
  // The last colon separates the port, so an address that itself contains colons stays whole.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *ip = text.substr(0, colon);
  *port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  // atoi gives 0 for text that is not a number, so a missing or unreadable port is refused
  // together with port 0.
  return *port != 0;
}

long rss_kb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  // The second number in statm is the resident size in pages; with 4096-byte pages, 1000 pages
  // give 4000 kB. A failed read reports 0.
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void write_events(std::ostream& o, const char* key, const std::vector<Event>& v) {
  // Starts with a comma, so at least one member has to be written before it. Kinds go out
  // unescaped, which holds because they are plain literals.
  o << ",\"" << key << "\":[";
  for (size_t i = 0; i < v.size(); ++i)
    o << (i ? "," : "") << "[" << v[i].t << ",\"" << v[i].kind << "\"," << v[i].value << "]";
  o << "]";
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  // count() is asked first because args[k] would insert an empty entry, which atol reads as 0
  // instead of the default.
  auto num = [&](const char* k, long dflt) {
    return args.count(k) ? std::atol(args[k].c_str()) : dflt;
  };
  const std::string name = args["name"], peer = args["peer"], dir = args["dir"];
  zelto::Settings s = zelto::Settings::defaults();
  std::string link_ip, account_ip, report_ip;
  uint16_t link_port = 0, account_port = 0, report_port = 0;
  // A missing argument arrives here as an empty string, which split_endpoint refuses because it
  // has no colon.
  if (name.empty() || dir.empty() || !split_endpoint(args["link"], &link_ip, &link_port) ||
      !split_endpoint(args["account"], &account_ip, &account_port) ||
      !split_endpoint(args["report"], &report_ip, &report_port)) {
    std::fprintf(stderr, "usage: zelto-netlab-client link=IP:PORT account=IP:PORT "
                         "report=IP:PORT name=N peer=P dir=DIR [rate=] [secs=] [tail=]\n");
    return 2;
  }
  s.linkd_host = link_ip;
  // The built-in addresses and alternative ports are overwritten too, so that a fallback to one of
  // them still ends at the rig's server.
  s.linkd_builtin_ips = {link_ip, link_ip, link_ip, link_ip};
  s.linkd_port = link_port;
  s.linkd_alt_ports = {link_port, link_port};
  s.account_host = account_ip;
  s.account_port = account_port;
  s.report_host = report_ip;
  s.report_port = report_port;
  s.ping_interval_ms = static_cast<uint32_t>(num("ping_ms", s.ping_interval_ms));
  s.ping_ack_timeout_ms = static_cast<uint32_t>(num("ping_timeout_ms", s.ping_ack_timeout_ms));
  const long rate = num("rate", 50), secs = num("secs", 60), tail = num("tail", 20);

  // Never destroyed: the library's loop runs until the process ends.
  auto* api = new zelto_sdk::ZeltoAPI(s);
  auto* cb = new Client();
  api->callbackSet(cb);
  // start() gets a thread of its own, leaving this one free to pace the sends and poll for files.
  std::thread([api] { api->start(); }).detach();

  double last_login = now_ms();
  api->login("znlab", name, "tk", 0, "dev-" + name);
  auto relogin_if_out = [&] {
    // What an application does when its session ended: log in again, paced.
    if (!cb->up_ && now_ms() - last_login > 3000) {
      // Looks backwards for the newest session event, skipping others such as pings. With login,
      // logout, ping_timeout the logout decides and the session has ended; a newest "reconnecting"
      // means the library is still trying, and a second login would interfere.
      bool ended = false;
      {
        // The lock must end with this block: event() below takes m_ again, and std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> l(cb->m_);
        for (auto it = cb->events_.rbegin(); it != cb->events_.rend(); ++it) {
          if (it->kind == "logout" || it->kind == "login_failed") { ended = true; break; }
          if (it->kind == "login" || it->kind == "reconnecting" || it->kind == "reconnected") break;
        }
      }
      if (ended) {
        // The old logout stays the newest session event until the server answers, so this stamp is
        // what prevents a new login on each call.
        last_login = now_ms();
        cb->event("relogin", 0);
        api->login("znlab", name, "tk", 0, "dev-" + name);
      }
    }
  };

  int rc = 0;
  uint32_t peer_uid = 0;
  // One deadline for all the waits together, not 120 s for each of them.
  const double give_up = now_ms() + 120000;
  // Logged in, uid published, peer's uid known, driver's go.
  while (now_ms() < give_up && !cb->up_) {
    relogin_if_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (cb->up_) {
    // Written whole, then renamed: the peer polls for the name.
    const std::string uid_file = dir + "/" + name + ".uid";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the rename.
    std::ofstream(uid_file + ".tmp") << cb->uid_ << "\n";
    std::rename((uid_file + ".tmp").c_str(), uid_file.c_str());
    const std::string peer_file = dir + "/" + peer + ".uid";
    while (now_ms() < give_up && !file_exists(peer_file))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the peer's file did not appear in time, peer_uid stays 0, and the join and the wait for
    // "go" are skipped.
    std::ifstream(peer_file) >> peer_uid;
    if (peer_uid != 0) {
      api->channelJoin("zn-room");
      cb->request("join");
      // Says that the join was requested, not that it was granted.
      std::ofstream(dir + "/" + name + ".ready") << "1\n";
    }
  }
  while (peer_uid != 0 && now_ms() < give_up && !file_exists(dir + "/go"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked again because the loop above also ends when time runs out.
  const bool go = peer_uid != 0 && file_exists(dir + "/go");
  if (!go) rc = 1;

  struct Sent {
    long seq;
    double t;
    bool up;
  };
  std::vector<Sent> sent;
  long refused = 0, rss_max = 0;
  const double t0 = now_ms();
  if (go) {
    // A rate of 50 gives 20 ms. With a rate of 0 or less only message 0 is due within any
    // realistic run.
    const double period = rate > 0 ? 1000.0 / rate : 1e9;
    double next_query = t0 + 3000;
    long seq = 0;
    while (now_ms() < t0 + secs * 1000.0) {
      // Due times are counted from t0, not from the previous send, so delays do not add up: at 50
      // per second message 100 is due at t0 + 2000. After a stall the overdue messages go out
      // without sleeping.
      const double due = t0 + seq * period;
      double t = now_ms();
      if (t < due) {
        // Sleeps at most 20 ms at a time, so the end of the run is noticed even at a low rate.
        std::this_thread::sleep_for(std::chrono::microseconds(
            static_cast<long>(std::min(due - t, 20.0) * 1000)));
        t = now_ms();
        if (t < due) continue;
      }
      const bool up = cb->up_;
      std::ostringstream text;
      // The default of 6 digits would turn 12345678.9 into 1.23457e+07 and ruin the delay measured
      // by the peer.
      text.precision(15);
      text << seq << " " << t;
      t_in_send = true;
      t_refused = false;
      // The id is name and sequence number, as in "a-17"; the report below rebuilds it to find the
      // confirmations.
      api->messageInstantSend(peer, peer_uid, text.str(), name + "-" + std::to_string(seq));
      t_in_send = false;
      if (t_refused) ++refused;
      // up is true only if the session was up just before the call and the send was not refused
      // within it.
      sent.push_back({seq, t, up && !t_refused});
      ++seq;
      if (t >= next_query) {
        // Counted from now rather than from the last due time, so a stall is not followed by a
        // burst of queries.
        next_query = t + 3000;
        api->channelQueryUserNum("zn-room");
        cb->request("query");
        rss_max = std::max(rss_max, rss_kb());
      }
      relogin_if_out();
    }
    // Sending has stopped, but late messages and confirmations are still collected, and a lost
    // session is still renewed.
    const double tail_end = now_ms() + tail * 1000.0;
    while (now_ms() < tail_end) {
      relogin_if_out();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  rss_max = std::max(rss_max, rss_kb());

  std::ostringstream o;
  o.precision(15);
  {
    // The loop thread is still running and may call back, so the lists are locked until they are
    // written out.
    std::lock_guard<std::mutex> l(cb->m_);
    // name and peer are written without escaping, so they must not contain quotes or backslashes.
    o << "{\"name\":\"" << name << "\",\"peer\":\"" << peer << "\",\"uid\":" << cb->uid_
      << ",\"go\":" << (go ? 1 : 0) << ",\"t0\":" << t0 << ",\"refused\":" << refused
      << ",\"refused_on_loop\":" << cb->refused_on_loop_ << ",\"outcomes\":" << cb->confirmed_.size()
      << ",\"rss_max_kb\":" << rss_max << ",\"rss_end_kb\":" << rss_kb();
    std::map<std::string, int> confirmed;
    // Counts per id: 0 in the report means no confirmation, 2 means the same message was confirmed
    // twice.
    for (const auto& id : cb->confirmed_) ++confirmed[id];
    o << ",\"sent\":[";
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto c = confirmed.find(name + "-" + std::to_string(sent[i].seq));
      o << (i ? "," : "") << "[" << sent[i].seq << "," << sent[i].t << ","
        << (c == confirmed.end() ? 0 : c->second) << ","
        << (sent[i].up ? 1 : 0) << "]";
    }
    o << "],\"received\":[";
    for (size_t i = 0; i < cb->received_.size(); ++i)
      o << (i ? "," : "") << "[" << cb->received_[i].seq << "," << cb->received_[i].stamp << ","
        << cb->received_[i].t << "]";
    o << "]";
    write_events(o, "events", cb->events_);
    write_events(o, "requests", cb->requests_);
    write_events(o, "answers", cb->answers_);
    o << "}\n";
  }
  const std::string tmp = dir + "/" + name + ".json.tmp";
  std::ofstream(tmp) << o.str();
  std::rename(tmp.c_str(), (dir + "/" + name + ".json").c_str());
  std::fflush(stdout);
  // Leaves without running static destructors, which the loop thread could still be using. _exit
  // does not flush stdio either, hence the fflush before it.
  _exit(rc);
}
