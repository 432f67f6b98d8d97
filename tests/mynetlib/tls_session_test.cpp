// The TLS engine on its own: two sessions joined by byte strings, cut and
// spoiled at will. No socket, no loop.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <random>
#include <string>

#include "mynetlib/tls_session.h"
#include "testsupport/test_certs.h"

namespace {

using mynet::TlsContext;
using mynet::TlsSession;

zelto_test::TestCerts& certs() {
  static zelto_test::TestCerts c;  // its folder goes at exit
  return c;
}

const zelto_test::TestCerts::Leaf& good_leaf() {
  static const auto leaf = certs().make("good", {"DNS:localhost", "IP:127.0.0.1"});
  return leaf;
}

std::shared_ptr<TlsContext> server_ctx(const zelto_test::TestCerts::Leaf& leaf) {
  std::string error;
  auto ctx = TlsContext::server(leaf.cert, leaf.key, &error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

std::shared_ptr<TlsContext> client_ctx(zelto::TlsSettings s = {}) {
  s.enabled = true;
  if (s.ca_file.empty()) s.ca_file = certs().ca_file();
  std::string error;
  auto ctx = TlsContext::client(s, &error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

// Moves bytes both ways in pieces of at most `cut` bytes until neither side
// has anything to send (bounded).
void pump(TlsSession& a, TlsSession& b, size_t cut) {
  for (int round = 0; round < 10000; ++round) {
    const std::string ab = a.take_wire();
    const std::string ba = b.take_wire();
    if (ab.empty() && ba.empty()) return;
    for (size_t at = 0; at < ab.size(); at += cut)
      b.feed(reinterpret_cast<const uint8_t*>(ab.data()) + at, std::min(cut, ab.size() - at));
    for (size_t at = 0; at < ba.size(); at += cut)
      a.feed(reinterpret_cast<const uint8_t*>(ba.data()) + at, std::min(cut, ba.size() - at));
  }
  ADD_FAILURE() << "the sessions never went quiet";
}

bool write_text(TlsSession& s, const std::string& text) {
  return s.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(TlsSession, HandshakeAndDataSurviveAnyCutOfTheBytes) {
  for (size_t cut : {size_t{1}, size_t{7}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(cut);
    TlsSession client(client_ctx(), "localhost");
    TlsSession server(server_ctx(good_leaf()), "");
    EXPECT_FALSE(write_text(client, "early")) << "nothing goes out before the handshake";
    ASSERT_TRUE(client.start());
    pump(client, server, cut);
    ASSERT_TRUE(client.handshake_done()) << client.failure_text();
    ASSERT_TRUE(server.handshake_done()) << server.failure_text();
    EXPECT_EQ(client.protocol(), "TLSv1.3");

    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    ASSERT_TRUE(write_text(client, big));
    ASSERT_TRUE(write_text(server, "pong"));
    pump(client, server, cut);
    EXPECT_EQ(server.take_plain(), big);
    EXPECT_EQ(client.take_plain(), "pong");

    server.shutdown();
    pump(client, server, cut);
    EXPECT_TRUE(client.peer_closed());
    EXPECT_FALSE(client.failed());
  }
}

TEST(TlsSession, MinimumVersionIsTls12AndCanBeRaised) {
  // A server that speaks at most TLS 1.2 meets clients with either floor.
  std::string error;
  auto server12 = TlsContext::server(good_leaf().cert, good_leaf().key, &error);
  ASSERT_TRUE(server12) << error;
  SSL_CTX_set_max_proto_version(server12->native(), TLS1_2_VERSION);
  for (uint32_t floor : {0u, 12u, 13u}) {
    zelto::TlsSettings s;
    s.min_version = floor;
    TlsSession client(client_ctx(s), "localhost");
    TlsSession server(server12, "");
    client.start();
    pump(client, server, 1 << 20);
    if (floor == 13) {
      EXPECT_TRUE(client.failed());
      EXPECT_EQ(client.failure(), mynet::kTlsHandshakeFailed);
    } else {
      EXPECT_TRUE(client.handshake_done()) << floor << ": " << client.failure_text();
      EXPECT_EQ(client.protocol(), "TLSv1.2");
    }
  }
}

TEST(TlsSession, ClientCertificateGoesToAServerThatAsks) {
  std::string error;
  auto server_ctx_asking = TlsContext::server(good_leaf().cert, good_leaf().key, &error);
  ASSERT_TRUE(server_ctx_asking) << error;
  SSL_CTX_set_verify(server_ctx_asking->native(),
                     SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(server_ctx_asking->native(),
                                          certs().ca_file().c_str(), nullptr),
            1);
  const auto mine = certs().make("client_cert", {"DNS:client.example"});
  for (bool with_cert : {true, false}) {
    zelto::TlsSettings s;
    if (with_cert) {
      s.cert_file = mine.cert;
      s.key_file = mine.key;
    }
    TlsSession client(client_ctx(s), "localhost");
    TlsSession server(server_ctx_asking, "");
    client.start();
    pump(client, server, 1 << 20);
    EXPECT_EQ(server.handshake_done() && !server.failed(), with_cert) << server.failure_text();
  }
}

struct VerifyRow {
  const char* name;
  std::vector<std::string> san;
  long from_days, to_days;
  bool self_signed;
  const char* server_name;  // what the client checks
  int32_t want;
};

class TlsVerify : public ::testing::TestWithParam<VerifyRow> {};

TEST_P(TlsVerify, EachCertificateFaultHasItsOwnFailure) {
  const VerifyRow& row = GetParam();
  const auto leaf =
      certs().make(row.name, row.san, row.from_days, row.to_days, row.self_signed);
  TlsSession client(client_ctx(), row.server_name);
  TlsSession server(server_ctx(leaf), "");
  client.start();
  pump(client, server, 64);
  EXPECT_EQ(client.failure(), row.want) << client.failure_text();
  EXPECT_EQ(client.handshake_done(), row.want == mynet::kTlsOk);
  if (row.want != mynet::kTlsOk) {
    EXPECT_FALSE(write_text(client, "token"));
    // The server learns why from the alert, and has no session either.
    EXPECT_FALSE(server.handshake_done() && !server.failed() && server.take_plain().size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsVerify,
    ::testing::Values(
        VerifyRow{"trusted_dns", {"DNS:localhost"}, -1, 30, false, "localhost", mynet::kTlsOk},
        VerifyRow{"trusted_ip", {"IP:127.0.0.1"}, -1, 30, false, "127.0.0.1", mynet::kTlsOk},
        VerifyRow{"trusted_ip6", {"IP:::1"}, -1, 30, false, "[::1]", mynet::kTlsOk},
        VerifyRow{"self_signed", {"DNS:localhost"}, -1, 30, true, "localhost",
                  mynet::kTlsUntrusted},
        VerifyRow{"other_name", {"DNS:other.example"}, -1, 30, false, "localhost",
                  mynet::kTlsNameMismatch},
        VerifyRow{"dns_not_ip", {"DNS:localhost"}, -1, 30, false, "127.0.0.1",
                  mynet::kTlsNameMismatch},
        VerifyRow{"expired", {"DNS:localhost"}, -3, -1, false, "localhost", mynet::kTlsExpired},
        VerifyRow{"not_yet", {"DNS:localhost"}, 2, 30, false, "localhost", mynet::kTlsExpired},
        VerifyRow{"no_name_given", {"DNS:localhost"}, -1, 30, false, "",
                  mynet::kTlsNameMismatch}),
    [](const ::testing::TestParamInfo<VerifyRow>& i) { return std::string(i.param.name); });

TEST(TlsSession, NameCheckOffAcceptsAnyNameButStillTheChain) {
  zelto::TlsSettings s;
  s.verify_name = false;
  const auto other = certs().make("unchecked", {"DNS:other.example"});
  TlsSession client(client_ctx(s), "localhost");
  TlsSession server(server_ctx(other), "");
  client.start();
  pump(client, server, 1 << 20);
  EXPECT_TRUE(client.handshake_done()) << client.failure_text();

  const auto self = certs().make("unchecked_self", {"DNS:localhost"}, -1, 30, true);
  TlsSession client2(client_ctx(s), "localhost");
  TlsSession server2(server_ctx(self), "");
  client2.start();
  pump(client2, server2, 1 << 20);
  EXPECT_EQ(client2.failure(), mynet::kTlsUntrusted);
}

TEST(TlsSession, ContextsRefuseFilesThatDoNotLoad) {
  std::string error;
  zelto::TlsSettings s;
  s.ca_file = certs().dir() + "/missing.pem";
  EXPECT_FALSE(TlsContext::client(s, &error));
  EXPECT_FALSE(error.empty());
  s = {};
  s.cert_file = good_leaf().cert;
  s.key_file = certs().ca_file();  // not a key
  EXPECT_FALSE(TlsContext::client(s, &error));
  EXPECT_FALSE(TlsContext::server(good_leaf().cert, good_leaf().cert, &error));
  EXPECT_FALSE(TlsContext::server(certs().dir() + "/none", good_leaf().key, &error));
  // A folder of roots alone is enough to build a context.
  s = {};
  s.ca_dir = certs().dir();
  EXPECT_TRUE(TlsContext::client(s, &error)) << error;
}

// Bytes that are not TLS, or TLS spoiled on the way: a clean failure, never
// a crash, a hang or plaintext out of thin air.
TEST(TlsSession, HostileBytesFailCleanly) {
  std::mt19937 rng(7);
  const std::string plain_servers[] = {
      "HTTP/1.1 400 Bad Request\r\n\r\n", std::string(5, '\0'),
      std::string("\x16\x03\x03\xff\xff", 5) + std::string(70000, 'A'),  // an oversized record
      std::string("\x15\x03\x03\x00\x02\x02\x28", 7),                     // a bare alert
  };
  for (const std::string& answer : plain_servers) {
    TlsSession client(client_ctx(), "localhost");
    ASSERT_TRUE(client.start());
    EXPECT_FALSE(client.take_wire().empty());
    client.feed(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    EXPECT_TRUE(client.failed()) << answer.size();
    EXPECT_EQ(client.failure(), mynet::kTlsHandshakeFailed);
    EXPECT_TRUE(client.take_plain().empty());
    EXPECT_FALSE(client.feed(reinterpret_cast<const uint8_t*>("x"), 1)) << "stays failed";
  }
  // A byte flipped anywhere in the server's flights, or in a record after
  // the handshake: the spoiled bytes never come out as data.
  for (int trial = 0; trial < 40; ++trial) {
    TlsSession client(client_ctx(), "localhost");
    TlsSession server(server_ctx(good_leaf()), "");
    client.start();
    std::string hello = client.take_wire();
    server.feed(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    std::string flight = server.take_wire();
    ASSERT_FALSE(flight.empty());
    if (trial >= 20) {  // spoil application data instead
      client.feed(reinterpret_cast<const uint8_t*>(flight.data()), flight.size());
      const std::string fin = client.take_wire();
      server.feed(reinterpret_cast<const uint8_t*>(fin.data()), fin.size());
      ASSERT_TRUE(server.handshake_done());
      // The session tickets go whole (records count): the data is spoiled.
      const std::string tickets = server.take_wire();
      client.feed(reinterpret_cast<const uint8_t*>(tickets.data()), tickets.size());
      ASSERT_FALSE(client.failed()) << client.failure_text();
      write_text(server, "secret data");
      flight = server.take_wire();
    }
    flight[rng() % flight.size()] ^= static_cast<char>(1 + rng() % 255);
    client.feed(reinterpret_cast<const uint8_t*>(flight.data()), flight.size());
    // A spoiled length may leave it waiting for bytes that never come; it
    // never takes the bytes as they are.
    EXPECT_TRUE(client.take_plain().empty()) << trial;
    if (trial < 20 && client.handshake_done() && !client.failed()) {
      // Only a byte TLS 1.3 ignores (a plaintext record's version) lets the
      // handshake finish: then the session is whole and both ends agree.
      const std::string fin = client.take_wire();
      server.feed(reinterpret_cast<const uint8_t*>(fin.data()), fin.size());
      EXPECT_TRUE(server.handshake_done() && !server.failed()) << trial;
      const std::string tickets = server.take_wire();
      client.feed(reinterpret_cast<const uint8_t*>(tickets.data()), tickets.size());
      write_text(server, "intact");
      const std::string rec = server.take_wire();
      client.feed(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
      EXPECT_EQ(client.take_plain(), "intact") << trial;
    }
  }
  // The server side against garbage of every length.
  for (size_t n : {size_t{1}, size_t{5}, size_t{300}, size_t{20000}}) {
    TlsSession server(server_ctx(good_leaf()), "");
    std::string junk(n, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    junk[0] = 0x16;  // looks like a handshake record at first
    server.feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
    EXPECT_FALSE(server.handshake_done());
    EXPECT_TRUE(server.take_plain().empty());
  }
}

}  // namespace
