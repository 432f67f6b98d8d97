// What an eavesdropper on the wire sees: a recording relay between the
// clients and the development server carries a whole session (lookup, login,
// a join, channel and application messages, logout). Over TLS the bytes in
// both directions hold none of the token, the accounts, the channel or the
// texts; over plain text the same session shows each where it crosses, which
// proves the recording sees what it should.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/zelto_settings.h"
#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/loop_harness.h"
#include "testsupport/test_certs.h"

namespace ds = zelto_devserver;

namespace {

// Long enough that none turns up in ciphertext by chance.
constexpr const char kToken[] = "tok-capture-5d21c8e0b7";
// No value contains another, so a hit in a recording points to exactly one of them.
constexpr const char kAlice[] = "acct-wiretap-alice";
constexpr const char kBob[] = "acct-wiretap-bob";
constexpr const char kChannel[] = "chan-wiretap-hall";
constexpr const char kChannelText[] = "text-wiretap-to-the-hall";
constexpr const char kAppText[] = "text-wiretap-to-myself";

// Listens on 127.0.0.1 (ephemeral port) and relays every connection to
// upstream, recording both directions. Its own thread, blocking sockets,
// 20 ms polls: the test's libuv loop is not involved.
class RecordingRelay {
 public:
  // Binding and listening finish before the constructor returns, so port() is valid and early
  // connections queue in the backlog. The thread starts last because run() uses listen_fd_.
  explicit RecordingRelay(uint16_t upstream) : upstream_(upstream) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof(a);
    // Binding to port 0 lets the kernel choose; getsockname then overwrites a with the real port,
    // in network byte order.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "relay cannot listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    // The order matters: the thread must be joined before the sockets are closed, since it polls
    // and reads them. After the join, pairs_ can be walked here without a lock.
    stop_ = true;
    thread_.join();
    for (const Pair& p : pairs_) close_pair(p);
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the relay thread may be appending at the same
  // time.
  std::string to_server() const {
    std::lock_guard<std::mutex> l(mu_);
    return to_server_;
  }
  std::string to_client() const {
    std::lock_guard<std::mutex> l(mu_);
    return to_client_;
  }
  size_t connections() const { return accepted_; }

 private:
  struct Pair {
    int client, server;
  };
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static void close_pair(const Pair& p) {
    ::close(p.client);
    ::close(p.server);
  }
  void run() {
    char buf[16384];
    while (!stop_) {
      // Rebuilt each round: slot 0 is the listener, and pair i takes slots 1 + 2i (client) and 2 +
      // 2i (server).
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      // The time-out bounds how long an idle relay takes to notice stop_.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> kept;
      // With two pairs fds holds 5 entries, and (5 - 1) / 2 gives 2 again. Slot and pair numbers
      // agree because pairs_ does not change between the poll and the end of this loop.
      for (size_t i = 0; i < (fds.size() - 1) / 2; ++i) {  // the pairs polled
        const Pair p = pairs_[i];
        bool open = true;
        // up means client to server. For pair 1, up reads slot 3 and writes to the server; the
        // other pass reads slot 4 and writes to the client.
        for (bool up : {true, false}) {
          const pollfd& f = fds[1 + 2 * i + (up ? 0 : 1)];
          // Hang-ups and errors go to read() as well, whose result of 0 or less then ends the
          // pair.
          if (!open || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::read(f.fd, buf, sizeof(buf));
          // End of stream on one side closes both sockets; half-closed connections are not kept.
          if (got <= 0) {
            open = false;
            continue;
          }
          {
            // Recorded before it is forwarded, so whatever a peer has already reacted to is in the
            // recording. The lock covers only the append, not the send below, which can block.
            std::lock_guard<std::mutex> l(mu_);
            (up ? to_server_ : to_client_).append(buf, static_cast<size_t>(got));
          }
          if (!write_all(up ? p.server : p.client, buf, static_cast<size_t>(got))) open = false;
        }
        if (open)
          kept.push_back(p);
        else
          close_pair(p);
      }
      pairs_ = kept;
      // Accepting comes last: a pair added before the assignment above would be lost with its
      // sockets left open, and it would have no slots in this round's fds.
      if (fds[0].revents & POLLIN) accept_one();
    }
  }
  void accept_one() {
    const int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in up = loopback(upstream_);
    // If the upstream refuses, the client's connection is closed too, and it is not counted.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&up), sizeof(up)) != 0) {
      close_pair({c, s});
      return;
    }
    ++accepted_;
    pairs_.push_back({c, s});
  }
  // send() may take only part of the buffer, so this goes on until all n bytes are handed over.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  static bool write_all(int fd, const char* d, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, d, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      d += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  uint16_t upstream_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<Pair> pairs_;  // relay thread only
  mutable std::mutex mu_;
  std::string to_server_, to_client_;
};

// Engines, callbacks and servers live as long as the process: an engine
// keeps using the shared loop after its test.
template <class T>
T* kept(T* p) {
  // The vector is never freed, so what it points to stays reachable and outlives static
  // destruction.
  static auto* all = new std::vector<void*>();
  all->push_back(p);
  return p;
}

// Turns each callback into one line of text, which the test then waits for.
class Client final : public zelto_sdk::ICallBack {
 public:
  std::vector<std::string> events;
  void onLoginSuccess(uint32_t, uint32_t) override { events.push_back("login"); }
  void onLoginFailed(uint32_t e) override { events.push_back("failed " + std::to_string(e)); }
  void onChannelJoined(std::string ch) override { events.push_back("joined " + ch); }
  void onMessageAppReceived(std::string m) override { events.push_back("app " + m); }
  void onLogout(uint32_t e) override { events.push_back("logout " + std::to_string(e)); }
  void onMessageChannelReceive(std::string ch, std::string a, uint32_t, std::string m) override {
    events.push_back("channel " + ch + " " + a + " " + m);
  }
  // Compares whole lines: "logout 101" matches only that code, not another logout.
  bool has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
};

struct CaptureRow {
  const char* name;
  bool tls;
};

class TlsCapture : public ::testing::TestWithParam<CaptureRow> {};

TEST_P(TlsCapture, TheWireShowsSecretsOnlyInPlainText) {
  const bool tls = GetParam().tls;
  static zelto_test::TestCerts certs;  // its folder goes at exit
  static const auto leaf = certs.make("capture", {"DNS:localhost", "IP:127.0.0.1"});

  auto* server = kept(new ds::DevServer([](const std::string&) {}));
  ds::Options o;
  // Port 0 throughout, so the real ports are asked for after start(). Plain and TLS listeners are
  // both configured in either row; only the relays' upstream differs.
  o.link = o.account = o.report = o.link_tls = o.account_tls = {"127.0.0.1", 0};
  o.tls_cert = leaf.cert;
  o.tls_key = leaf.key;
  std::string error;
  ASSERT_TRUE(server->start(o, &error)) << error;
  RecordingRelay link(tls ? server->link_tls_endpoint().port : server->link_endpoint().port);
  RecordingRelay account(tls ? server->account_tls_endpoint().port
                             : server->account_endpoint().port);

  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = s.account_host = s.report_host = "127.0.0.1";
  // Every link address and port given here leads to the relay, so whichever the client picks, its
  // traffic is recorded.
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = link.port();
  s.linkd_alt_ports = {link.port(), link.port()};
  s.account_port = account.port();
  s.report_port = 9;  // discard: reports are not part of the session's wire
  s.account_lookup_retries = 0;
  s.connect_timeout_ms = 2000;
  s.login_timeout_ms = 3000;
  for (zelto::TlsSettings* t : {&s.link_tls, &s.account_tls}) {
    t->enabled = tls;
    t->ca_file = certs.ca_file();
  }

  Client& ca = *kept(new Client());
  Client& cb = *kept(new Client());
  auto* a = kept(new zelto_sdk::ZeltoAPI(s));
  auto* b = kept(new zelto_sdk::ZeltoAPI(s));
  a->callbackSet(&ca);
  b->callbackSet(&cb);
  a->login("demo", kAlice, kToken, 0, "dev");
  b->login("demo", kBob, kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("login") && cb.has("login"); }, 10000))
      << ::testing::PrintToString(ca.events) << ::testing::PrintToString(cb.events);
  a->channelJoin(kChannel);
  b->channelJoin(kChannel);
  const std::string joined = std::string("joined ") + kChannel;
  // Both must be in the channel before anything is sent, since the test waits for Bob to receive
  // Alice's message.
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has(joined) && cb.has(joined); }, 10000));
  a->messageChannelSend(kChannel, kChannelText, "m1");
  a->messageAppSend(kAppText, "a1");
  const std::string heard = std::string("channel ") + kChannel + " " + kAlice + " " + kChannelText;
  ASSERT_TRUE(
      zelto_test::run_until([&] { return cb.has(heard) && ca.has(std::string("app ") + kAppText); },
                            10000))
      << ::testing::PrintToString(ca.events) << ::testing::PrintToString(cb.events);
  a->logout();
  b->logout();
  ASSERT_TRUE(
      zelto_test::run_until([&] { return ca.has("logout 101") && cb.has("logout 101"); }, 10000));
  // A lower bound, as a client may open more than one connection.
  EXPECT_GE(link.connections(), 2u);
  EXPECT_GE(account.connections(), 2u);

  struct Wire {
    const char* what;
    std::string bytes;
    std::vector<const char*> shown;  // in plain text, where each secret crosses
  };
  // The recordings are copied once, after both logouts. The shown lists matter only in the plain
  // row, and a secret left out of one is simply not checked there.
  const std::vector<Wire> wires = {
      {"account lookup, to the server", account.to_server(), {kAlice, kBob}},
      {"account lookup, to the clients", account.to_client(), {}},
      {"link, to the server", link.to_server(), {kToken, kAlice, kChannel, kChannelText, kAppText}},
      {"link, to the clients", link.to_client(), {kAlice, kChannel, kChannelText, kAppText}},
  };
  const std::vector<const char*> secrets = {kToken, kAlice, kBob, kChannel, kChannelText, kAppText};
  for (const Wire& w : wires) {
    // An empty recording would pass every "not found" check below.
    ASSERT_FALSE(w.bytes.empty()) << w.what;
    if (tls) {
      // 0x16 is the TLS record type for handshake messages, which open each direction.
      EXPECT_EQ(static_cast<uint8_t>(w.bytes[0]), 0x16) << w.what << ": a TLS record first";
      // Over TLS all six secrets are searched for in every recording, whatever its shown list
      // says.
      for (const char* secret : secrets)
        EXPECT_EQ(w.bytes.find(secret), std::string::npos) << w.what << ": " << secret;
    } else {
      for (const char* secret : w.shown)
        EXPECT_NE(w.bytes.find(secret), std::string::npos) << w.what << ": " << secret;
    }
  }
  // The loop runs a little longer so that pending closes can finish; the relays stop after that,
  // when they go out of scope.
  server->stop();
  zelto_test::run_for(20);
}

INSTANTIATE_TEST_SUITE_P(Wire, TlsCapture,
                         ::testing::Values(CaptureRow{"Tls", true}, CaptureRow{"Plain", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
