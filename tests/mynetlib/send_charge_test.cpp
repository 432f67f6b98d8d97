// A send charge gives its bytes back exactly once, to the budget of the
// context it was taken in, whichever way it ends and in whichever scope.
#include <gtest/gtest.h>
#include <uv.h>

#include <functional>
#include <string>

#include "mynetlib/event_loop.h"
#include "mynetlib/loop_context.h"
#include "mynetlib/send_budget.h"

namespace {

using mynet::ChargeInHand;
using mynet::ContextScope;
using mynet::LoopContext;
using mynet::SendCharge;

// A private context that never ran its loop; finished and closed at the end.
class PrivateContext {
 public:
  PrivateContext() : ctx_(LoopContext::create_private()) {}
  ~PrivateContext() {
    // Creation may have given null; the tests assert get() before using the context.
    if (!ctx_) return;
    {
      // The run scope covers only the turns below and ends before the loop is closed and the
      // context deleted.
      const mynet::RunScope run(ctx_);
      ctx_->finish(mynet::now_ms() + 1000);
      // Turns go on until the context has finished and libuv has no live handles left, but at most
      // 2000 of them; a context that is still busy then shows up in the close_loop check.
      for (int i = 0; i < 2000 && (!ctx_->finished() || uv_loop_alive(ctx_->loop())); ++i)
        uv_run(ctx_->loop(), UV_RUN_ONCE);
    }
    EXPECT_EQ(ctx_->close_loop(), 0);
    delete ctx_;
  }
  // The destructor deletes ctx_, so a copy would delete it twice.
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  LoopContext* get() const { return ctx_; }
  // Reads this context's own counter whichever context is current, unlike send_budget_held(),
  // which follows the current scope.
  uint64_t held() const { return ctx_->send_held.load(); }

 private:
  LoopContext* ctx_;
};

constexpr uint64_t kBytes = 1000;

// One way for a charge to end. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct End {
  const char* name;
  // Ends charge (kBytes taken in the current context); other is a second context.
  std::function<void(SendCharge& charge, LoopContext* other)> end;
};

// Each row starts with 1000 bytes held in the current context. The charge comes by reference, so
// rows that need a destructor to run first move it into a local.
const End kEnds[] = {
    {"Destroyed", [](SendCharge& c, LoopContext*) { SendCharge gone(std::move(c)); }},
    {"Reset", [](SendCharge& c, LoopContext*) { c.reset(); }},
    {"AssignedOver", [](SendCharge& c, LoopContext*) { c = SendCharge::take(0); }},
    {"MovedFromTwice",
     [](SendCharge& c, LoopContext*) {
       SendCharge a(std::move(c));
       SendCharge b;
       // The bytes pass from c to a to b, and b alone gives them back when the lambda ends; the
       // emptied two must add nothing.
       b = std::move(a);
       EXPECT_FALSE(c.taken());
       EXPECT_EQ(c.bytes() + a.bytes(), 0u);
       EXPECT_EQ(b.bytes(), kBytes);
     }},
    {"GivenBackInParts",
     [](SendCharge& c, LoopContext*) {
       // Gives back 250 and leaves 750. The next call asks for 1000 and is cut to those 750;
       // otherwise the unsigned counts would wrap.
       c.give_back(kBytes / 4);
       EXPECT_EQ(c.bytes(), kBytes - kBytes / 4);
       c.give_back(kBytes);  // at most what it holds
       EXPECT_EQ(c.bytes(), 0u);
     }},
    {"MergedIntoAnother",
     [](SendCharge& c, LoopContext*) {
       SendCharge into = SendCharge::take(10);
       into.merge(std::move(c));
       EXPECT_EQ(into.bytes(), kBytes + 10);
       EXPECT_FALSE(c.taken());
     }},
    // As a queued send's frames take it over: the first frame fits, the
    // second takes the rest and 500 more of its own.
    {"CarriedOnByFrames",
     [](SendCharge& c, LoopContext*) {
       // Declared outside the inner block, so the frames keep their bytes after the charge in hand
       // is gone.
       SendCharge first, second;
       {
         const ChargeInHand hand(c);
         // Takes 500 of the 1000 in hand. The second frame wants 1000, gets the other 500 from the
         // hand and takes 500 anew, so 1500 are held; charging both frames afresh would make it
         // 2500.
         first = SendCharge::for_frame(kBytes / 2);
         second = SendCharge::for_frame(kBytes / 2 + 500);
       }
       EXPECT_EQ(c.bytes(), 0u);
       EXPECT_EQ(first.bytes() + second.bytes(), kBytes + 500);
       EXPECT_EQ(mynet::send_budget_held(), kBytes + 500) << "moved over, not taken again";
     }},
    {"DestroyedInAnotherContextsScope",
     [](SendCharge& c, LoopContext* other) {
       SendCharge moved(std::move(c));
       const ContextScope scope(other);
       // The current context is now the other one, yet the bytes must go back to the context that
       // lent them.
       moved.reset();
       EXPECT_EQ(mynet::send_budget_held(), 0u) << "the other context lent nothing";
     }},
    {"MergedIntoAnotherContextsCharge",
     [](SendCharge& c, LoopContext* other) {
       const ContextScope scope(other);
       SendCharge theirs = SendCharge::take(7);
       // The 1000 bytes leave their first context and join the 7 here, so this context holds 1007
       // until theirs is destroyed.
       theirs.merge(std::move(c));
       EXPECT_EQ(mynet::send_budget_held(), kBytes + 7) << "taken on where it now lives";
     }},
    {"FramesOfAnotherContextDoNotTakeIt",
     [](SendCharge& c, LoopContext* other) {
       const ChargeInHand hand(c);
       const ContextScope scope(other);
       // The charge in hand belongs to a different context, so the frame takes its 300 bytes from
       // the current one and leaves c whole.
       const SendCharge frame = SendCharge::for_frame(300);
       EXPECT_EQ(c.bytes(), kBytes);
       EXPECT_EQ(mynet::send_budget_held(), 300u);
     }},
    {"DestroyedInsideABatch",
     [](SendCharge& c, LoopContext*) {
       // Declared before the charge, so it is destroyed after it; the release stays pending until
       // then, and the test checks the context's counter once the batch has ended.
       const mynet::SendBudgetBatch batch;
       SendCharge gone(std::move(c));
       gone.reset();
       EXPECT_EQ(mynet::send_budget_held(), 0u) << "the thread's own reading sees its batch";
     }},
};

class SendChargeEnds : public ::testing::TestWithParam<End> {};

TEST_P(SendChargeEnds, GiveTheBytesBackOnceToTheirOwnContext) {
  PrivateContext mine, other;
  ASSERT_TRUE(mine.get() && other.get());
  // Compared with its earlier value, not with zero, as the default context may already hold bytes.
  const uint64_t default_before = mynet::default_context().send_held.load();
  {
    // The inner block destroys whatever is left in the charge before the counters are checked.
    const ContextScope scope(mine.get());
    SendCharge charge = SendCharge::take(kBytes);
    ASSERT_TRUE(charge.taken());
    ASSERT_EQ(mine.held(), kBytes);
    GetParam().end(charge, other.get());
  }
  EXPECT_EQ(mine.held(), 0u);
  EXPECT_EQ(other.held(), 0u);
  EXPECT_EQ(mynet::default_context().send_held.load(), default_before);
}

INSTANTIATE_TEST_SUITE_P(Ways, SendChargeEnds, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<End>& i) {
                           return std::string(i.param.name);
                         });

// try_take holds the bound against concurrent charges and against what this
// thread's batch has not applied yet.
TEST(SendCharge, TryTakeJudgesTheBoundOnEverythingHeld) {
  PrivateContext mine;
  ASSERT_TRUE(mine.get());
  const ContextScope scope(mine.get());
  SendCharge a = SendCharge::try_take(600, 1000);
  ASSERT_TRUE(a.taken());
  // 600 + 401 is one byte past the bound of 1000.
  EXPECT_FALSE(SendCharge::try_take(401, 1000).taken());
  EXPECT_EQ(mine.held(), 600u) << "a refusal takes nothing";
  {
    const mynet::SendBudgetBatch batch;
    a.give_back(200);  // pending in the batch
    // a now holds 400, so 600 more reaches the bound exactly and even one further byte is refused.
    // Without the pending 200, this would be judged as 1200.
    SendCharge b = SendCharge::try_take(600, 1000);
    EXPECT_TRUE(b.taken()) << "the batch's release counts at once for this thread";
    EXPECT_FALSE(SendCharge::try_take(1, 1000).taken());
  }
  // b was destroyed before the batch ended, so only a's remaining 400 bytes are held.
  EXPECT_EQ(mine.held(), 400u);
  SendCharge zero = SendCharge::try_take(0, 0);
  EXPECT_FALSE(zero.taken()) << "400 already held: past a bound of 0";
}

}  // namespace
