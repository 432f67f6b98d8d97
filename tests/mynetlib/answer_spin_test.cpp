// When the loop keeps polling after a read: only for applications that
// answer from their own thread soon after, and it stops once they no longer do.
#include "sdk2/zeltosdk/answer_spin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Read and Posted are events handed to the object under test, while Spin and NoSpin ask it a
// question and name the answer expected at that moment. A case is therefore a script that runs in
// order, with questions placed between the events.
enum class Op { Read, Posted, Spin, NoSpin };

struct Step {
  Op op;
  // Moment of the step on a made-up clock, so no case sleeps or depends on the machine. The run
  // loop turns it into nanoseconds.
  uint64_t at_us;
};

struct Case {
  const char* name;
  uint64_t window_us;
  std::vector<Step> steps;
};

// A pinger: every read is followed by a post 30 us later.
std::vector<Step> answered_reads(int count, uint64_t start_us) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    // Reads lie 1000 us apart, far beyond the 50 us window used with them, so one window has run
    // out before the next read. With count 8 and start 0 the last read is at 7000 and its post at
    // 7030, which is why the steps appended to it start later, at 9000.
    const uint64_t t = start_us + 1000u * i;
    steps.push_back({Op::Read, t});
    steps.push_back({Op::Posted, t + 30});
  }
  return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AnswerSpin, SpinsOnlyWhileTheApplicationAnswersFromItsThread) {
  // The times sit close to the edges. With a 50 us window and a read at 1000, 1049 still spins and
  // 1051 no longer does. A post 90 us after its read counts as an answer, one 101 us after does
  // not, since the bound is twice the window, 100 us. One answer followed by one miss ends the
  // spinning, while eight answers survive a miss and twenty do not survive four.
  const Case cases[] = {
      {"a zero window never spins", 0,
       concat(answered_reads(4, 0), {{Op::Read, 9000}, {Op::NoSpin, 9001}})},
      {"no answer seen yet: the first read blocks", 50, {{Op::Read, 0}, {Op::NoSpin, 1}}},
      {"an answer slowed by the wake-up still counts and starts the spinning", 50,
       {{Op::Read, 0}, {Op::NoSpin, 1}, {Op::Posted, 90},
        {Op::Read, 1000}, {Op::Spin, 1001}, {Op::Spin, 1049}}},
      {"the spin lasts the window only", 50,
       concat(answered_reads(1, 0), {{Op::Read, 1000}, {Op::NoSpin, 1051}})},
      {"an answer later than twice the window stops it", 50,
       concat(answered_reads(1, 0),
              {{Op::Read, 1000}, {Op::Posted, 1101}, {Op::Read, 2000}, {Op::NoSpin, 2001}})},
      {"no answer at all stops it", 50,
       concat(answered_reads(1, 0),
              {{Op::Read, 1000}, {Op::NoSpin, 1100}, {Op::Read, 2000}, {Op::NoSpin, 2001}})},
      {"answers inside the callbacks (no posts) never start it", 50,
       {{Op::Read, 0}, {Op::NoSpin, 200}, {Op::Read, 1000}, {Op::NoSpin, 1200},
        {Op::Read, 2000}, {Op::NoSpin, 2001}}},
      {"a read stream re-arms the window from its latest read", 50,
       concat(answered_reads(1, 0), {{Op::Read, 1000}, {Op::Read, 1040}, {Op::Spin, 1080}})},
      {"a long habit outlasts one miss", 50,
       concat(answered_reads(8, 0),
              {{Op::Read, 9000}, {Op::NoSpin, 9200}, {Op::Read, 10000}, {Op::Spin, 10001}})},
      {"a long habit ends after four misses", 50,
       concat(answered_reads(20, 0),
              {{Op::Read, 30000}, {Op::NoSpin, 30200}, {Op::Read, 31000}, {Op::NoSpin, 31200},
               {Op::Read, 32000}, {Op::NoSpin, 32200}, {Op::Read, 33000}, {Op::NoSpin, 33200},
               {Op::Read, 34000}, {Op::NoSpin, 34001}})},
      {"a post with no read before it changes nothing", 50,
       {{Op::Posted, 10}, {Op::Read, 1000}, {Op::NoSpin, 1001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for every case, so that a habit learned in one cannot leak into the next.
    zelto_sdk::AnswerSpin spin(c.window_us * 1000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const uint64_t ns = s.at_us * 1000;
      switch (s.op) {
        case Op::Read: spin.on_read(ns); break;
        case Op::Posted: spin.on_posted_tasks(ns); break;
        case Op::Spin: EXPECT_TRUE(spin.spin(ns)) << "step " << i; break;
        case Op::NoSpin: EXPECT_FALSE(spin.spin(ns)) << "step " << i; break;
      }
    }
  }
}

}  // namespace
