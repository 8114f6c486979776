/*
 * Checks firstMatching and FirstMatching. firstMatching waits on a stream for the first value the
 * predicate accepts, and ends early on a stream error, a time-out or a completed signal.
 * FirstMatching starts listening when it is constructed but starts the clock only when within() is
 * called. A TestLoop with a virtual clock drives each case, so end times are exact. The table test
 * checks that every ending leaves the signal completed and the source without a listener.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/stream_ops.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

// The predicate for these tests: only even values are accepted.
bool even(const int& value) {
  return value % 2 == 0;
}

TEST(FirstMatching, TheWaitEndsWithWhateverComesFirst) {
  struct Case {
    const char* name;
    // What the source and the others do, 1 s apart, once the wait has begun.
    std::vector<std::function<void(StreamController<int>&, Completer<void>&)>> steps;
    std::optional<int> value;
    bool failed;
    bool timedOut;
    Duration endedAfter;
  };
  auto add = [](int value) {
    return [value](StreamController<int>& source, Completer<void>&) { source.add(value); };
  };
  auto fail = [](StreamController<int>& source, Completer<void>&) {
    source.addError(std::make_exception_ptr(std::runtime_error("gone")));
  };
  auto close = [](StreamController<int>& source, Completer<void>&) { source.close(); };
  auto endElsewhere = [](StreamController<int>&, Completer<void>& signal) { signal.complete(); };
  // Steps run 1 s apart and stop once the wait is done. In the first case 1 is rejected at 1 s and
  // 4 is accepted at 2 s, so the wait ends after 2 s and add(6) never runs.
  const std::vector<Case> cases = {
      {"the first accepted event", {add(1), add(4), add(6)}, 4, false, false, 2s},
      {"the stream's error", {add(1), fail}, std::nullopt, true, false, 2s},
      {"the time-out", {add(1), add(3)}, std::nullopt, false, true, 10s},
      {"an end of the stream leaves it to the time-out", {close}, std::nullopt, false, true, 10s},
      {"the signal, completed by others", {add(1), endElsewhere}, std::nullopt, false, false, 2s},
  };
  for (const auto& c : cases) {
    TestLoop loop;
    const Instant begun = loop.now();
    StreamController<int> source = StreamController<int>::broadcast();
    Completer<void> signal;
    Instant endedAt{};
    // Wraps the wait to record the virtual time at which it finished, read from the current
    // scheduler.
    auto wait = [](Task<FirstMatch<int>> waiting, Instant* at) -> Task<FirstMatch<int>> {
      FirstMatch<int> outcome = co_await waiting;
      *at = Scheduler::current().now();
      co_return outcome;
    }(firstMatching<int>(source.stream(), even, 10s, signal), &endedAt);
    for (const auto& step : c.steps) {
      loop.advance(1s);
      step(source, signal);
      loop.runUntilIdle();
      // Breaking here keeps later steps from acting on a wait that has already ended.
      if (wait.done()) break;
    }
    // Runs the clock far past the 10 s time-out, so any case still waiting must have ended.
    loop.advanceTo(begun + 1h);
    ASSERT_TRUE(wait.done()) << c.name;
    const FirstMatch<int> outcome = wait.get();
    EXPECT_EQ(endedAt - begun, c.endedAfter) << c.name;
    EXPECT_EQ(outcome.value, c.value) << c.name;
    EXPECT_EQ(outcome.failure != nullptr, c.failed) << c.name;
    EXPECT_EQ(outcome.timedOut, c.timedOut) << c.name;
    EXPECT_TRUE(signal.isCompleted()) << c.name;
    EXPECT_FALSE(source.hasListener()) << c.name;
  }
}

TEST(FirstMatching, ListensFromTheStartAndTimesFromTheWait) {
  TestLoop loop;
  StreamController<int> source = StreamController<int>::broadcast();
  // Listening begins here, before any wait, so the 2 added below is kept for early.
  FirstMatching<int> early(source.stream(), even);
  FirstMatching<int> late(source.stream(), [](const int& value) { return value > 100; });
  source.add(2);  // before either wait begins
  loop.advance(5s);
  auto caught = early.within(1s);
  // The 3 s time-out counts from this call at 5 s, not from construction, so it fires at 8 s.
  auto timed = late.within(3s);
  loop.runUntilIdle();
  ASSERT_TRUE(caught.done());
  EXPECT_EQ(caught.get().value, 2);
  loop.advance(2s);
  EXPECT_FALSE(timed.done());
  loop.advance(1s);
  ASSERT_TRUE(timed.done());
  EXPECT_TRUE(timed.get().timedOut);
  // The listening goes on until it is cancelled.
  EXPECT_TRUE(source.hasListener());
  // Cancel returns tasks; both are kept and the loop is run so the cancellations finish.
  auto stopped = early.cancel();
  auto stoppedToo = late.cancel();
  loop.runUntilIdle();
  EXPECT_FALSE(source.hasListener());
}

TEST(FirstMatching, AnErrorOnItsWayWhenTheWaitEndsCountsAndAcceptSeesNothingAfter) {
  TestLoop loop;
  StreamController<int> source = StreamController<int>::broadcast();
  Completer<void> signal;
  std::vector<int> seen;
  // The predicate records every value it is asked about, to show that it sees nothing once the
  // wait has ended.
  FirstMatching<int> waiting(
      source.stream(),
      [&seen](const int& value) {
        seen.push_back(value);
        return even(value);
      },
      signal);
  auto wait = waiting.within(10s);
  // The error is delivered after the wait was ended elsewhere, before the outcome is read.
  source.addError(std::make_exception_ptr(std::runtime_error("gone")));
  // The error is queued before the signal completes. Both reach the wait in the same loop run, and
  // the error still decides the outcome.
  signal.complete();
  loop.runUntilIdle();
  ASSERT_TRUE(wait.done());
  const FirstMatch<int> outcome = wait.get();
  EXPECT_NE(outcome.failure, nullptr);
  EXPECT_FALSE(outcome.value);
  EXPECT_FALSE(outcome.timedOut);
  // Added after the outcome was read. The empty record shows the predicate was never called, not
  // even for this value.
  source.add(2);
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tevano
