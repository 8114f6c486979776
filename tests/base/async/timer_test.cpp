/*
 * Tests one-shot and periodic Timers on the TestLoop's virtual clock. advance moves the clock
 * forward and fires each due timer at its own instant, in due order and in start order for ties,
 * draining microtasks after each callback. runUntilIdle runs only what is due now and never moves
 * the clock. Cancelling, callback failures and the loop's role as the current Scheduler are
 * covered too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

TEST(Timer, OneShotFiresAtItsDueInstantWithTheClockThere) {
  TestLoop loop;
  auto start = loop.now();
  std::vector<Duration> firedAt;
  // The callback records the virtual time elapsed when it fires, so the test can see the instant
  // it ran at.
  auto timer = Timer::start(10s, [&] { firedAt.push_back(loop.now() - start); });
  EXPECT_TRUE(timer.isActive());
  loop.advance(9s);
  EXPECT_TRUE(firedAt.empty());
  // Overshooting by an hour still fires the timer once, with the clock reading its due instant, 10
  // s, during the callback.
  loop.advance(1h);
  EXPECT_EQ(firedAt, std::vector<Duration>{10s});
  EXPECT_FALSE(timer.isActive());
  // After advance the clock sits at the end of the span: 9 s plus 1 h.
  EXPECT_EQ(loop.now() - start, 1h + 9s);
}

TEST(Timer, ZeroDelayFiresOnTheNextTurnAfterMicrotasks) {
  TestLoop loop;
  std::string order;
  // Even a zero delay is not run inline; it waits for a later turn after the queued microtasks.
  Timer::start(0s, [&] { order += 't'; });
  loop.postMicrotask([&] { order += 'm'; });
  order += 's';
  // runUntilIdle runs the 0 s timer because it is due now, which gives "s", then the microtask
  // "m", then the timer "t".
  loop.runUntilIdle();
  EXPECT_EQ(order, "smt");
}

TEST(Timer, TimersDueAtOneInstantFireInStartOrder) {
  TestLoop loop;
  std::string order;
  Timer::start(2s, [&] { order += 'a'; });
  Timer::start(1s, [&] { order += 'b'; });
  Timer::start(2s, [&] { order += 'c'; });
  loop.advance(1s);
  // Worked order: b fires at 1 s; a, c and d are all due at 2 s and fire in start order, giving
  // "bacd".
  Timer::start(1s, [&] { order += 'd'; });  // due at 2 s too, started last
  loop.advance(5s);
  EXPECT_EQ(order, "bacd");
}

TEST(Timer, MicrotasksOfATimerRunBeforeTheNextTimer) {
  TestLoop loop;
  std::string order;
  Timer::start(1s, [&] {
    order += 'a';
    loop.postMicrotask([&] { order += 'm'; });
  });
  Timer::start(1s, [&] { order += 'b'; });
  loop.advance(1s);
  // The microtask posted by a runs before b, although b is due at the same instant.
  EXPECT_EQ(order, "amb");
}

TEST(Timer, PeriodicFiresEveryPeriodUntilCancelled) {
  TestLoop loop;
  int ticks = 0;
  // Fires at 300, 600, 900 and 1200 s: one tick by 300 s, and three more in the next 900 s, making
  // 4.
  auto timer = Timer::periodic(300s, [&] { ++ticks; });
  loop.advance(299s);
  EXPECT_EQ(ticks, 0);
  loop.advance(1s);
  EXPECT_EQ(ticks, 1);
  loop.advance(900s);
  EXPECT_EQ(ticks, 4);
  timer.cancel();
  loop.advance(3000s);
  EXPECT_EQ(ticks, 4);
  EXPECT_FALSE(timer.isActive());
}

TEST(Timer, ACallbackMayCancelItsOwnTimerOrAnother) {
  TestLoop loop;
  int ticks = 0;
  Timer self;
  // self is assigned after the lambda captures it by reference, so the callback can cancel its own
  // timer from inside, on the third tick.
  self = Timer::periodic(1s, [&] {
    if (++ticks == 3) self.cancel();
  });
  Timer later = Timer::start(10s, [&] { ADD_FAILURE() << "cancelled timer fired"; });
  // This fires at 5 s and cancels later before its 10 s due time.
  Timer::start(5s, [&] { later.cancel(); });
  loop.advance(20s);
  EXPECT_EQ(ticks, 3);
}

TEST(Timer, CancelledOneShotNeverFires) {
  TestLoop loop;
  bool fired = false;
  auto timer = Timer::start(1s, [&] { fired = true; });
  timer.cancel();
  // Cancelling a timer that is already inactive does nothing and does not throw.
  timer.cancel();
  loop.advance(2s);
  EXPECT_FALSE(fired);
}

TEST(Timer, AFailureInACallbackIsLoggedAndTheLoopGoesOn) {
  TestLoop loop;
  bool later = false;
  // The loop catches the exception and logs its message, and the 2 s timer still fires.
  Timer::start(1s, [] { throw std::runtime_error("timer failed"); });
  Timer::start(2s, [&] { later = true; });
  loop.advance(2s);
  EXPECT_TRUE(later);
  EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{"timer failed"});
}

TEST(TestLoop, RunUntilIdleLeavesTheClockAlone) {
  TestLoop loop;
  auto start = loop.now();
  bool fired = false;
  // Due one microsecond from now; runUntilIdle does not move the clock, so the timer never becomes
  // due.
  Timer::start(1us, [&] { fired = true; });
  loop.runUntilIdle();
  EXPECT_FALSE(fired);
  EXPECT_EQ(loop.now(), start);
}

TEST(TestLoop, IsTheCurrentSchedulerWhileItLives) {
  // Outside every TestLoop there is no current scheduler; a nested loop takes over and the outer
  // one comes back when the nested one is destroyed.
  EXPECT_EQ(Scheduler::currentOrNull(), nullptr);
  {
    TestLoop outer;
    EXPECT_EQ(&Scheduler::current(), &outer);
    {
      TestLoop inner;
      EXPECT_EQ(&Scheduler::current(), &inner);
    }
    EXPECT_EQ(&Scheduler::current(), &outer);
  }
  // current throws std::logic_error when no scheduler exists, while currentOrNull returns nullptr.
  EXPECT_THROW(Scheduler::current(), std::logic_error);
}

}  // namespace
}  // namespace tevano
