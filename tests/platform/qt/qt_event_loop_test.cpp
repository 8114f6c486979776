#include "platform/qt/qt_event_loop.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtFor;
using testing::runQtUntil;

Task<int> addAfter(Duration wait, int value) {
  co_await delay(wait);
  co_return value + 1;
}

TEST(QtEventLoopTest, IsTheCurrentLoopWhileItLives) {
  {
    QtEventLoop loop;
    EXPECT_EQ(&Scheduler::current(), &loop);
  }
  EXPECT_EQ(Scheduler::currentOrNull(), nullptr);
}

TEST(QtEventLoopTest, MicrotasksRunBeforeTimersAndAfterEachTimer) {
  QtEventLoop loop;
  std::vector<std::string> order;
  Timer::start(0ms, [&] {
    order.push_back("timer A");
    loop.postMicrotask([&] { order.push_back("microtask of A"); });
  });
  Timer::start(0ms, [&] { order.push_back("timer B"); });
  loop.postMicrotask([&] {
    order.push_back("microtask 1");
    loop.postMicrotask([&] { order.push_back("microtask 2"); });
  });
  ASSERT_TRUE(runQtUntil([&] { return order.size() == 5; }, 2s));
  EXPECT_EQ(order, (std::vector<std::string>{"microtask 1", "microtask 2", "timer A",
                                             "microtask of A", "timer B"}));
}

TEST(QtEventLoopTest, TimersFireInDueOrderAndNeverEarly) {
  QtEventLoop loop;
  const Instant start = loop.now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, loop.now() - start); };
  };
  Timer::start(60ms, record("60 ms"));
  Timer::start(15ms, record("15 ms"));
  Timer::start(15ms, record("15 ms, started second"));
  Timer::start(35ms, record("35 ms"));
  ASSERT_TRUE(runQtUntil([&] { return fired.size() == 4; }, 3s));
  ASSERT_EQ(fired[0].first, "15 ms");
  EXPECT_EQ(fired[1].first, "15 ms, started second");
  EXPECT_EQ(fired[2].first, "35 ms");
  EXPECT_EQ(fired[3].first, "60 ms");
  EXPECT_GE(fired[0].second, 15ms);
  EXPECT_GE(fired[2].second, 35ms);
  EXPECT_GE(fired[3].second, 60ms);
}

TEST(QtEventLoopTest, TimerStartedFromTimerRearmsTheQtTimer) {
  QtEventLoop loop;
  bool second = false;
  Timer::start(10ms, [&] { Timer::start(10ms, [&] { second = true; }); });
  EXPECT_TRUE(runQtUntil([&] { return second; }, 2s));
}

TEST(QtEventLoopTest, CancelledAndPeriodicTimers) {
  QtEventLoop loop;
  bool cancelledFired = false;
  auto cancelled = Timer::start(10ms, [&] { cancelledFired = true; });
  cancelled.cancel();
  int ticks = 0;
  Timer periodic;
  periodic = Timer::periodic(5ms, [&] {
    if (++ticks == 3) periodic.cancel();
  });
  ASSERT_TRUE(runQtUntil([&] { return ticks == 3; }, 2s));
  runQtFor(40ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(cancelledFired);
  EXPECT_FALSE(periodic.isActive());
}

TEST(QtEventLoopTest, CoroutinesAwaitDelaysOnTheLoop) {
  QtEventLoop loop;
  auto task = addAfter(20ms, 41);
  EXPECT_FALSE(task.done());
  ASSERT_TRUE(testing::waitFor(task, 2s));
  EXPECT_EQ(task.get(), 42);
}

TEST(QtEventLoopTest, AFailingTimerIsLoggedAndTheLoopGoesOn) {
  QtEventLoop loop;
  bool later = false;
  Timer::start(1ms, [] { throw std::runtime_error("timer broke"); });
  Timer::start(5ms, [&] { later = true; });
  ASSERT_TRUE(runQtUntil([&] { return later; }, 2s));
  EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{"timer broke"});
}

TEST(QtEventLoopTest, AChainOfZeroDelayTimersLetsQtEventsThrough) {
  QtEventLoop loop;
  // Each tick starts the next at once; a Qt single-shot must still get its turn. A loop that
  // starved Qt's events would run the whole chain first, however long; 2,000 ticks take about
  // 2 s under Wine, where each one is a round trip through the window system's message queue.
  constexpr int kChain = 2000;
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks < kChain) Timer::start(0ms, tick);
  };
  Timer::start(0ms, tick);
  // Counted when the Qt event runs: the wait below looks only between rounds of Qt's loop, by
  // which time a short chain may have ended anyway.
  std::optional<int> ticksAtQtEvent;
  QTimer::singleShot(0, [&] { ticksAtQtEvent = ticks; });
  ASSERT_TRUE(runQtUntil([&] { return ticksAtQtEvent.has_value(); }, 5s));
  EXPECT_LT(*ticksAtQtEvent, kChain);
  ASSERT_TRUE(runQtUntil([&] { return ticks == kChain; }, 20s));
}

TEST(QtEventLoopTest, FarFutureTimersNeitherOverflowNorHoldUpEarlierOnes) {
  QtEventLoop loop;
  bool farFired = false;
  Timer::start(Duration::max(), [&] { farFired = true; });
  Timer::start(Duration::max() - 1s, [&] { farFired = true; });
  Timer::start(std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 1000)),
               [&] { farFired = true; });
  auto farTick = Timer::periodic(Duration::max(), [&] { farFired = true; });
  bool near = false;
  Timer::start(20ms, [&] { near = true; });
  EXPECT_TRUE(runQtUntil([&] { return near; }, 2s));
  EXPECT_FALSE(farFired);
  // One started after the far ones, too.
  bool later = false;
  Timer::start(20ms, [&] { later = true; });
  EXPECT_TRUE(runQtUntil([&] { return later; }, 2s));
  EXPECT_FALSE(farFired);
  farTick.cancel();
}

// The PC's clock set while timers wait (by the user, or a time sync correcting a fast clock)
// moves neither the loop's clock nor its timers: a timer fires its delay after it was started,
// never an hour late nor an hour early; only wallNow() shows the step.
TEST(QtEventLoopTest, SettingThePcsClockMovesNoTimer) {
  struct Case {
    const char* name;
    Duration step;
  } cases[] = {
      {"set back an hour", -std::chrono::hours(1)},
      {"set on an hour", std::chrono::hours(1)},
      {"set back a day", -std::chrono::hours(24)},
      {"set on a day", std::chrono::hours(24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = std::make_shared<Duration>(Duration::zero());
    QtEventLoop loop([step] { return QtEventLoop::systemClock() + *step; });
    const Instant started = loop.now();
    bool soon = false;
    bool later = false;
    Timer::start(40ms, [&] { soon = true; });
    Timer::start(400ms, [&] { later = true; });
    const Instant wallBefore = loop.wallNow();
    *step = c.step;
    const Duration wallMoved = loop.wallNow() - wallBefore;
    EXPECT_GT(wallMoved, c.step - 1s);
    EXPECT_LT(wallMoved, c.step + 1s);
    EXPECT_TRUE(runQtUntil([&] { return soon; }, 3s));
    EXPECT_FALSE(later);
    EXPECT_GE(loop.now() - started, 40ms);
    EXPECT_LT(loop.now() - started, 10s);
    EXPECT_TRUE(runQtUntil([&] { return later; }, 3s));
    EXPECT_GE(loop.now() - started, 400ms);
  }
}

TEST(QtEventLoopTest, PendingWorkIsDroppedWithTheLoop) {
  bool fired = false;
  {
    QtEventLoop loop;
    Timer::start(5ms, [&] { fired = true; });
    loop.postMicrotask([&] { fired = true; });
  }
  runQtFor(20ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace tevano
