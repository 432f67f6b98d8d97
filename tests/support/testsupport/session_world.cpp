// The session test world: its servers on loopback, its engines and their recorders.
#include "testsupport/session_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "testsupport/loop_harness.h"


namespace zelto_test {

// ---- Recorder ----

void Recorder::add(std::string name, std::vector<std::string> s, std::vector<uint32_t> n) {
  CbEvent e;
  e.name = std::move(name);
  e.s = std::move(s);
  e.n = std::move(n);
  e.at_ms = mynet::now_ms();
  // Stores a copy and keeps e for the handler: on_event may raise further events or clear the
  // recorder, and a reference into events_ would then dangle.
  events_.push_back(e);
  if (on_event) on_event(e);
}

std::vector<CbEvent> Recorder::of(const std::string& name) const {
  std::vector<CbEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

size_t Recorder::count(const std::string& name) const {
  size_t n = 0;
  for (const auto& e : events_)
    if (e.name == name) ++n;
  return n;
}

// The pointer leads into events_, so a later event or clear() can invalidate it; copy what must
// outlive the next loop run.
const CbEvent* Recorder::last(const std::string& name) const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

// Strings are printed before numbers whatever the argument order was: s = {"ch"} and n = {3} give
// name("ch",3).
std::string Recorder::trace() const {
  std::ostringstream os;
  for (size_t i = 0; i < events_.size(); ++i) {
    const CbEvent& e = events_[i];
    if (i) os << ' ';
    os << e.name << '(';
    bool first = true;
    for (const auto& s : e.s) {
      os << (first ? "" : ",") << '"' << s << '"';
      first = false;
    }
    for (uint32_t n : e.n) {
      os << (first ? "" : ",") << n;
      first = false;
    }
    os << ')';
  }
  return os.str();
}

// The member list records its size, then every account and every uid.
#define ZELTO_RECORD_ARG(kind, ...) ZELTO_CB_CAT(ZELTO_RECORD_ARG_, kind)(__VA_ARGS__)
#define ZELTO_RECORD_ARG_S(x) x
#define ZELTO_RECORD_ARG_U(x) x
// n is passed on its own ahead of the list, so a two-member list records 2, first uid, second uid.
#define ZELTO_RECORD_ARG_L(n, a, u) n, UserList{n, a, u}
#define ZELTO_RECORD(name, ...)                                  \
  void Recorder::name(ZELTO_CB_CORE_PARAMS(__VA_ARGS__)) {       \
    record(#name, ZELTO_CB_LIST(ZELTO_RECORD_ARG, __VA_ARGS__)); \
  }
// Defines the overrides that the class declares from the same list. Each one passes its arguments
// to record(), which splits them into strings and numbers and calls add().
ZELTO_CALLBACK_EVENTS(ZELTO_RECORD)
#undef ZELTO_RECORD
#undef ZELTO_RECORD_ARG_L
#undef ZELTO_RECORD_ARG_U
#undef ZELTO_RECORD_ARG_S
#undef ZELTO_RECORD_ARG

// ---- World ----

World::World(const std::string& ip) : report(ip, 0), ip_(ip) {
  // Lines still reach a LogCapture; standard output stays readable.
  zelto_log::set_nolog(true);
  // Port 0 asks the system for a free port; settings() reads the chosen one back through port(). A
  // failed start is reported but does not stop the constructor.
  int ret = link.start(ip, 0);
  EXPECT_EQ(ret, 0) << "link server";
  ret = account.start(ip, 0);
  EXPECT_EQ(ret, 0) << "account service";
  ret = report.start();
  EXPECT_EQ(ret, 0) << "report server";
}

World::~World() {
  clients_.clear();
  // After stop_link() this is the second stop of the link server, and the reserving socket below
  // is then still open.
  link.stop();
  if (link_reserve_fd_ >= 0) ::close(link_reserve_fd_);
  account.stop();
  report.stop();
  run_for(20);  // lets libuv close the handles
  // Restored only after the loop has run, so lines logged while handles close stay off standard
  // output too.
  zelto_log::set_nolog(false);
}

void World::stop_link() {
  link.stop();  // the listener's descriptor is closed at once
  // A repeated call keeps the existing reservation; opening another socket would overwrite the
  // descriptor and leak the first.
  if (link_reserve_fd_ >= 0) return;
  // Released, the port could be bound by another test's server, which would
  // then answer the engine's reconnects.
  const bool v6 = ip_.find(':') != std::string::npos;
  // Close-on-exec keeps child programs from inheriting the socket and holding the port after the
  // world is gone.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Closed connections of the server may still sit on the port in TIME_WAIT;
  // the kernel still keeps the port from anyone asking for a free one.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  sockaddr_storage addr{};
  socklen_t alen = sizeof(sockaddr_in);
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(link.port());
    ::inet_pton(AF_INET6, link.ip().c_str(), &a6->sin6_addr);
    alen = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(link.port());
    ::inet_pton(AF_INET, link.ip().c_str(), &a4->sin_addr);
  }
  const int ret = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), alen);
  EXPECT_EQ(ret, 0) << "link port " << link.port() << " taken as soon as it was released";
  if (ret != 0) {
    ::close(fd);
    // link_reserve_fd_ stays -1, so the destructor has nothing to close and a later call tries
    // again.
    return;
  }
  link_reserve_fd_ = fd;
}

zelto::Settings World::settings() const {
  // Fields not assigned below keep their default values, so a new time constant has to be shrunk
  // here by hand.
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = ip_;
  // All four built-in addresses and both alternative ports lead to the same link server, so trying
  // another entry does not take an engine off loopback.
  s.linkd_builtin_ips = {{ip_, ip_, ip_, ip_}};
  s.linkd_port = link.port();
  s.linkd_alt_ports = {{link.port(), link.port()}};
  s.account_host = ip_;
  s.account_port = account.port();
  s.report_host = ip_;
  s.report_port = report.port();

  // The longest of these times is 3000 ms, below the 5000 ms that login() waits by default;
  // raising one past that can make login() give up first.
  s.report_flush_delay_ms = 20;
  s.login_timeout_ms = 400;
  s.account_check_ms = 3000;
  s.account_lookup_timeout_ms = 500;
  s.account_retry_delay_ms = 30;
  s.ping_interval_ms = 300;
  s.ping_ack_timeout_ms = 300;
  s.reconnect_window_ms = 3000;
  s.query_timeout_ms = 500;
  s.join_timeout_ms = 500;
  s.invite_timeout_ms = 1000;
  s.invite_phone_timeout_ms = 1500;
  s.invite_dup_window_ms = 300;
  s.connect_timeout_ms = 1000;
  s.resolve_timeout_ms = 1000;
  s.connect_pacing_ms = 30;
  s.report_startup_ms = 10;
  s.report_resend_ms = 200;
  s.report_socket_retry_ms = 50;
  s.report_resolve_timeout_ms = 1000;
  return s;
}

Client& World::add_client() { return add_client(settings()); }

Client& World::add_client(const zelto::Settings& s) {
  // Held through unique_ptr so that the returned reference, and the recorder address given to the
  // engine, stay valid when clients_ grows.
  clients_.push_back(std::make_unique<Client>());
  Client& c = *clients_.back();
  c.engine = std::make_unique<InterfaceLinkD>(&c.cb, s);
  return c;
}

bool World::login(Client& c, const std::string& vid, const std::string& acc,
                  const std::string& token, uint32_t timeout_ms) {
  // Counted before the attempt, so results of earlier logins do not end the wait at once: after
  // one success ok_before is 1 and only a second one counts.
  const size_t ok_before = c.cb.count("onLoginSuccess");
  const size_t end_before = c.cb.terminal();
  c->user_login(vid, acc, token, 0, "dev-1");
  run_until([&] { return c.cb.count("onLoginSuccess") > ok_before || c.cb.terminal() > end_before; },
            timeout_ms);
  // False covers both a reported failure and a timeout; the recorder's events tell them apart.
  return c.cb.count("onLoginSuccess") > ok_before;
}

zelto_linkserver::ConnId World::conn_of(const std::string& acc) {
  auto ids = link.connection_ids();
  // Goes through the ids from the back, so when an account has connected twice the entry later in
  // the list wins. An id without a live connection is skipped.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    zelto_linkserver::Connection* conn = link.connection(*it);
    if (conn && conn->account == acc) return conn->id;
  }
  return 0;
}

uint32_t World::uid_of(const std::string& vid, const std::string& acc) {
  return account.registry().lookup(vid, acc);
}

// For "12 : [if 3] login" the tag is found at index 2, and cutting at 2 + 3 leaves "[if 3] login".
std::vector<std::string> engine_lines(const LogCapture& log, const std::vector<std::string>& skip) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    const size_t tag = line.find(" : [if ");
    if (tag == std::string::npos) continue;
    bool skipped = false;
    // This is a plain substring test, so an empty string in skip would drop every line.
    for (const auto& s : skip) skipped = skipped || line.find(s) != std::string::npos;
    if (!skipped) out.push_back(line.substr(tag + 3));
  }
  return out;
}

// ---- frames ----

std::string raw_frame_len(uint32_t len, uint32_t uri, uint16_t res, const std::string& body) {
  // Ten header bytes: four of len, four of uri, two of res. len is written as given, so it may
  // disagree with the body on purpose.
  std::string f(10, '\0');
  // Lowest byte first: len 12 becomes 0C 00 00 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(uri >> (8 * i));
  f[8] = static_cast<char>(res & 0xFF);
  f[9] = static_cast<char>(res >> 8);
  return f + body;
}

std::string raw_frame(uint32_t uri, uint16_t res, const std::string& body) {
  // The length includes the header, so a 2-byte body gives 12.
  return raw_frame_len(static_cast<uint32_t>(10 + body.size()), uri, res, body);
}

std::string envelope_frame(const std::string& payload, uint32_t from_uid,
                           const std::string& from_account) {
  zeltosessionsdk::protocol::zelto_session::PP2PMessage2 m;
  m.vid = "v";
  m.from_uid = from_uid;
  m.from_account = from_account;
  m.to_uid = 1;
  m.to_account = "me";
  m.seq = 1;
  m.messageID = "id";
  // payloadLen has 16 bits, so payload must be at most 65535 bytes for the two to agree.
  m.payloadLen = static_cast<uint16_t>(payload.size());
  m.payload = payload;
  return zeltosessionsdk::buildFrame(m.uri, m);
}

}  // namespace zelto_test
