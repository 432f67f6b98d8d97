// The report server: datagram parsing and its JSON lines, then the live server on
// loopback UDP with acknowledgements withheld, dropped or echoed, and forged sends.
#include "report_server.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/mp_test_util.h"
#include "mynetlib/udp.h"
#include "report/report_datagram.h"
#include "report_json.h"
#include "testsupport/loop_harness.h"

namespace zelto_reportserver {
namespace {

using report_test::bytes;
using zelto_test::run_for;
using zelto_test::run_until;

std::unique_ptr<zelto_report::RPEvent> event(uint32_t nn) {
  auto ev = std::make_unique<zelto_report::RPEvent>();
  ev->setText("_n", "u_login").setNumber("nn", nn).setText("vid", "v1").setText("account", "dave");
  ev->setNumber("uid", 1234).setText("ip", "10.1.2.3").setNumber("port", 8181);
  ev->setNumber("lts", 1700000000);
  return ev;
}

// A report datagram exactly as the library writes it.
std::string library_datagram(uint32_t batch, size_t events, uint32_t stamp = 77) {
  zelto_report::EventQueue q;
  for (size_t i = 0; i < events; ++i) q.push_back(event(static_cast<uint32_t>(i + 1)));
  auto b = zelto_report::encode_batch(q, events, 60000);
  return zelto_report::build_datagram(batch, stamp, b.payload);
}

ReportDatagram parse(const std::string& d) {
  return parse_report_datagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

std::vector<std::string> field_names(const ReportEvent& ev) {
  std::vector<std::string> out;
  for (const auto& kv : ev.fields()) out.push_back(kv.first);
  return out;
}

TEST(ReportDatagramParse, LibraryDatagramGivesEventsWithTheHeaderKeys) {
  ReportDatagram d = parse(library_datagram(9, 3, 0xABCDEF01));
  ASSERT_TRUE(d.valid) << d.error;
  EXPECT_EQ(d.batch, 9u);
  EXPECT_EQ(d.stamp, 0xABCDEF01u);
  EXPECT_EQ(d.length, d.bytes.size());
  EXPECT_EQ(d.zero, 0);
  EXPECT_EQ(d.one, 1);
  ASSERT_EQ(d.events.size(), 3u);
  ASSERT_NE(d.header, nullptr);
  ASSERT_NE(d.header->get("_h"), nullptr);
  EXPECT_TRUE(d.header->get("_h")->boolean);
  EXPECT_EQ(d.events[0].header, d.header);  // shared, not copied
  const ReportEvent& ev = d.events[2];
  EXPECT_EQ(field_names(ev), (std::vector<std::string>{"_s", "_t", "vid", "account", "uid", "_n",
                                                       "ip", "lts", "nn", "port"}));
  EXPECT_EQ(ev.batch, 9u);
  EXPECT_EQ(ev.text("_s"), "sig");
  EXPECT_EQ(ev.number("_t"), 1u);
  EXPECT_EQ(ev.text("account"), "dave");
  EXPECT_EQ(ev.number("uid"), 1234u);
  EXPECT_EQ(ev.number("nn"), 3u);
  EXPECT_EQ(ev.number("port"), 8181u);
  EXPECT_FALSE(ev.has("_h"));
  EXPECT_EQ(ev.text("nn"), "");  // not a string
}

TEST(ReportDatagramParse, EventKeyReplacesHeaderKey) {
  // Hand-made payload: header uid 1, event carrying its own uid 2.
  std::string payload = bytes({0x92, 0x82, 0xA3, 'u', 'i', 'd', 0x01, 0xA2, '_', 'h', 0xC3, 0x81,
                               0xA3, 'u', 'i', 'd', 0x02});
  ReportDatagram d = parse(zelto_report::build_datagram(1, 0, payload));
  ASSERT_TRUE(d.valid) << d.error;
  ASSERT_EQ(d.events[0].fields().size(), 1u);
  EXPECT_EQ(d.events[0].number("uid"), 2u);
  EXPECT_EQ(d.header->get("uid")->uint, 1u);
}

TEST(ReportDatagramParse, EachFieldNameOnceWithItsLastValue) {
  // Header: a=1, b=2, a=3, _h; event: c=4, b=5, c=6.
  std::string payload = bytes({0x92, 0x84, 0xA1, 'a', 0x01, 0xA1, 'b', 0x02, 0xA1, 'a', 0x03, 0xA2,
                               '_', 'h', 0xC3, 0x83, 0xA1, 'c', 0x04, 0xA1, 'b', 0x05, 0xA1, 'c',
                               0x06});
  ReportDatagram d = parse(zelto_report::build_datagram(1, 0, payload));
  ASSERT_TRUE(d.valid) << d.error;
  const auto fields = d.events[0].fields();
  ASSERT_EQ(field_names(d.events[0]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fields[0].second->uint, 3u);
  EXPECT_EQ(fields[1].second->uint, 5u);
  EXPECT_EQ(fields[2].second->uint, 6u);
}

TEST(ReportDatagramParse, EventWithThousandsOfKeys) {
  // About as many distinct keys as a datagram can carry: every one reaches
  // the JSON line once, in order.
  constexpr uint16_t kKeys = 6000;
  std::string payload = bytes({0x92, 0x81, 0xA2, '_', 'h', 0xC3, 0xDE, kKeys >> 8, kKeys & 0xFF});
  std::string expected;
  for (uint16_t i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    payload += bytes({0xA0 + static_cast<int>(key.size())}) + key + bytes({i % 100});
    expected += ",\"" + key + "\":" + std::to_string(i % 100);
  }
  ReportDatagram d = parse(zelto_report::build_datagram(2, 0, payload));
  ASSERT_TRUE(d.valid) << d.error;
  ASSERT_EQ(d.events[0].fields().size(), kKeys);
  EXPECT_EQ(d.events[0].to_json(), "{\"_batch\":2,\"_from\":\"\"" + expected + "}");
}

TEST(ReportDatagramParse, MalformedDatagramsAreRecognised) {
  const std::string good = library_datagram(5, 2);
  auto with_len = [](std::string d) {
    d[0] = static_cast<char>(d.size() & 0xFF);
    d[1] = static_cast<char>(d.size() >> 8);
    return d;
  };
  auto payload = [](const std::string& p) { return zelto_report::build_datagram(1, 0, p); };
  struct Case {
    const char* what;
    std::string datagram;
  };
  std::string wrong2 = good, wrong3 = good;
  wrong2[2] = 1;
  wrong3[3] = 0;
  const Case cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 11)},
      {"header only", with_len(good.substr(0, 12))},
      {"length too large", good.substr(0, good.size() - 1)},
      {"length too small", good + "x"},
      {"byte 2", wrong2},
      {"byte 3", wrong3},
      {"trailing bytes", with_len(good + bytes({0xC0}))},
      {"truncated payload", with_len(good.substr(0, good.size() - 1))},
      {"reserved marker", payload(bytes({0xC1}))},
      {"not an array", payload(bytes({0x80}))},
      {"header without events", payload(bytes({0x91, 0x80}))},
      {"item not a map", payload(bytes({0x92, 0x80, 0x01}))},
      {"key not a string", payload(bytes({0x92, 0x80, 0x81, 0x01, 0x02}))},
      {"nested header value", payload(bytes({0x92, 0x81, 0xA1, 'x', 0x90, 0x80}))},
  };
  for (const Case& c : cases) {
    ReportDatagram d = parse(c.datagram);
    EXPECT_FALSE(d.valid) << c.what;
    EXPECT_FALSE(d.error.empty()) << c.what;
    EXPECT_TRUE(d.events.empty()) << c.what;
  }
}

TEST(ReportDatagramParse, AckEchoesNumberAndStamp) {
  EXPECT_EQ(report_test::hex(ack_for(0x01020304, 0x0A0B0C0D)),
            report_test::hex(bytes({12, 0, 0, 1, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A})));
  uint32_t n = 0;
  std::string ack = ack_for(77, 5);
  ASSERT_TRUE(zelto_report::parse_ack(ack.data(), ack.size(), &n));
  EXPECT_EQ(n, 77u);
}

TEST(ReportJson, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {bytes({0x01, 0x1F, 0x7F}), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {bytes({0xFF}), "\"\\u00ff\""},
      {bytes({'a', 0xC3}), "\"a\\u00c3\""},                  // cut sequence
      {bytes({0xC0, 0xAF}), "\"\\u00c0\\u00af\""},           // overlong
      {bytes({0xED, 0xA0, 0x80}), "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), "\"\\u00f4\\u0090\\u0080\\u0080\""},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << report_test::hex(c.in);
}

TEST(ReportJson, ValuesOfEveryKind) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(3);
  pk.pack(std::string("a"));
  pk.pack_array(6);
  pk.pack_nil();
  pk.pack(true);
  pk.pack(-5);
  pk.pack(18446744073709551615ull);
  pk.pack(0.5);
  pk.pack_bin(2);
  pk.pack_bin_body("\x01\xAB", 2);
  pk.pack(9);
  pk.pack(std::string("nine"));
  pk.pack(std::string("m"));
  pk.pack_map(0);
  MpValue v;
  size_t used = 0;
  ASSERT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &v, &used, nullptr));
  EXPECT_EQ(json_value(v),
            "{\"a\":[null,true,-5,18446744073709551615,0.5,\"01ab\"],\"9\":\"nine\",\"m\":{}}");
}

TEST(ReportJson, CompositeKeysAreNamedNotPrinted) {
  // Maps keyed by maps, 30 levels deep: the text stays linear in the input.
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += bytes({0x81});
  deep += bytes({0xC0});
  for (int i = 0; i < 30; ++i) deep += bytes({0x91, 0x05});
  MpValue v;
  size_t used = 0;
  ASSERT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(deep.data()), deep.size(), &v, &used, nullptr));
  EXPECT_EQ(used, deep.size());
  EXPECT_EQ(json_value(v), "{\"<map of 1>\":[5]}");

  MpValue m;
  const std::string keyed = bytes({0x83, 0x92, 0x01, 0x02, 0xC3, 0x80, 0xC2, 0xC3, 0x01});
  ASSERT_TRUE(mp_read(reinterpret_cast<const uint8_t*>(keyed.data()), keyed.size(), &m, &used, nullptr));
  EXPECT_EQ(json_value(m), "{\"<array of 2>\":true,\"<map of 0>\":false,\"true\":1}");
}

TEST(ReportJson, EventLine) {
  ReportDatagram d = parse(library_datagram(4, 1));
  ASSERT_TRUE(d.valid);
  d.events[0].sender = "127.0.0.1:5000";
  EXPECT_EQ(d.events[0].to_json(),
            "{\"_batch\":4,\"_from\":\"127.0.0.1:5000\",\"_s\":\"sig\",\"_t\":1,\"vid\":\"v1\","
            "\"account\":\"dave\",\"uid\":1234,\"_n\":\"u_login\",\"ip\":\"10.1.2.3\","
            "\"lts\":1700000000,\"nn\":1,\"port\":8181}");
}

// A client socket of the library's own network runtime, collecting replies.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.start(), 0);
    ASSERT_TRUE(server_.running());
    ASSERT_NE(server_.port(), 0);
    client_ = std::make_unique<mynet::NetworkUdpSocket>("127.0.0.1", 0);
    client_->on_recv = [this](const mynet::InetSocketAddress&, const mynet::ByteBufferPtr& b) {
      replies_.push_back(b->get_rest());
    };
  }
  void TearDown() override {
    client_.reset();
    server_.stop();
    run_for(5);
  }

  void send(const std::string& bytes) {
    client_->send("127.0.0.1", server_.port(), std::make_shared<mynet::_ByteBuffer>(bytes));
  }
  bool wait_received(size_t n) {
    return run_until([&] { return server_.counters().datagrams >= n; }, 3000);
  }

  zelto_test::LogCapture logs_;  // keeps the runtime's lines off the test output
  ReportServer server_{"127.0.0.1", 0};
  std::unique_ptr<mynet::NetworkUdpSocket> client_;
  std::vector<std::string> replies_;
};

TEST_F(ServerTest, AcknowledgesWithTheTwelveByteEcho) {
  std::vector<uint32_t> batches;
  size_t hook_events = 0;
  server_.on_datagram = [&](const ReportDatagram& d) { batches.push_back(d.batch); };
  server_.on_event = [&](const ReportEvent& ev) {
    ++hook_events;
    EXPECT_EQ(ev.sender, "127.0.0.1:" + std::to_string(client_->local_address().port));
  };
  send(library_datagram(41, 3, 0x55667788));
  ASSERT_TRUE(run_until([&] { return replies_.size() == 1; }));
  EXPECT_EQ(replies_[0], ack_for(41, 0x55667788));
  EXPECT_EQ(batches, std::vector<uint32_t>{41});
  EXPECT_EQ(hook_events, 3u);
  const auto& c = server_.counters();
  EXPECT_EQ(c.datagrams, 1u);
  EXPECT_EQ(c.events, 3u);
  EXPECT_EQ(c.acks_sent, 1u);
  ASSERT_EQ(server_.datagrams().size(), 1u);
  EXPECT_TRUE(server_.datagrams()[0].acked);
  EXPECT_EQ(server_.datagrams()[0].sender_ip, "127.0.0.1");
  EXPECT_EQ(server_.events().size(), 3u);
}

TEST_F(ServerTest, SilentServerWithholdsEveryAck) {
  server_.set_silent(true);
  for (uint32_t i = 1; i <= 3; ++i) send(library_datagram(i, 1));
  ASSERT_TRUE(wait_received(3));
  run_for(50);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(server_.counters().acks_dropped, 3u);
  EXPECT_EQ(server_.counters().events, 3u);
  EXPECT_FALSE(server_.datagrams()[0].acked);
}

TEST_F(ServerTest, DropEveryThirdAck) {
  server_.set_drop_every(3);
  for (uint32_t i = 1; i <= 7; ++i) send(library_datagram(i, 1));
  ASSERT_TRUE(wait_received(7));
  ASSERT_TRUE(run_until([&] { return replies_.size() == 5; }));
  std::vector<uint32_t> acked;
  for (const auto& r : replies_) {
    uint32_t n = 0;
    ASSERT_TRUE(zelto_report::parse_ack(r.data(), r.size(), &n));
    acked.push_back(n);
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{1, 2, 4, 5, 7}));
  EXPECT_EQ(server_.counters().acks_dropped, 2u);
}

TEST_F(ServerTest, MalformedDatagramsAreCountedNotAcknowledged) {
  send(bytes({1, 2, 3}));
  std::string lying = library_datagram(3, 1);
  lying[0] = static_cast<char>(lying[0] + 1);
  send(lying);
  ASSERT_TRUE(wait_received(2));
  run_for(50);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(server_.counters().malformed, 2u);
  EXPECT_EQ(server_.counters().events, 0u);
  EXPECT_TRUE(server_.events().empty());
  EXPECT_FALSE(server_.datagrams()[1].error.empty());
}

TEST_F(ServerTest, EmptyDatagramIsCountedAsMalformed) {
  ReportServer other("127.0.0.1", 0);
  ASSERT_EQ(other.start(), 0);
  other.send_to("127.0.0.1", server_.port(), std::string());
  ASSERT_TRUE(wait_received(1));
  send(library_datagram(1, 1));
  ASSERT_TRUE(wait_received(2));
  EXPECT_EQ(server_.counters().malformed, 1u);
  ASSERT_EQ(server_.datagrams().size(), 2u);
  EXPECT_FALSE(server_.datagrams()[0].valid);
  EXPECT_TRUE(server_.datagrams()[0].bytes.empty());
  EXPECT_EQ(server_.datagrams()[0].sender_port, other.port());
  EXPECT_TRUE(server_.datagrams()[1].valid);
  other.stop();
}

TEST_F(ServerTest, LargeDatagramsArriveWhole) {
  std::string big = library_datagram(8, 80);
  ASSERT_GT(big.size(), 3000u);
  send(big);
  ASSERT_TRUE(run_until([&] { return replies_.size() == 1; }));
  ASSERT_EQ(server_.datagrams().size(), 1u);
  EXPECT_EQ(server_.datagrams()[0].bytes.size(), big.size());
  EXPECT_EQ(server_.datagrams()[0].events.size(), 80u);
}

TEST_F(ServerTest, RecordsCanBeTurnedOffAndCleared) {
  send(library_datagram(1, 1));
  ASSERT_TRUE(wait_received(1));
  server_.clear();
  EXPECT_TRUE(server_.datagrams().empty());
  server_.set_keep_records(false);
  size_t hooked = 0;
  server_.on_event = [&](const ReportEvent&) { ++hooked; };
  send(library_datagram(2, 2));
  ASSERT_TRUE(wait_received(2));
  EXPECT_TRUE(server_.datagrams().empty());
  EXPECT_EQ(hooked, 2u);
  EXPECT_EQ(server_.counters().events, 3u);
}

TEST_F(ServerTest, StoppedServerReceivesNothing) {
  server_.stop();
  EXPECT_FALSE(server_.running());
  server_.stop();
  send(library_datagram(1, 1));
  run_for(50);
  EXPECT_EQ(server_.counters().datagrams, 0u);
}

TEST_F(ServerTest, SendToForgesDatagrams) {
  server_.send_to("127.0.0.1", static_cast<uint16_t>(client_->local_address().port), "hello");
  ASSERT_TRUE(run_until([&] { return replies_.size() == 1; }));
  EXPECT_EQ(replies_[0], "hello");
}

TEST(ReportServerStart, RefusedAddressesReportTheError) {
  ReportServer first("127.0.0.1", 0);
  ASSERT_EQ(first.start(), 0);
  ReportServer taken("127.0.0.1", first.port());
  EXPECT_EQ(taken.start(), UV_EADDRINUSE);
  EXPECT_FALSE(taken.running());
  ReportServer bad("not-an-address", 0);
  EXPECT_EQ(bad.start(), UV_EINVAL);
  EXPECT_FALSE(bad.running());
  run_for(5);
}

TEST(ReportServerStart, DestroyedWhileDatagramsArrive) {
  zelto_test::LogCapture logs;
  auto server = std::make_unique<ReportServer>("127.0.0.1", 0);
  ASSERT_EQ(server->start(), 0);
  mynet::NetworkUdpSocket client("127.0.0.1", 0);
  for (int i = 0; i < 20; ++i)
    client.send("127.0.0.1", server->port(),
                std::make_shared<mynet::_ByteBuffer>(library_datagram(static_cast<uint32_t>(i), 1)));
  run_until([&] { return server->counters().datagrams > 3; }, 2000);
  server.reset();
  run_for(30);
}

}  // namespace
}  // namespace zelto_reportserver
