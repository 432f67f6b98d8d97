// Owner-bound callbacks, the owning timer handle and the never-destroyed holder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "mynetlib/event_loop.h"
#include "mynetlib/liveness.h"
#include "mynetlib/no_destructor.h"
#include "testsupport/loop_harness.h"

namespace {

using zelto_test::run_for;
using zelto_test::run_until;

// life is declared last, so it is destroyed first and bound callbacks are already silent when
// calls goes away.
struct Owner {
  int calls = 0;
  mynet::Liveness life;
};

TEST(Liveness, LateTimeOutOfADestroyedOwnerRunsNothing) {
  int after_end = 0;
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  mynet::set_timeout(5, owner->life.bind([raw] { ++raw->calls; }));
  // Counts in a local that outlives the owner, so a callback that still ran would fail the test
  // even in a build without ASan.
  mynet::set_timeout(5, owner->life.bind([&after_end] { ++after_end; }));
  owner.reset();  // with ASan, touching raw in the first callback would be caught
  run_for(40);
  EXPECT_EQ(after_end, 0);
}

TEST(Liveness, BoundCallbacksRunWhileAliveAndReturnEmptyAfterEnd) {
  Owner owner;
  std::function<void(int)> add = owner.life.bind([&owner](int n) { owner.calls += n; });
  std::function<bool()> yes = owner.life.bind([] { return true; });
  std::function<std::string(const std::string&)> echo =
      owner.life.bind([](const std::string& s) { return s; });
  // A weak watch does not keep the owner's life going; it expires at end(), while the Owner object
  // itself still exists.
  const std::weak_ptr<void> watch = owner.life.watch();

  add(2);
  EXPECT_EQ(owner.calls, 2);
  EXPECT_TRUE(yes());
  EXPECT_EQ(echo("x"), "x");
  EXPECT_FALSE(watch.expired());

  owner.life.end();
  // A silenced wrapper can still be called and returns an empty value of its type: calls stays 2
  // instead of reaching 7, and the bool and string come back as false and "".
  add(5);
  EXPECT_EQ(owner.calls, 2);
  EXPECT_FALSE(yes());
  EXPECT_EQ(echo("x"), "");
  EXPECT_TRUE(watch.expired());
  // Bound after the end: also silent.
  std::function<void()> late = owner.life.bind([&owner] { ++owner.calls; });
  late();
  EXPECT_EQ(owner.calls, 2);
}

TEST(TimerPtr, DroppingTheHandleStopsTheTicks) {
  int fires = 0;
  mynet::TimerPtr timer = mynet::make_timer();
  timer->start(5, -1, [&](mynet::Timer*) { ++fires; });
  ASSERT_TRUE(run_until([&] { return fires >= 2; }, 2000));
  timer.reset();
  // The loop does not run between the reset and this copy, so no tick can slip in; the 40 ms that
  // follow would hold about eight more.
  const int at_reset = fires;
  run_for(40);  // with ASan, a timer that never freed itself shows as a leak
  EXPECT_EQ(fires, at_reset);
}

TEST(TimerPtr, HandleMayBeDroppedInsideItsOwnTick) {
  int fires = 0;
  mynet::TimerPtr timer = mynet::make_timer();
  timer->start(5, -1, [&](mynet::Timer*) {
    ++fires;
    // The handle goes away while its own callback is still running, so nothing captured is touched
    // after this. Without the stop, 60 ms would give about twelve ticks.
    timer.reset();
  });
  run_for(60);
  EXPECT_EQ(fires, 1);
  EXPECT_EQ(timer, nullptr);
}

struct Counted {
  explicit Counted(int* destroyed, std::string name) : destroyed_(destroyed), name_(name) {}
  ~Counted() { ++*destroyed_; }
  int* destroyed_;
  std::string name_;
};

TEST(NoDestructor, BuildsWithArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    // The counter lives outside the block, so it can still be read once the holder's scope has
    // ended.
    mynet::NoDestructor<Counted> held(&destroyed, "short");
    EXPECT_EQ(held->name_, "short");
    held->name_ = "kept";
    EXPECT_EQ((*held).name_, "kept");
  }
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
