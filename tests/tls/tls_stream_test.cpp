// The TCP stream carrying TLS: a client with the TLS codec against the
// development TLS front (relaying to a plain recording peer), against plain
// peers, and in the link connector's race.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/tls_front.h"
#include "link/conn_linkd.h"
#include "mynetlib/event_loop.h"
#include "testsupport/net_test_util.h"
#include "mynetlib/tcp.h"
#include "mynetlib/tls_stream.h"
#include "testsupport/loop_harness.h"
#include "testsupport/test_certs.h"

namespace {

using mynet::NetworkTcpClient;
using mynet::NetworkTcpStream;
using zelto_test::run_for;
using zelto_test::run_until;

zelto_test::TestCerts& certs() {
  static zelto_test::TestCerts c;  // its folder goes at exit
  return c;
}

std::shared_ptr<mynet::TlsContext> server_context() {
  static const auto leaf = certs().make("front", {"DNS:localhost", "IP:127.0.0.1"});
  std::string error;
  auto ctx = mynet::TlsContext::server(leaf.cert, leaf.key, &error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

mynet::StreamCodecFactory client_tls(const std::string& name = "localhost") {
  zelto::TlsSettings s;
  s.enabled = true;
  s.ca_file = certs().ca_file();
  std::string error;
  auto ctx = mynet::TlsContext::client(s, &error);
  EXPECT_TRUE(ctx) << error;
  return mynet::tls_codec_factory(ctx, name);
}

struct Outcome {
  int connected = 0;
  int failed = 0;
  int32_t code = 0;
  std::string text;
  std::shared_ptr<NetworkTcpStream> stream;
  std::string data;
  int sent = 0;
  int closed = 0;
};

std::shared_ptr<Outcome> dial(uint16_t port, mynet::StreamCodecFactory codec,
                              uint32_t timeout_ms = 5000,
                              std::shared_ptr<NetworkTcpClient>* keep = nullptr) {
  auto out = std::make_shared<Outcome>();
  auto client = NetworkTcpClient::create("127.0.0.1", port, timeout_ms);
  client->codec_factory = std::move(codec);
  client->on_connected = [out](NetworkTcpClient*, NetworkTcpStream* s) {
    ++out->connected;
    out->stream = s->shared_from_this();
    // Weak: the outcome holds the stream, which holds these.
    std::weak_ptr<Outcome> w = out;
    s->on_data = [w](NetworkTcpStream*, const mynet::ByteBufferPtr& b) {
      if (auto o = w.lock()) o->data += b->get_rest();
    };
    s->on_sent = [w](NetworkTcpStream*, const mynet::ByteBufferPtr&) {
      if (auto o = w.lock()) ++o->sent;
    };
    s->on_close = [w](NetworkTcpStream*) {
      if (auto o = w.lock()) ++o->closed;
    };
  };
  client->on_connect_failed = [out](NetworkTcpClient*, int32_t code, std::string text) {
    ++out->failed;
    out->code = code;
    out->text = text;
  };
  client->connect();
  if (keep) *keep = client;
  return out;
}

TEST(TlsStream, CarriesBothWaysAndCountsTheCallersBytes) {
  net_test::TcpPeer plain;
  zelto_tools::TlsFront front;
  ASSERT_EQ(front.start("127.0.0.1", 0, server_context(), "127.0.0.1", plain.port()), 0);
  auto out = dial(front.port(), client_tls("127.0.0.1"));
  ASSERT_TRUE(run_until([&] { return out->connected + out->failed > 0; }));
  ASSERT_EQ(out->connected, 1) << out->text;
  NetworkTcpStream* s = out->stream.get();
  // The handshake's own bytes count for nothing the caller sent.
  EXPECT_EQ(s->bytes_submitted(), 0u);
  EXPECT_EQ(s->bytes_written(), 0u);

  const std::string big = net_test::pattern(200000);
  s->send(net_test::buffer_of("hello "));
  s->send(net_test::buffer_of(big));
  EXPECT_EQ(s->bytes_submitted(), 6u + big.size());
  ASSERT_TRUE(run_until([&] { return plain.received().size() >= 6 + big.size(); }));
  EXPECT_EQ(plain.received(), "hello " + big);
  ASSERT_TRUE(run_until([&] { return out->sent == 2; }));  // one per caller's buffer
  EXPECT_EQ(s->bytes_written(), 6u + big.size());
  ASSERT_TRUE(run_until([&] { return s->bytes_acked() == 6u + big.size(); }));

  plain.send_all("world");
  ASSERT_TRUE(run_until([&] { return out->data == "world"; }));
  plain.close_connections();  // the front ends the TLS session, the stream closes
  ASSERT_TRUE(run_until([&] { return out->closed == 1; }));
  front.stop();
  run_for(20);
}

// A peer that is no TLS server: the attempt fails with a TLS code, after
// sending nothing but its hello.
TEST(TlsStream, PlainPeerFailsTheAttemptAndSeesOnlyAHello) {
  {
    net_test::TcpPeer peer;  // answers with plain text
    std::shared_ptr<NetworkTcpClient> client;
    auto out = dial(peer.port(), client_tls(), 5000, &client);
    ASSERT_TRUE(run_until([&] { return peer.received().size() > 0; }));
    EXPECT_FALSE(client->connected());
    peer.send_all("HTTP/1.1 400 Bad Request\r\n\r\n");
    ASSERT_TRUE(run_until([&] { return out->failed > 0; }));
    EXPECT_EQ(out->connected, 0);
    EXPECT_EQ(out->code, mynet::kTlsHandshakeFailed) << out->text;
    EXPECT_EQ(static_cast<uint8_t>(peer.received()[0]), 0x16) << "a handshake record";
    EXPECT_TRUE(client->closed());
  }
  {
    net_test::TcpPeer silent;  // takes the hello, never answers: the time-out ends it
    const unsigned long long t0 = mynet::now_ms();
    auto out = dial(silent.port(), client_tls(), 300);
    ASSERT_TRUE(run_until([&] { return out->failed > 0; }, 3000));
    EXPECT_EQ(out->connected, 0);
    EXPECT_EQ(out->code, mynet::kTlsHandshakeFailed);
    EXPECT_GE(mynet::now_ms() - t0, 250u);
    ASSERT_TRUE(run_until([&] { return silent.open_connections() == 0; }));
  }
  {
    net_test::TcpPeer silent;  // the owner closes the attempt mid-handshake
    std::shared_ptr<NetworkTcpClient> client;
    auto out = dial(silent.port(), client_tls(), 5000, &client);
    ASSERT_TRUE(run_until([&] { return silent.received().size() > 0; }));
    client->close();
    EXPECT_TRUE(client->closed());
    ASSERT_TRUE(run_until([&] { return out->failed > 0; }));
    run_for(20);
    EXPECT_EQ(out->failed, 1);
    EXPECT_EQ(out->connected, 0);
  }
}

// A link pass against a port that takes TCP but never finishes a handshake
// and one with a real TLS server: the TLS one wins, the other is cut at once.
TEST(TlsStream, RaceIsWonByTheFirstFinishedHandshake) {
  net_test::TcpPeer silent;
  net_test::TcpPeer backend;
  zelto_tools::TlsFront front;
  ASSERT_EQ(front.start("127.0.0.1", 0, server_context(), "127.0.0.1", backend.port()), 0);

  struct Events : conn_linkd::Conn_LinkD_Events {
    int connected = 0, failed = 0;
    void on_ConnLinkD_connected(uint32_t) override { ++connected; }
    void on_ConnLinkD_connectFailed(uint32_t) override { ++failed; }
  } events;
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = silent.port();
  s.linkd_alt_ports = {front.port(), front.port()};
  s.connect_timeout_ms = 10000;
  s.link_tls.enabled = true;
  s.link_tls.ca_file = certs().ca_file();
  auto conn = std::make_unique<conn_linkd::Conn_LinkD>(&events, nullptr, s);
  conn->connect(2);  // an even id: both ports of the address at once
  ASSERT_TRUE(run_until([&] { return events.connected + events.failed > 0; }));
  ASSERT_EQ(events.connected, 1);
  EXPECT_EQ(conn->kept_stream()->peer_address().port, front.port());
  EXPECT_EQ(silent.accepted(), 1u);
  // Cut long before its 10 s time-out.
  ASSERT_TRUE(run_until([&] { return silent.open_connections() == 0; }, 2000));
  conn->send(std::string("\x08\x00\x00\x00\x01\x02\x03\x04", 8));
  ASSERT_TRUE(run_until([&] { return backend.received().size() == 8; }));
  conn->disconnect(2);
  conn.reset();
  front.stop();
  run_for(20);

  // A connector that goes while its handshakes run cuts them at once.
  net_test::TcpPeer stalled;
  s.linkd_port = stalled.port();
  s.linkd_alt_ports = {stalled.port(), stalled.port()};
  conn = std::make_unique<conn_linkd::Conn_LinkD>(&events, nullptr, s);
  conn->connect(2);
  ASSERT_TRUE(run_until([&] { return stalled.accepted() == 2; }));
  ASSERT_TRUE(run_until([&] { return stalled.received().size() > 0; }));
  conn.reset();
  ASSERT_TRUE(run_until([&] { return stalled.open_connections() == 0; }, 2000));
  EXPECT_EQ(events.connected, 1);
}

}  // namespace
