// Decoding arbitrary bytes: never a crash, never a read past the end, and
// whatever is decoded encodes back to something that decodes the same.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "protocol/frame.h"
#include "all_packets.h"

using namespace zeltosessionsdk;
using proto_test::all_packet_kinds;

namespace {

// Decodes from an exact-size heap copy; returns the packet re-encoded.
std::string decode_and_reencode(const proto_test::PacketKind& k, const std::string& body) {
  std::unique_ptr<char[]> copy(new char[body.size() ? body.size() : 1]);
  std::memcpy(copy.get(), body.data(), body.size());
  sox::Unpack u(copy.get(), body.size());
  auto p = k.make();
  p->unmarshal(u);
  EXPECT_LE(u.remaining(), body.size());
  return buildFrame(k.uri, *p);
}

// Bodies whose length prefixes are small enough to be honoured often.
std::string small_valued_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 7);
  return s;
}

}  // namespace

TEST(HostileInput, UrisAreDistinct) {
  std::set<uint32_t> uris;
  for (const auto& k : all_packet_kinds()) EXPECT_TRUE(uris.insert(k.uri).second) << k.name;
}

TEST(HostileInput, EveryTruncationAndRandomBodyDecodesStably) {
  std::mt19937 rng(12345);
  for (const auto& k : all_packet_kinds()) {
    SCOPED_TRACE(k.name);
    const std::string pattern = small_valued_bytes(rng, 96);
    for (int round = 0; round < 40; ++round) {
      std::string body;
      if (round < 20) {
        body = pattern.substr(0, static_cast<size_t>(round) * 5);  // truncations
      } else {
        body.resize(rng() % 200);
        for (char& c : body) c = static_cast<char>(rng());
        if (round % 2) body = small_valued_bytes(rng, body.size());
      }
      const std::string once = decode_and_reencode(k, body);
      FrameHeader h;
      ASSERT_TRUE(readFrameHeader(once, h));
      EXPECT_EQ(h.len, once.size());
      const std::string twice = decode_and_reencode(k, once.substr(kFrameHeaderSize));
      EXPECT_EQ(once, twice) << "marshal and unmarshal disagree";
    }
  }
}

TEST(HostileInput, MaximalCountsAndLengthsWithNothingBehind) {
  const std::string body(2, '\xff');  // u16 0xFFFF where a count or length goes
  for (const auto& k : all_packet_kinds()) {
    for (size_t lead = 0; lead <= 24; lead += 2) {
      decode_and_reencode(k, std::string(lead, '\0') + body);
    }
  }
}
