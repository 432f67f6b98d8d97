// CityHash64 against a reference table over every length branch, on exact-size copies
// so an over-read is caught; channel gids hashed from "vid-name".
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/channel_gid.h"
#include "protocol/cityhash64.h"
#include "hex.h"

using namespace zeltosessionsdk;

namespace {

struct Row {
  int line = 0;
  std::string input;
  uint64_t hash = 0;
  uint32_t low32 = 0;
};

// Columns: input hex ('-' for empty), 64-bit hash in hex, low 32 bits in decimal.
std::vector<Row> load_reference() {
  std::vector<Row> rows;
  std::ifstream in(std::string(ZELTO_TESTDATA_DIR) + "/cityhash64.tsv");
  EXPECT_TRUE(in.good()) << "reference file missing";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string input, hash, low;
    if (!(fields >> input >> hash >> low)) {
      ADD_FAILURE() << "malformed line " << n;
      continue;
    }
    Row r;
    r.line = n;
    r.input = input == "-" ? std::string() : proto_test::hex(input.c_str());
    r.hash = std::stoull(hash, nullptr, 16);
    r.low32 = static_cast<uint32_t>(std::stoul(low));
    rows.push_back(r);
  }
  return rows;
}

// Hashes from an exact-size heap copy, so a read past the end is caught.
uint64_t hash_exact(const std::string& s) {
  std::unique_ptr<char[]> copy(new char[s.size() ? s.size() : 1]);
  std::memcpy(copy.get(), s.data(), s.size());
  return CityHash64(copy.get(), s.size());
}

}  // namespace

TEST(CityHash64, MatchesEveryReferenceRow) {
  const std::vector<Row> rows = load_reference();
  ASSERT_FALSE(rows.empty());
  for (const Row& r : rows) {
    const uint64_t h = hash_exact(r.input);
    EXPECT_EQ(h, r.hash) << "line " << r.line << ", " << r.input.size() << " bytes";
    EXPECT_EQ(static_cast<uint32_t>(h), r.low32) << "line " << r.line;
  }
}

TEST(CityHash64, ReferenceCoversEveryLengthBranch) {
  // 0, 1-3, 4-7, 8-16, 17-32, 33-64, and the chunked path with one, an even
  // and an odd number (above one) of 64-byte chunks: the loop takes them in pairs.
  std::set<int> branches;
  for (const Row& r : load_reference()) {
    const size_t n = r.input.size();
    if (n <= 64) {
      branches.insert(n == 0 ? 0 : n < 4 ? 1 : n < 8 ? 2 : n <= 16 ? 3 : n <= 32 ? 4 : 5);
      continue;
    }
    const size_t chunks = (n - 1) / 64;
    branches.insert(chunks == 1 ? 6 : chunks % 2 == 0 ? 7 : 8);
  }
  EXPECT_EQ(branches.size(), 9u);
}

TEST(CityHash64, EmptyInputIsK2) { EXPECT_EQ(CityHash64("", 0), 0x9AE16A3B2F90404FULL); }

TEST(ChannelGid, HashesVidDashName) {
  const std::vector<Row> rows = load_reference();
  const Row* abc = nullptr;
  for (const Row& r : rows)
    if (r.input == "abc-demo") abc = &r;
  ASSERT_NE(abc, nullptr) << "reference has no abc-demo row";
  EXPECT_EQ(channel_gid("abc", "demo"), abc->low32);
  // Every row whose text has one dash splits into vid and name the same way.
  for (const Row& r : rows) {
    const size_t dash = r.input.find('-');
    if (dash == std::string::npos || r.input.find('-', dash + 1) != std::string::npos) continue;
    EXPECT_EQ(channel_gid(r.input.substr(0, dash), r.input.substr(dash + 1)), r.low32)
        << "line " << r.line;
  }
}

TEST(ChannelGid, DependsOnVidAndNameAndNotOnTheirSplit) {
  EXPECT_EQ(channel_gid("abc", "demo"), channel_gid("abc", "demo"));
  EXPECT_NE(channel_gid("abc", "demo"), channel_gid("abd", "demo"));
  EXPECT_NE(channel_gid("abc", "demo"), channel_gid("abc", "demp"));
  // Only the bytes count: "a-b" + "-c" and "a" + "b-c" hash the same text.
  EXPECT_EQ(channel_gid("a-b", "c"), channel_gid("a", "b-c"));
  const std::string binary("x\0y", 3);
  EXPECT_EQ(channel_gid("v", binary), static_cast<uint32_t>(CityHash64("v-x\0y", 5)));
}
