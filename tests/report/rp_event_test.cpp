// A report event's MessagePack form: keys in order, replaced and excluded keys,
// map16 for many keys, and serialisation through the base interface.
#include "report/rp_event.h"

#include <gtest/gtest.h>

#include "testsupport/mp_test_util.h"
#include "mynetlib/event_loop.h"

namespace zelto_report {
namespace {

using report_test::bytes;
using report_test::decode_all;
using report_test::hex;
using report_test::map_keys;

// Builds report events, serialises them through the MessagePack writer and checks the result
// either byte by byte or by decoding it again. serialized() is the shared path: it passes the
// event and a set of excluded keys to serialize() and returns what the writer put in the string.
// An event already holds "_s", "_t" and "lts" when constructed, so the expected key lists include
// these three unless a test excludes them.
std::string serialized(RPEvent& ev, const KeySet& excluded) {
  std::string out;
  MpContext w;
  mp_init(&w, &out, nullptr, mp_string_writer);
  EXPECT_TRUE(ev.serialize(&w, excluded));
  return out;
}

// An event as the engine makes it: the common keys and nothing else.
void add_common(RPEvent& ev, const std::string& name, uint32_t nn) {
  ev.setText("_n", name).setNumber("nn", nn).setText("vid", "app").setText("account", "alice");
  ev.setNumber("uid", 42);
}

TEST(RPEvent, ConstructorSetsSourceTypeAndTime) {
  // The clock is read on both sides of the construction and lts is checked against that range, so
  // the test still holds when the second changes in between.
  uint32_t before = static_cast<uint32_t>(mynet::now_s());
  RPEvent ev;
  uint32_t after = static_cast<uint32_t>(mynet::now_s());
  EXPECT_EQ(ev.text("_s"), "sig");
  EXPECT_EQ(ev.number("_t"), 1u);
  EXPECT_GE(ev.number("lts"), before);
  EXPECT_LE(ev.number("lts"), after);
  // One text ("_s") and two numbers ("_t", "lts"): the constructor adds no other key.
  EXPECT_EQ(ev.texts().size(), 1u);
  EXPECT_EQ(ev.numbers().size(), 2u);
}

TEST(RPEvent, SettersChainAndReplace) {
  RPEvent ev;
  RPEvent& same = ev.setText("ip", "1.2.3.4").setNumber("port", 80).setText("ip", "5.6.7.8");
  EXPECT_EQ(&same, &ev);
  EXPECT_EQ(ev.text("ip"), "5.6.7.8");
  ev.setNumber("port", 8181);
  EXPECT_EQ(ev.number("port"), 8181u);
  EXPECT_EQ(ev.text("missing"), "");
  EXPECT_EQ(ev.number("missing"), 0u);
}

TEST(RPEvent, KeyChangingKindIsWrittenOnce) {
  RPEvent ev;
  // Texts and numbers are held apart, so setting a number must also drop the text of the same key;
  // otherwise the map would carry "x" twice.
  ev.setText("x", "one").setNumber("x", 2);
  EXPECT_EQ(ev.text("x"), "");
  EXPECT_EQ(ev.number("x"), 2u);
  auto oh = decode_all(serialized(ev, {}));
  EXPECT_EQ(map_keys(oh.get()), (std::vector<std::string>{"_s", "_t", "lts", "x"}));
}

TEST(RPEvent, OnlyCommonKeysGiveThreePairs) {
  RPEvent ev;
  ev.setNumber("lts", 1700000000u);  // a fixed time for the byte comparison
  add_common(ev, "u_ping", 7);
  std::string out = serialized(ev, batch_excluded_keys());
  // 0x83 opens a map of three pairs, 0xA2 and 0xA6 open strings of two and six bytes, and 0xCE
  // opens a big-endian uint32: 0x6553F100 is 1700000000. The number 7 is small enough to be its
  // own byte.
  std::string expected = bytes({0x83, 0xA2, '_', 'n', 0xA6, 'u', '_', 'p', 'i', 'n', 'g', 0xA3, 'l',
                                't', 's', 0xCE, 0x65, 0x53, 0xF1, 0x00, 0xA2, 'n', 'n', 0x07});
  EXPECT_EQ(hex(out), hex(expected));
}

TEST(RPEvent, TextsPrecedeNumbersEachInByteOrder) {
  RPEvent ev;
  add_common(ev, "e_login_success", 3);
  ev.setNumber("port", 8181).setText("ip", "10.0.0.1").setNumber("fd", 12).setNumber("_e", 250);
  // These two keys fix the order as unsigned bytes: 'Z' (0x5A) comes before '_' (0x5F), and 0xC3
  // comes after "ip", where a signed comparison would put it first.
  ev.setText(bytes({0xC3, 0xA9}), "high").setText("Zed", "upper");
  auto oh = decode_all(serialized(ev, batch_excluded_keys()));
  EXPECT_EQ(map_keys(oh.get()),
            (std::vector<std::string>{"Zed", "_n", "ip", bytes({0xC3, 0xA9}), "_e", "fd", "lts",
                                      "nn", "port"}));
  EXPECT_EQ(report_test::map_find(oh.get(), "_e")->as<uint32_t>(), 250u);
  EXPECT_EQ(report_test::map_find(oh.get(), "ip")->as<std::string>(), "10.0.0.1");
}

TEST(RPEvent, ExcludedKeysNeitherWrittenNorCounted) {
  struct Case {
    KeySet excluded;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{}, {"_n", "_s", "account", "vid", "_t", "lts", "nn", "uid"}},
      {{"_s"}, {"_n", "account", "vid", "_t", "lts", "nn", "uid"}},
      {{"lts", "nn", "absent"}, {"_n", "_s", "account", "vid", "_t", "uid"}},
      {batch_excluded_keys(), {"_n", "lts", "nn"}},
  };
  for (const Case& c : cases) {
    RPEvent ev;
    add_common(ev, "u_logout", 1);
    std::string out = serialized(ev, c.excluded);
    // The first byte is 0x80 plus the pair count, so an excluded key that was skipped but still
    // counted shows up here. With the batch set three keys remain and the byte is 0x83.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x80 + c.keys.size());
    auto oh = decode_all(out);
    EXPECT_EQ(map_keys(oh.get()), c.keys);
  }
}

TEST(RPEvent, ManyKeysUseMap16) {
  RPEvent ev;
  // Twenty keys and the constructor's three make 23, more than the 15 a one-byte map header can
  // count, so the header becomes 0xDE with a 16-bit count. The last key, "k119", holds 19 * 1000.
  for (int i = 0; i < 20; ++i) ev.setNumber("k" + std::to_string(100 + i), static_cast<uint32_t>(i * 1000));
  std::string out = serialized(ev, {});
  EXPECT_EQ(hex(out.substr(0, 3)), hex(bytes({0xDE, 0x00, 23})));
  auto oh = decode_all(out);
  EXPECT_EQ(oh.get().via.map.size, 23u);
  EXPECT_EQ(report_test::map_find(oh.get(), "k119")->as<uint32_t>(), 19000u);
}

TEST(RPEventBase, WritesNothing) {
  RPEventBase base;
  std::string out;
  MpContext w;
  mp_init(&w, &out, nullptr, mp_string_writer);
  EXPECT_FALSE(base.serialize(&w, {}));
  EXPECT_TRUE(out.empty());
}

TEST(RPEvent, SerializesThroughTheBaseInterface) {
  auto ev = std::make_unique<RPEvent>();
  add_common(*ev, "u_bg", 2);
  std::unique_ptr<RPEventBase> base = std::move(ev);
  std::string out;
  MpContext w;
  mp_init(&w, &out, nullptr, mp_string_writer);
  EXPECT_TRUE(base->serialize(&w, batch_excluded_keys()));
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x83);
}

}  // namespace
}  // namespace zelto_report
