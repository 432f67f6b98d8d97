// The in-process servers and fault proxy behind the C interface clients, the
// clients' recording callbacks, and their options with the shrunken time constants.
#include "proxied_servers_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mynetlib/event_loop.h"
#include "protocol/channel_gid.h"
#include "testsupport/loop_harness.h"

namespace capi_test {

namespace {

// Wraps each C interface client in an object that records its callbacks as events, and builds the
// in-process servers and proxy those clients talk to. A callback finds its Client through the user
// pointer and hands the event to record, which stores it under a mutex; tests then poll the
// recorded events and outcomes until a condition holds. Login and join work the same way,
// comparing event counts from before and after the request. CWorld owns the clients and takes them
// down before the proxy.
Client* self(void* user) { return static_cast<Client*>(user); }
// Copies by length, so the recorded text is independent of the callback's buffer and may contain
// zero bytes.
std::string str(const char* p, size_t n) { return std::string(p, n); }

// The order of s and n is a contract with the tests, which read arguments by position; numbers are
// widened to 64 bits.
void put(void* user, const char* name, std::vector<std::string> s, std::vector<uint64_t> n) {
  Event e;
  e.name = name;
  e.s = std::move(s);
  e.n = std::move(n);
  self(user)->record(std::move(e));
}

zeltosdk_callbacks recording_callbacks() {
  zeltosdk_callbacks cb;
  // Slots that are not assigned below stay null.
  std::memset(&cb, 0, sizeof(cb));
  cb.size = sizeof(cb);
  cb.on_reconnecting = [](void* u, uint32_t n) { put(u, "reconnecting", {}, {n}); };
  cb.on_reconnected = [](void* u, uint32_t fd) { put(u, "reconnected", {}, {fd}); };
  // Only the uid is kept; the second number is not recorded.
  cb.on_login_success = [](void* u, uint32_t uid, uint32_t) { put(u, "login_success", {}, {uid}); };
  cb.on_logout = [](void* u, uint32_t code) { put(u, "logout", {}, {code}); };
  cb.on_login_failed = [](void* u, uint32_t code) { put(u, "login_failed", {}, {code}); };
  cb.on_channel_joined = [](void* u, const char* c, size_t n) {
    put(u, "channel_joined", {str(c, n)}, {});
  };
  cb.on_channel_join_failed = [](void* u, const char* c, size_t n, uint32_t code) {
    put(u, "channel_join_failed", {str(c, n)}, {code});
  };
  cb.on_message_sent = [](void* u, const char* id, size_t n) {
    put(u, "message_sent", {str(id, n)}, {});
  };
  cb.on_message_failed = [](void* u, const char* id, size_t n, uint32_t code) {
    put(u, "message_failed", {str(id, n)}, {code});
  };
  cb.on_message_app_received = [](void* u, const char* m, size_t n) {
    put(u, "app_received", {str(m, n)}, {});
  };
  // The sender's account is s[0] and the text s[1]; for channel messages below, the channel comes
  // first and the text is s[2].
  cb.on_message_instant_receive = [](void* u, const char* a, size_t an, uint32_t uid,
                                     const char* m, size_t mn) {
    put(u, "instant_received", {str(a, an), str(m, mn)}, {uid});
  };
  cb.on_message_channel_receive = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                     uint32_t uid, const char* m, size_t mn) {
    put(u, "channel_received", {str(c, cn), str(a, an), str(m, mn)}, {uid});
  };
  return cb;
}

}  // namespace

bool wait_for(const std::function<bool()>& cond, uint32_t timeout_ms) {
  return zelto_test::run_until(cond, timeout_ms);
}

// ---- Client ----

Client::Client(const zeltosdk_options& options) {
  const zeltosdk_callbacks cb = recording_callbacks();
  // this becomes the user pointer of every callback, so a Client must not move while its handle
  // exists. The members are already constructed here, so an early callback can be recorded.
  c_ = zeltosdk_client_new(&options, &cb, this);
}

Client::~Client() {
  // The handle is null if creation failed. The stop runs before the members are destroyed, so
  // callbacks during it still find the mutex and the event list.
  if (c_) {
    stop();
    zeltosdk_client_free(c_);
  }
}

int Client::stop(uint32_t timeout_ms) {
  // Set before the call and kept whatever it returns.
  stopped_ = true;
  return zeltosdk_client_stop(c_, timeout_ms);
}

void Client::record(Event e) {
  e.at_ms = mynet::now_ms();
  // The lock is needed because callbacks and the test's own queries may run on different threads.
  std::lock_guard<std::mutex> lock(mu_);
  if (e.name == "message_sent" || e.name == "message_failed") {
    // Files the outcome under the message id as kSent or the failure code. A list per id keeps a
    // second outcome for the same message visible, and outcome_count_ counts outcomes, not ids.
    // This must precede the move of e into events_.
    outcomes_[e.s[0]].push_back(e.name == "message_sent" ? kSent : static_cast<uint32_t>(e.n[0]));
    ++outcome_count_;
  }
  events_.push_back(std::move(e));
}

std::vector<Event> Client::of(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Takes the mutex through of, so it must not be called with mu_ held.
size_t Client::count(const std::string& name) const { return of(name).size(); }

std::string Client::trace() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::ostringstream os;
  for (const Event& e : events_) {
    os << e.name << '(';
    const char* sep = "";
    for (const auto& s : e.s) {
      // Long texts are cut to 40 characters: a 1000-byte message prints as its first 40 and "...".
      // A whole event reads like instant_received("bob","hi",10001).
      os << sep << '"' << (s.size() > 40 ? s.substr(0, 40) + "..." : s) << '"';
      sep = ",";
    }
    for (uint64_t n : e.n) {
      os << sep << n;
      sep = ",";
    }
    os << ") ";
  }
  return os.str();
}

std::map<std::string, std::vector<uint32_t>> Client::outcomes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcomes_;
}

std::vector<uint32_t> Client::outcomes_of(const std::string& msg_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = outcomes_.find(msg_id);
  // An empty list means that no outcome has arrived for that id.
  return it == outcomes_.end() ? std::vector<uint32_t>() : it->second;
}

size_t Client::outcome_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_count_;
}

zeltosdk_stats Client::stats() const {
  zeltosdk_stats s;
  std::memset(&s, 0, sizeof(s));
  // The size tells the library how many bytes of the struct it may fill, so it must be set before
  // the call.
  s.size = sizeof(s);
  EXPECT_EQ(zeltosdk_client_stats(c_, &s), ZELTOSDK_OK);
  return s;
}

bool Client::login(const std::string& vid, const std::string& account, uint32_t timeout_ms) {
  // Counted before the request, since the callback may arrive before zeltosdk_login returns. After
  // one earlier success ok is 1, and only a second success satisfies the wait.
  const size_t ok = count("login_success");
  const size_t failed = count("login_failed") + count("logout");
  const std::string device = "dev-" + account;
  if (zeltosdk_login(c_, vid.data(), vid.size(), account.data(), account.size(), "tok", 3, 0,
                     device.data(), device.size()) != ZELTOSDK_OK)
    return false;
  // A failure or logout ends the wait early. The wait's own result is not used, as the success
  // count below settles both that case and a time-out.
  wait_for([&] {
    return count("login_success") > ok || count("login_failed") + count("logout") > failed;
  }, timeout_ms);
  return count("login_success") > ok;
}

bool Client::join(const std::string& channel, uint32_t timeout_ms) {
  const size_t joined = count("channel_joined");
  if (zeltosdk_channel_join(c_, channel.data(), channel.size()) != ZELTOSDK_OK) return false;
  // Only success ends this wait, so a refused join returns false after the full time-out. The
  // joined channel's name is not compared, so joins on one client should go one at a time.
  return wait_for([&] { return count("channel_joined") > joined; }, timeout_ms);
}

// ---- CWorld ----

CWorld::CWorld() : features(zelto_linkserver::register_channel_features(servers.link)) {
  // Port 0 lets the system pick a free port, which options reads back with proxy.port().
  EXPECT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", servers.link.port()), 0);
}

CWorld::~CWorld() {
  // Clients are stopped and freed first, while the proxy and the servers still exist.
  clients_.clear();
  proxy.stop();
}

zeltosdk_options CWorld::options(bool via_proxy) const {
  // The engine tests' shrunken constants (session_world.cpp), as options.
  const zelto::Settings s = servers.settings();
  zeltosdk_options o;
  // Fills in the defaults, so it must come before the assignments below.
  zeltosdk_options_init(&o, sizeof(o));
  o.link_host = "127.0.0.1";
  for (const char*& a : o.link_addresses) a = "127.0.0.1";
  o.link_port = via_proxy ? proxy.port() : servers.link.port();
  // The alternative ports equal the main one, so with via_proxy no connection attempt goes round
  // the proxy. Account and report traffic always goes directly to its server.
  o.link_alt_ports[0] = o.link_alt_ports[1] = o.link_port;
  o.account_host = "127.0.0.1";
  o.account_port = servers.account.port();
  o.report_host = "127.0.0.1";
  o.report_port = servers.report.port();
  // CAPI_TEST_LOG=1 shows the clients' own lines on standard error.
  if (std::getenv("CAPI_TEST_LOG")) {
    o.log_level = ZELTOSDK_LOG_DEBUG;
    o.log_fn = [](void*, const char* line, size_t) { std::fprintf(stderr, "%s\n", line); };
  } else {
    o.log_level = ZELTOSDK_LOG_OFF;
  }
  o.report_flush_delay_ms = s.report_flush_delay_ms;
  o.login_timeout_ms = s.login_timeout_ms;
  o.account_check_ms = s.account_check_ms;
  o.account_lookup_timeout_ms = s.account_lookup_timeout_ms;
  o.account_retry_delay_ms = s.account_retry_delay_ms;
  o.ping_interval_ms = s.ping_interval_ms;
  o.ping_ack_timeout_ms = s.ping_ack_timeout_ms;
  o.reconnect_window_ms = s.reconnect_window_ms;
  o.query_timeout_ms = s.query_timeout_ms;
  o.join_timeout_ms = s.join_timeout_ms;
  o.connect_timeout_ms = s.connect_timeout_ms;
  o.resolve_timeout_ms = s.resolve_timeout_ms;
  o.connect_pacing_ms = s.connect_pacing_ms;
  o.report_startup_ms = s.report_startup_ms;
  o.report_resend_ms = s.report_resend_ms;
  o.report_socket_retry_ms = s.report_socket_retry_ms;
  // Returned by value, so a test can change single fields before creating a client, such as a
  // shorter ping interval.
  return o;
}

Client& CWorld::add(const zeltosdk_options& options) {
  // Each client is held by pointer, so growing the vector moves neither the object the callbacks
  // point at nor the references returned earlier.
  clients_.push_back(std::make_unique<Client>(options));
  EXPECT_NE(clients_.back()->c(), nullptr);
  return *clients_.back();
}

// The world keeps ownership of the returned client. On failure the result is null, but the client
// stays in the list until the world is destroyed.
Client* CWorld::logged_in(const std::string& account, const zeltosdk_options& options) {
  Client& c = add(options);
  if (!c.c()) return nullptr;
  const bool ok = c.login(kVid, account);
  EXPECT_TRUE(ok) << account << ": " << c.trace();
  return ok ? &c : nullptr;
}

bool CWorld::is_member(const std::string& channel, const std::string& account) {
  // Asks the server's own table, not the client's events. The id is derived from kVid and the
  // name, so only channels of that vid can be found.
  for (const auto& m : features->members(zeltosessionsdk::channel_gid(kVid, channel)))
    if (m.account == account) return true;
  return false;
}

}  // namespace capi_test
