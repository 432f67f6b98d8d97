// Report datagrams byte for byte: header taken from the first event, batches cut to
// the limit and the size that fits, and which acknowledgements count.
#include "report/report_datagram.h"

#include <gtest/gtest.h>

#include "testsupport/mp_test_util.h"

namespace zelto_report {
namespace {

using report_test::bytes;
using report_test::decode_all;
using report_test::hex;
using report_test::map_find;
using report_test::map_keys;

// Each event gets vid, account and uid, which the batch takes from its first event for the header
// map and leaves out of the event maps. An empty extra adds no blob field.
std::unique_ptr<RPEvent> make_event(const std::string& name, uint32_t nn,
                                    const std::string& extra = std::string()) {
  auto ev = std::make_unique<RPEvent>();
  ev->setText("_n", name).setNumber("nn", nn).setText("vid", "app").setText("account", "bob");
  ev->setNumber("uid", 77);
  if (!extra.empty()) ev->setText("blob", extra);
  return ev;
}

// Numbers run from 1 at the front, so the event at index i carries nn = i + 1 and tests can check
// the order by nn.
EventQueue queue_of(size_t n, const std::string& extra = std::string()) {
  EventQueue q;
  for (size_t i = 0; i < n; ++i)
    q.push_back(make_event("ev" + std::to_string(i), static_cast<uint32_t>(i + 1), extra));
  return q;
}

TEST(ReportDatagram, OneEventBatchLayout) {
  EventQueue q = queue_of(1);
  q.front()->setText("vid", "v-first");
  EncodedBatch b = encode_batch(q, 10, 1388);
  ASSERT_EQ(b.carried, 1u);
  ASSERT_GE(b.payload.size(), 2u);
  // 0x92 opens an array of two, the header and one event; 0x86 opens the header map with six
  // fields.
  EXPECT_EQ(hex(b.payload.substr(0, 2)), hex(bytes({0x92, 0x86})));

  // The header map ends with "_h" = true.
  std::string header;
  MpContext w;
  mp_init(&w, &header, nullptr, mp_string_writer);
  write_batch_header(&w, *q.front());
  // Offset 1 skips the array marker; the header map starts right behind it.
  EXPECT_EQ(b.payload.substr(1, header.size()), header);
  EXPECT_EQ(hex(header.substr(header.size() - 4)), hex(bytes({0xA2, '_', 'h', 0xC3})));

  auto oh = decode_all(b.payload);
  const msgpack::object& arr = oh.get();
  ASSERT_EQ(arr.type, msgpack::type::ARRAY);
  ASSERT_EQ(arr.via.array.size, 2u);
  const msgpack::object& h = arr.via.array.ptr[0];
  EXPECT_EQ(map_keys(h), (std::vector<std::string>{"_s", "_t", "vid", "account", "uid", "_h"}));
  EXPECT_EQ(map_find(h, "_s")->as<std::string>(), "sig");
  EXPECT_EQ(map_find(h, "_t")->as<uint32_t>(), 1u);
  EXPECT_EQ(map_find(h, "vid")->as<std::string>(), "v-first");
  EXPECT_EQ(map_find(h, "account")->as<std::string>(), "bob");
  EXPECT_EQ(map_find(h, "uid")->as<uint32_t>(), 77u);
  EXPECT_EQ(map_find(h, "_h")->type, msgpack::type::BOOLEAN);
  EXPECT_TRUE(map_find(h, "_h")->as<bool>());
  // make_event does not set lts, yet it is among the encoded fields.
  EXPECT_EQ(map_keys(arr.via.array.ptr[1]), (std::vector<std::string>{"_n", "lts", "nn"}));
}

TEST(ReportDatagram, OneEventDatagramByteForByte) {
  EventQueue q;
  q.push_back(make_event("u_ping", 7));
  // A fixed lts makes the bytes repeatable: 1700000000 is 0x6553F100, seen below as CE 65 53 F1
  // 00.
  q.front()->setNumber("lts", 1700000000u);
  EncodedBatch b = encode_batch(q, 10, 1388);
  ASSERT_EQ(b.carried, 1u);
  const std::string datagram = build_datagram(0x01020304, 0xA0B0C0D0, b.payload);
  // Written out from the layout tables, not by the encoder.
  const std::string expected =
      bytes({78, 0, 0, 1, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}) +  // 12 + 66 bytes
      bytes({0x92}) +                                                          // header + 1 event
      bytes({0x86, 0xA2}) + "_s" + bytes({0xA3}) + "sig" + bytes({0xA2}) + "_t" + bytes({0x01}) +
      bytes({0xA3}) + "vid" + bytes({0xA3}) + "app" + bytes({0xA7}) + "account" + bytes({0xA3}) +
      "bob" + bytes({0xA3}) + "uid" + bytes({0x4D}) + bytes({0xA2}) + "_h" + bytes({0xC3}) +
      bytes({0x83, 0xA2}) + "_n" + bytes({0xA6}) + "u_ping" + bytes({0xA3}) + "lts" +
      bytes({0xCE, 0x65, 0x53, 0xF1, 0x00, 0xA2}) + "nn" + bytes({0x07});
  EXPECT_EQ(hex(datagram), hex(expected));
}

TEST(ReportDatagram, HeaderTakesItsValuesFromTheFirstEventOnly) {
  EventQueue q = queue_of(3);
  q[0]->setNumber("uid", 5);
  q[1]->setNumber("uid", 6).setText("account", "other");
  auto oh = decode_all(encode_batch(q, 10, 1388).payload);
  const msgpack::object& h = oh.get().via.array.ptr[0];
  EXPECT_EQ(map_find(h, "uid")->as<uint32_t>(), 5u);
  EXPECT_EQ(map_find(h, "account")->as<std::string>(), "bob");
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(map_find(oh.get().via.array.ptr[i], "uid"), nullptr);
    EXPECT_EQ(map_find(oh.get().via.array.ptr[i], "account"), nullptr);
  }
}

TEST(ReportDatagram, BatchCarriesAtMostTheLimitOldestFirst) {
  struct Case {
    size_t queued, limit, carried;
  };
  // The limit of 65000 bytes is far above what these small events need, so the count alone
  // decides. A limit of 0 carries nothing even with events queued.
  for (const Case& c : {Case{0, 10, 0}, Case{1, 10, 1}, Case{9, 10, 9}, Case{10, 10, 10},
                        Case{25, 10, 10}, Case{25, 3, 3}, Case{40, 20, 20}, Case{5, 0, 0}}) {
    EventQueue q = queue_of(c.queued);
    EncodedBatch b = encode_batch(q, c.limit, 65000);
    ASSERT_EQ(b.carried, c.carried) << c.queued << " queued, limit " << c.limit;
    if (c.carried == 0) {
      EXPECT_TRUE(b.payload.empty());
      continue;
    }
    auto oh = decode_all(b.payload);
    ASSERT_EQ(oh.get().via.array.size, c.carried + 1);
    for (uint32_t i = 0; i < c.carried; ++i)
      EXPECT_EQ(map_find(oh.get().via.array.ptr[i + 1], "nn")->as<uint32_t>(), i + 1);
  }
}

TEST(ReportDatagram, LargeEventsCarryOnlyWhatFits) {
  // Each event takes more than 300 bytes, so five would pass 1388 and the batch must stop on size
  // well before the count limit of 10.
  EventQueue q = queue_of(10, std::string(300, 'z'));
  EncodedBatch b = encode_batch(q, 10, 1388);
  ASSERT_GE(b.carried, 1u);
  ASSERT_LT(b.carried, 10u);
  EXPECT_LE(b.payload.size(), 1388u);
  auto oh = decode_all(b.payload);
  EXPECT_EQ(oh.get().via.array.size, b.carried + 1);
  // One more event would not have fitted.
  std::string next = encode_event(*q[b.carried]);
  EXPECT_GT(b.payload.size() + next.size(), 1388u);
}

TEST(ReportDatagram, ExactFitBoundary) {
  // Payload size of a single event as a function of its blob length.
  auto one = [](size_t blob) {
    EventQueue q = queue_of(1, std::string(blob, 'q'));
    return encode_batch(q, 10, 65000).payload.size();
  };
  const size_t base = one(300);
  // Starting from 300 matters: a blob under 256 bytes has a shorter length prefix, and crossing
  // that border would add more than the blob bytes alone.
  const size_t blob = 300 + (1388 - base);  // same str16 form, so sizes grow one for one
  ASSERT_EQ(one(blob), 1388u);

  EventQueue fits = queue_of(1, std::string(blob, 'q'));
  EXPECT_EQ(encode_batch(fits, 10, 1388).carried, 1u);
  EventQueue too_big = queue_of(1, std::string(blob + 1, 'q'));
  EncodedBatch none = encode_batch(too_big, 10, 1388);
  EXPECT_EQ(none.carried, 0u);
  EXPECT_TRUE(none.payload.empty());
}

TEST(ReportDatagram, OversizedFirstEventCarriesNothingEvenWithSmallOnesBehind) {
  EventQueue q = queue_of(1, std::string(2000, 'x'));
  q.push_back(make_event("small", 2));
  // Encoding stops at the first event that does not fit and does not search behind it. The caller
  // has to remove such an event before the rest can go.
  EXPECT_EQ(encode_batch(q, 10, 1388).carried, 0u);
}

TEST(ReportDatagram, HeaderLayoutLittleEndian) {
  std::string payload = bytes({0x91, 0x80});
  std::string d = build_datagram(0x01020304, 0xA1B2C3D4, payload);
  // The length field counts the header too: 12 + 2 = 14. The largest datagram below has 1400 =
  // 0x0578, stored as 78 05.
  EXPECT_EQ(hex(d), hex(bytes({14, 0, 0, 1, 0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0x91,
                               0x80})));
  std::string big = build_datagram(1, 0, std::string(1388, 'p'));
  ASSERT_EQ(big.size(), 1400u);
  EXPECT_EQ(hex(big.substr(0, 2)), hex(bytes({0x78, 0x05})));
}

TEST(ReportDatagram, AckNeedsExactlyTwelveBytes) {
  std::string ack = build_ack(0x0A0B0C0D, 99);
  EXPECT_EQ(ack.size(), 12u);
  for (size_t len : {0u, 1u, 11u, 13u, 100u, 2048u}) {
    std::string d = ack;
    d.resize(len, '\xEE');
    uint32_t n = 123;
    EXPECT_FALSE(parse_ack(d.data(), d.size(), &n)) << len;
    // A refused acknowledgement must leave the output untouched, so the preset 123 is still there.
    EXPECT_EQ(n, 123u);
  }
  uint32_t n = 0;
  ASSERT_TRUE(parse_ack(ack.data(), ack.size(), &n));
  EXPECT_EQ(n, 0x0A0B0C0Du);
}

TEST(ReportDatagram, AckOtherFieldsAreNotExamined) {
  // Only bytes 4 to 7 count: 2A 00 00 00 is 42 with the low byte first.
  std::string ack = bytes({0xFF, 0xFF, 7, 9, 0x2A, 0, 0, 0, 1, 2, 3, 4});
  uint32_t n = 0;
  ASSERT_TRUE(parse_ack(ack.data(), ack.size(), &n));
  EXPECT_EQ(n, 42u);
}

}  // namespace
}  // namespace zelto_report
