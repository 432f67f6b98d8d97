// Whole logins over TLS against the development server's TLS fronts, one row
// per certificate or server fault: the trusted one logs in and exchanges
// messages, every fault fails the login with its own code and lets no token
// out. Certificates are made in a temporary folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tcp_server.h"
#include "config/zelto_settings.h"
#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "faultproxy/fault_proxy.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/loop_harness.h"
#include "testsupport/test_certs.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace ds = zelto_devserver;
namespace codes = zelto_sdk::codes;

namespace {

constexpr const char kToken[] = "tok-7f3a-never-in-clear";

// Engines, their callback objects and the servers they talk to live as long
// as the process: an engine keeps using the shared loop after its test.
template <class T>
T* kept(T* p) {
  static auto* all = new std::vector<void*>();
  all->push_back(p);
  return p;
}

zelto_test::TestCerts& certs() {
  static zelto_test::TestCerts c;  // its folder goes at exit
  return c;
}

class Client final : public zelto_sdk::ICallBack {
 public:
  std::vector<std::string> events;
  uint32_t failed = 0;
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    events.push_back("login " + std::to_string(uid));
  }
  void onLoginFailed(uint32_t e) override {
    failed = e;
    events.push_back("failed " + std::to_string(e));
  }
  void onChannelJoined(std::string ch) override { events.push_back("joined " + ch); }
  void onMessageAppReceived(std::string m) override { events.push_back("app " + m); }
  void onLogout(uint32_t e) override { events.push_back("logout " + std::to_string(e)); }
  void onReconnected(uint32_t) override { events.push_back("reconnected"); }
  void onMessageChannelReceive(std::string ch, std::string a, uint32_t, std::string m) override {
    events.push_back("channel " + ch + " " + a + " " + m);
  }
  bool has_prefix(const std::string& p) const {
    for (const auto& e : events)
      if (e.compare(0, p.size(), p) == 0) return true;
    return false;
  }
  bool has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
};

// A plain server that records every byte and answers the way a plain HTTP
// server answers what it cannot read.
class Recorder {
 public:
  Recorder() {
    listener_.start("127.0.0.1", 0, [this](uv_stream_t* server) {
      auto* c = new Conn(this);
      if (c->accept(server)) c->start_reading();
    });
  }
  uint16_t port() const { return listener_.port(); }
  std::string bytes;
  ~Recorder() { listener_.stop(); }

 private:
  struct Conn : zelto_tools::TcpConnection {
    explicit Conn(Recorder* r) : TcpConnection(4096), r_(r) {}
    void on_read(const char* d, size_t n) override {
      r_->bytes.append(d, n);
      close_after_writes();
      write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
    Recorder* r_;
  };
  zelto_tools::TcpListener listener_;
};

struct Servers {
  std::vector<std::string> lines;
  ds::DevServer server{[this](const std::string& l) { lines.push_back(l); }};
  bool saw(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// The development server with TLS fronts presenting leaf (none: plain only).
Servers* start_servers(const zelto_test::TestCerts::Leaf* leaf) {
  auto* s = kept(new Servers());  // closing connections still emit lines after the test
  ds::Options o;
  o.link = {"127.0.0.1", 0};
  o.account = {"127.0.0.1", 0};
  o.report = {"127.0.0.1", 0};
  if (leaf) {
    o.tls_cert = leaf->cert;
    o.tls_key = leaf->key;
    o.link_tls = {"127.0.0.1", 0};
    o.account_tls = {"127.0.0.1", 0};
  }
  std::string error;
  EXPECT_TRUE(s->server.start(o, &error)) << error;
  return s;
}

zelto::Settings client_settings(uint16_t link_port, uint16_t account_port, bool tls) {
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";  // the link's certificate is checked for the address
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = link_port;
  s.linkd_alt_ports = {link_port, link_port};
  s.account_host = "127.0.0.1";
  s.account_port = account_port;
  s.report_host = "127.0.0.1";
  s.report_port = 9;  // discard: the reports play no part here
  s.account_lookup_retries = 0;
  s.account_retry_delay_ms = 50;
  s.account_lookup_timeout_ms = 3000;
  s.account_check_ms = 6000;
  s.connect_timeout_ms = 2000;
  s.connect_pacing_ms = 50;
  s.login_timeout_ms = 3000;
  for (zelto::TlsSettings* t : {&s.link_tls, &s.account_tls}) {
    t->enabled = tls;
    t->ca_file = certs().ca_file();
  }
  s.account_tls.server_name = "localhost";  // ... and the account service's for its name
  return s;
}

bool run_until_logged(const Client& a, const Client& b) {
  const bool ok = zelto_test::run_until(
      [&] { return a.has_prefix("login ") && b.has_prefix("login "); }, 10000);
  if (!ok)
    ADD_FAILURE() << ::testing::PrintToString(a.events) << ::testing::PrintToString(b.events);
  return ok;
}

zelto_sdk::ZeltoAPI* new_client(const zelto::Settings& s, Client* cb) {
  auto* api = kept(new zelto_sdk::ZeltoAPI(s));
  api->callbackSet(cb);
  return api;
}

TEST(TlsDevserver, OptionsAndABadCertificate) {
  ds::Options o = ds::parse_options({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--link-tls",
                                     ":9443", "--account-tls", "127.0.0.5"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.tls_cert, "c.pem");
  EXPECT_EQ(o.tls_key, "k.pem");
  EXPECT_EQ(o.link_tls.text(), "127.0.0.1:9443");
  EXPECT_EQ(o.account_tls.text(), "127.0.0.5:443");
  EXPECT_TRUE(ds::parse_options({}).tls_cert.empty());  // TLS only when asked for
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--tls-cert", "c.pem"}, {"--tls-key", "k.pem"}, {"--tls-cert"},
        {"--link-tls"}, {"--account-tls", "nowhere:1"}})
    EXPECT_FALSE(ds::parse_options(bad).error.empty()) << ::testing::PrintToString(bad);

  // A key that does not belong to the certificate: the server does not start.
  const auto a = certs().make("pair_a", {"DNS:localhost"});
  const auto b = certs().make("pair_b", {"DNS:localhost"});
  o = ds::Options();
  o.link = o.account = o.report = o.link_tls = o.account_tls = {"127.0.0.1", 0};
  o.tls_cert = a.cert;
  o.tls_key = b.key;
  ds::DevServer server([](const std::string&) {});
  std::string error;
  EXPECT_FALSE(server.start(o, &error));
  EXPECT_NE(error.find("TLS certificate"), std::string::npos) << error;
  server.stop();
  zelto_test::run_for(20);
}

TEST(TlsLogin, TrustedCertificateLogsInAndExchangesMessages) {
  const auto leaf = certs().make("devserver", {"DNS:localhost", "IP:127.0.0.1"});
  Servers* sv = start_servers(&leaf);
  const uint16_t link = sv->server.link_tls_endpoint().port;
  const uint16_t account = sv->server.account_tls_endpoint().port;
  ASSERT_NE(link, 0);
  ASSERT_NE(account, 0);
  Client& ca = *kept(new Client());
  Client& cb = *kept(new Client());
  auto* a = new_client(client_settings(link, account, true), &ca);
  auto* b = new_client(client_settings(link, account, true), &cb);
  a->login("demo", "kim", kToken, 0, "dev");
  b->login("demo", "lee", kToken, 0, "dev");
  ASSERT_TRUE(run_until_logged(ca, cb));
  a->channelJoin("hall");
  b->channelJoin("hall");
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("joined hall") && cb.has("joined hall"); },
                                    10000));
  a->messageChannelSend("hall", "hi lee", "m1");
  b->messageChannelSend("hall", "hi kim", "m2");
  a->messageAppSend("to myself", "a1");
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        return cb.has("channel hall kim hi lee") && ca.has("channel hall lee hi kim") &&
               ca.has("app to myself");
      },
      10000))
      << ::testing::PrintToString(ca.events) << ::testing::PrintToString(cb.events);
  EXPECT_TRUE(sv->saw("login    \"kim\"")) << ::testing::PrintToString(sv->lines);
  a->logout();
  b->logout();
  ASSERT_TRUE(
      zelto_test::run_until([&] { return ca.has("logout 101") && cb.has("logout 101"); }, 10000));
  sv->server.stop();
  zelto_test::run_for(20);
}

struct FaultRow {
  const char* name;
  std::vector<std::string> san;
  long from_days, to_days;
  bool self_signed;
  uint32_t want;
};

class TlsLoginFault : public ::testing::TestWithParam<FaultRow> {};

TEST_P(TlsLoginFault, FailsWithItsOwnCodeAndNoLogin) {
  const FaultRow& row = GetParam();
  const auto leaf = certs().make(row.name, row.san, row.from_days, row.to_days, row.self_signed);
  Servers* sv = start_servers(&leaf);
  Client* c = kept(new Client());
  auto* api = new_client(client_settings(sv->server.link_tls_endpoint().port,
                                         sv->server.account_tls_endpoint().port, true),
                         c);
  api->login("demo", "kim", kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return c->failed != 0; }, 15000))
      << ::testing::PrintToString(c->events);
  EXPECT_EQ(c->failed, row.want) << zelto_sdk::codeText(c->failed);
  EXPECT_FALSE(c->has_prefix("login "));
  // Nothing got past the fronts: no lookup, no login frame.
  EXPECT_FALSE(sv->saw("account  \"kim\"")) << ::testing::PrintToString(sv->lines);
  EXPECT_FALSE(sv->saw("login    \"kim\"")) << ::testing::PrintToString(sv->lines);
  // The front hears why from the client's alert.
  EXPECT_TRUE(zelto_test::run_until([&] { return sv->saw("tls      handshake failed"); }))
      << ::testing::PrintToString(sv->lines);
  sv->server.stop();
  zelto_test::run_for(20);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsLoginFault,
    ::testing::Values(
        FaultRow{"untrusted", {"DNS:localhost", "IP:127.0.0.1"}, -1, 30, true,
                 codes::kLoginTlsUntrusted},
        FaultRow{"wrong_name", {"DNS:other.example", "IP:127.0.0.9"}, -1, 30, false,
                 codes::kLoginTlsNameMismatch},
        FaultRow{"expired", {"DNS:localhost", "IP:127.0.0.1"}, -10, -1, false,
                 codes::kLoginTlsExpired}),
    [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// A plain server where TLS is expected: the handshake fails (210), and all it
// ever received are hellos, never the token.
TEST(TlsLogin, PlainServerOnTheTlsPortFailsWithoutSeeingTheToken) {
  Recorder& link = *kept(new Recorder());
  Recorder& account = *kept(new Recorder());
  Client& c = *kept(new Client());
  auto* api = new_client(client_settings(link.port(), account.port(), true), &c);
  api->login("demo", "kim", kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return c.failed != 0; }, 15000))
      << ::testing::PrintToString(c.events);
  EXPECT_EQ(c.failed, codes::kLoginTlsHandshake) << zelto_sdk::codeText(c.failed);
  for (const std::string* got : {&link.bytes, &account.bytes}) {
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(static_cast<uint8_t>((*got)[0]), 0x16) << "a TLS handshake record first";
    EXPECT_EQ(got->find(kToken), std::string::npos);
    EXPECT_EQ(got->find("kim"), std::string::npos) << "not even the account";
  }
  // The real plain services on the TLS ports: the same.
  Servers* sv = start_servers(nullptr);
  Client& c2 = *kept(new Client());
  auto* api2 = new_client(client_settings(sv->server.link_endpoint().port,
                                          sv->server.account_endpoint().port, true),
                          &c2);
  api2->login("demo", "kim", kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return c2.failed != 0; }, 15000))
      << ::testing::PrintToString(c2.events);
  EXPECT_EQ(c2.failed, codes::kLoginTlsHandshake) << zelto_sdk::codeText(c2.failed);
  EXPECT_FALSE(sv->saw("login    \"kim\""));
  sv->server.stop();
  zelto_test::run_for(20);
}

// A plain client on the TLS ports: the fronts refuse what is not TLS, and
// the login fails in bounded time with the usual code.
TEST(TlsLogin, PlainClientOnTheTlsPortsFailsCleanly) {
  const auto leaf = certs().make("plain_client", {"DNS:localhost", "IP:127.0.0.1"});
  Servers* sv = start_servers(&leaf);
  Client& c = *kept(new Client());
  auto* api = new_client(client_settings(sv->server.link_tls_endpoint().port,
                                         sv->server.account_tls_endpoint().port, false),
                         &c);
  api->login("demo", "kim", kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return c.failed != 0; }, 15000))
      << ::testing::PrintToString(c.events);
  EXPECT_EQ(c.failed, codes::kLoginNoAnswer);
  EXPECT_FALSE(sv->saw("login    \"kim\""));
  EXPECT_TRUE(zelto_test::run_until([&] { return sv->saw("tls      handshake failed"); }))
      << ::testing::PrintToString(sv->lines);
  sv->server.stop();
  zelto_test::run_for(20);
}

// A logged-in session whose link is cut, and whose next handshake is cut
// half-way through the server's flight: that attempt fails as a handshake,
// the session goes on trying and comes back over TLS.
TEST(TlsLogin, HandshakeCutMidwayIsRetriedAndTheSessionComesBack) {
  const auto leaf = certs().make("proxied", {"DNS:localhost", "IP:127.0.0.1"});
  Servers* sv = start_servers(&leaf);
  zelto_faultproxy::FaultProxy& proxy = *kept(new zelto_faultproxy::FaultProxy());
  ASSERT_EQ(proxy.start("127.0.0.1", 0, "127.0.0.1", sv->server.link_tls_endpoint().port), 0);
  Client& c = *kept(new Client());
  auto* api = new_client(
      client_settings(proxy.port(), sv->server.account_tls_endpoint().port, true), &c);
  api->login("demo", "kim", kToken, 0, "dev");
  ASSERT_TRUE(zelto_test::run_until([&] { return c.has_prefix("login "); }, 10000))
      << ::testing::PrintToString(c.events);

  proxy.cut();
  // Nothing reaches a client on a new connection before the server's first
  // flight, which (certificate included) is far longer than this.
  proxy.cut_at(zelto_faultproxy::Direction::kToClient, 300);
  ASSERT_TRUE(zelto_test::run_until([&] { return c.has("reconnected"); }, 15000))
      << ::testing::PrintToString(c.events);
  EXPECT_EQ(proxy.counters().cuts, 2u) << "the link, then a handshake";
  EXPECT_FALSE(c.has_prefix("logout"));
  api->messageAppSend("still private", "a1");
  ASSERT_TRUE(zelto_test::run_until([&] { return c.has("app still private"); }, 10000))
      << ::testing::PrintToString(c.events);
  api->logout();
  ASSERT_TRUE(zelto_test::run_until([&] { return c.has("logout 101"); }, 10000));
  proxy.stop();
  sv->server.stop();
  zelto_test::run_for(20);
}

}  // namespace
