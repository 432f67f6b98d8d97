// The reassembly step alone, over chosen and random chunkings.
#include "link/frame_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame_bytes.h"
#include "testsupport/loop_harness.h"

namespace {

using conn_linkd::FeedResult;

using link_test::frame;
using link_test::le32;

// Runs one buffer through feed_frames and collects what comes out. A new instance per case keeps
// leftover bytes of one case out of the next.
struct Reassembler {
  explicit Reassembler(uint32_t capacity = 0x100000) : buf(capacity) { conn_linkd::reset_reassembly(buf); }
  FeedResult feed(const std::string& chunk) {
    return conn_linkd::feed_frames(buf, reinterpret_cast<const uint8_t*>(chunk.data()),
                                   chunk.size(), [this](std::string_view f) {
                                     // Makes a string of the view, which owns no bytes, so the
                                     // frame stays intact when later chunks change the buffer.
                                     frames.emplace_back(f);
                                     // Returning false ends the feed. With stop_after 1 the first
                                     // frame makes the size 1, and 1 < 1 is false; 0 means no
                                     // limit.
                                     return stop_after == 0 || frames.size() < stop_after;
                                   });
  }
  mynet::_ByteBuffer buf;
  std::vector<std::string> frames;
  size_t stop_after = 0;
};

// The buffer is filled first, so position and limit at 0 show that old content was dropped and not
// just that a new buffer is empty.
TEST(FrameReassembly, ResetLeavesAnEmptyLittleEndianBuffer) {
  mynet::_ByteBuffer buf(64);
  buf.put(std::string("leftover"));
  conn_linkd::reset_reassembly(buf);
  EXPECT_FALSE(buf.big_endian());
  EXPECT_EQ(buf.position(), 0u);
  EXPECT_EQ(buf.limit(), 0u);
}

TEST(FrameReassembly, ChosenChunkings) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::string f3000 = frame(3000);
  const std::string f10 = frame(10, 'a');
  const Case cases[] = {
      {"30 in one chunk", {frame(30)}, {frame(30)}},
      {"16 and 20 in one chunk", {frame(16, 'a') + frame(20, 'b')}, {frame(16, 'a'), frame(20, 'b')}},
      {"3000 as 2048 + 952", {f3000.substr(0, 2048), f3000.substr(2048)}, {f3000}},
      {"only a length field", {le32(10)}, {}},
      {"length field, then the rest", {le32(10), f10.substr(4)}, {f10}},
      {"byte by byte",
       [&] {
         // Two 10-byte frames become 20 chunks of one byte, so both length fields arrive in four
         // parts.
         std::vector<std::string> v;
         for (char c : f10 + f10) v.push_back(std::string(1, c));
         return v;
       }(),
       {f10, f10}},
      {"frame split inside its length field", {f10.substr(0, 2), f10.substr(2) + f10}, {f10, f10}},
      {"tail of one, head of the next", {f10 + f10.substr(0, 7), f10.substr(7)}, {f10, f10}},
      {"empty chunk", {"", f10}, {f10}},
      // Lengths 1 to 4 are handed up as they are; what follows is cut by its own
      // length, which here starts with the fourth byte.
      {"length 3", {std::string("\x03\x00\x00", 3) + frame(256)},
       {std::string("\x03\x00\x00", 3), frame(256)}},
  };
  for (const Case& c : cases) {
    Reassembler r;
    // An incomplete frame is no error: kOk is also expected for chunks that complete nothing, such
    // as a bare length field.
    for (const std::string& chunk : c.chunks) EXPECT_EQ(r.feed(chunk), FeedResult::kOk) << c.name;
    EXPECT_EQ(r.frames, c.want) << c.name;
  }
}

// The rejected length is logged as a signed 32-bit number, so 0x80000000 shows as -2147483648 and
// 0xFFFFFFFF as -1. The limit is the capacity: 0x100001 is 1048577, one more than the default
// buffer holds.
TEST(FrameReassembly, DecodeErrors) {
  struct Case {
    const char* name;
    std::string chunk;
    const char* log;
  };
  const Case cases[] = {
      {"len 0", le32(0) + "more bytes", "decode packet error size=0, packet.size()=0"},
      {"len 2^31", le32(0x80000000u) + "xy", "decode packet error size=-2147483648, packet.size()=0"},
      {"len 2^32-1", le32(0xFFFFFFFFu) + "xy", "decode packet error size=-1, packet.size()=0"},
      {"above the buffer", le32(0x100001) + "x", "decode packet error size=1048577, packet.size()=0"},
      {"after a good frame", frame(12) + le32(0) + "z", "decode packet error size=0, packet.size()=0"},
  };
  for (const Case& c : cases) {
    zelto_test::LogCapture log;
    Reassembler r;
    EXPECT_EQ(r.feed(c.chunk), FeedResult::kDecodeError) << c.name;
    EXPECT_EQ(log.count(c.log), 1u) << c.name;
    EXPECT_EQ(log.count("[ net  ] wrong size 5."), 0u) << c.name;
  }
  // A length with the sign bit set logs two lines, and their order matters here: the buffer's own
  // complaint comes first, then the decode error.
  zelto_test::LogCapture log;
  Reassembler r;
  EXPECT_EQ(r.feed(le32(0x80000000u) + "xy"), FeedResult::kDecodeError);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("[ net  ] wrong size 3."), std::string::npos);
  EXPECT_NE(log.lines()[1].find("[ conn ] decode packet error"), std::string::npos);
}

TEST(FrameReassembly, StopLeavesTheRestUnread) {
  Reassembler r;
  r.stop_after = 1;
  // Both frames are complete in the chunk, yet the second is not handed up once the callback has
  // returned false.
  EXPECT_EQ(r.feed(frame(10) + frame(11)), FeedResult::kStopped);
  EXPECT_EQ(r.frames.size(), 1u);
}

// A frame as long as the whole buffer still completes, also when the chunk
// that ends it carries bytes of the next frame.
TEST(FrameReassembly, FullBufferFrameFollowedByMoreBytes) {
  for (uint32_t cap : {64u, 0x100000u}) {
    Reassembler r(cap);
    const std::string big = frame(cap, 'q');
    const std::string next = frame(20, 'n');
    const std::string stream = big + next + frame(cap, 'r');
    // For 64 the chunk is 35 bytes, so the second one ends the first frame at byte 64 and brings 6
    // bytes of the next. For 0x100000 the chunk divides the capacity evenly, so the first frame
    // ends on a chunk edge and it is the last one that starts inside a chunk.
    const size_t chunk = cap < 2048 ? cap / 2 + 3 : 2048;
    for (size_t off = 0; off < stream.size(); off += chunk)
      ASSERT_EQ(r.feed(stream.substr(off, chunk)), FeedResult::kOk);
    ASSERT_EQ(r.frames.size(), 3u) << cap;
    EXPECT_EQ(r.frames[0], big);
    EXPECT_EQ(r.frames[1], next);
    EXPECT_EQ(r.frames[2], frame(cap, 'r'));
  }
}

// The lengths 5 to 32 add up to 518 bytes, fed at once into a buffer of 32. Frames have to be
// handed up during the feed to make room, and the last one needs the whole buffer.
TEST(FrameReassembly, ChunkLargerThanTheBufferIsTakenInPieces) {
  Reassembler r(32);
  std::string stream;
  std::vector<std::string> want;
  for (uint32_t len = 5; len <= 32; ++len) {
    // Neighbouring lengths get different fillers, so bytes that slip from one frame into the next
    // show up in the comparison.
    want.push_back(frame(len, static_cast<char>('A' + len % 20)));
    stream += want.back();
  }
  EXPECT_EQ(r.feed(stream), FeedResult::kOk);
  EXPECT_EQ(r.frames, want);
}

// A large frame between small ones, split once at every offset and then fed
// in reads of 2048 bytes. With a lead frame in front, the large one starts
// where the room behind it is too small, so its first part must move to the
// front of the buffer before it completes.
TEST(FrameReassembly, LargeFrameSplitAtEveryOffset) {
  const std::vector<std::string> frames = {frame(37, 'a'), frame(16394, 'b'), frame(11, 'c')};
  std::string stream;
  for (const std::string& f : frames) stream += f;
  for (const bool lead : {false, true}) {
    const uint32_t cap = lead ? 32768u : 0x100000u;
    // The lead frame takes 24768 of the 32768 bytes and leaves 8000 behind it. The 37-byte frame
    // uses some of that, and 16394 bytes cannot fit into the rest.
    const std::string head = lead ? frame(cap - 8000, 'z') : std::string();
    std::vector<std::string> want = frames;
    if (lead) want.insert(want.begin(), head);
    // Starts at 1 and stops before the full size, so both sides of the cut hold at least one byte.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      Reassembler r(cap);
      ASSERT_EQ(r.feed(head + stream.substr(0, cut)), FeedResult::kOk) << cut;
      for (size_t off = cut; off < stream.size(); off += 2048)
        ASSERT_EQ(r.feed(stream.substr(off, 2048)), FeedResult::kOk) << cut;
      ASSERT_EQ(r.frames, want) << lead << " " << cut;
      ASSERT_EQ(r.buf.remaining(), 0u);
    }
  }
}

// Any stream of valid frames, cut anywhere, comes out as exactly those frames.
TEST(FrameReassembly, RandomCutsPreserveFrames) {
  // The fixed seed repeats the same rounds on each run, and the round number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // One round in ten uses 1 MiB; the others use 64 to 4159 bytes, where the buffer fills up
    // often.
    const uint32_t cap = round % 10 == 0 ? 0x100000 : 64 + rng() % 4096;
    std::vector<std::string> want;
    std::string stream;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      uint32_t len;
      switch (rng() % 4) {
        case 0: len = 5 + rng() % 6; break;            // tiny
        case 1: len = 10 + rng() % 100; break;         // typical
        case 2: len = 1 + rng() % (cap < 5000 ? cap : 5000); break;
        // In a small buffer this gives the capacity itself or one or two bytes less, the lengths
        // that leave the least room.
        default: len = cap <= 8192 ? cap - rng() % 3 : 5000 + rng() % 70000; break;
      }
      if (len < 5) len = 5;  // shorter ones re-cut what follows
      // Needed for small capacities: at 64 the typical case can draw up to 109 bytes, which would
      // be a decode error.
      if (len > cap) len = cap;
      want.push_back(frame(len, static_cast<char>('a' + i % 26)));
      stream += want.back();
    }
    Reassembler r(cap);
    size_t off = 0;
    while (off < stream.size()) {
      // One piece in five has 1 to 4 bytes, which tends to cut inside a length field; the next
      // line makes about one in fifty up to three times as long as the buffer.
      size_t piece = rng() % 5 == 0 ? 1 + rng() % 4 : 1 + rng() % 2048;
      if (rng() % 50 == 0) piece = 1 + rng() % (3 * std::min<size_t>(cap, 100000));
      piece = std::min(piece, stream.size() - off);
      ASSERT_EQ(r.feed(stream.substr(off, piece)), FeedResult::kOk) << round;
      off += piece;
    }
    // Must stop the test on a mismatch, because the loop below indexes r.frames by the size of
    // want.
    ASSERT_EQ(r.frames.size(), want.size()) << round;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(r.frames[i], want[i]) << round << " " << i;
    EXPECT_EQ(r.buf.remaining(), 0u);
  }
}

}  // namespace
