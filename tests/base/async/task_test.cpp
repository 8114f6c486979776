/*
 * Tests for Task, Completer and delay running on a TestLoop scheduler. A coroutine runs inline
 * until its first suspension, and a waiter is resumed from the microtask queue that runUntilIdle
 * drains, even when the awaited task has already finished. A failure is rethrown by get or
 * co_await, or goes to the loop's unhandledFailures if the task was detached. Frames still
 * suspended when their Completer is dropped or the loop is torn down are destroyed without being
 * resumed.
 */
#include "base/async/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

// The two trace entries show where the coroutine stopped: only "started" until gate completes and
// the queue runs.
Task<int> answerAfter(Task<void> gate, std::vector<std::string>* trace) {
  trace->push_back("started");
  co_await gate;
  trace->push_back("resumed");
  co_return 42;
}

// The co_return makes this a coroutine, so the throw is stored in the returned task, which comes
// back already failed, instead of leaving the call.
Task<int> failing() {
  throw std::runtime_error("boom");
  co_return 0;
}

// If inner failed, the co_await rethrows and plusOne fails with inner's exception.
Task<int> plusOne(Task<int> inner) {
  co_return (co_await inner) + 1;
}

// Fails only after gate completes, so the failure arises after the caller has already detached the
// task.
Task<void> failAfter(Task<void> gate) {
  co_await gate;
  throw std::runtime_error("late failure");
}

// Counts live frames: a local of each coroutine below.
struct FrameProbe {
  // The constructor counts up and the destructor counts down, so live returns to zero only once
  // every frame holding a probe has been destroyed.
  explicit FrameProbe(int* live) : live(live) { ++*live; }
  ~FrameProbe() { --*live; }
  int* live;
};

// resumed is set only if the frame gets past the await, which lets tests show that a destroyed
// frame never ran on.
Task<void> waitForever(Task<void> gate, int* live, bool* resumed) {
  FrameProbe probe(live);
  co_await gate;
  *resumed = true;
}

TEST(Task, RunsSynchronouslyUntilItsFirstSuspension) {
  TestLoop loop;
  Completer<void> gate;
  std::vector<std::string> trace;
  // The call itself runs answerAfter up to its co_await, which is why "started" is already in the
  // trace.
  auto task = answerAfter(gate.task(), &trace);
  EXPECT_EQ(trace, std::vector<std::string>{"started"});
  EXPECT_FALSE(task.done());

  gate.complete();
  // Completing does not resume the waiter inline: it goes through the microtask queue.
  EXPECT_EQ(trace.size(), 1u);
  // Draining the microtask queue resumes answerAfter, which pushes "resumed" and finishes with 42.
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"started", "resumed"}));
  EXPECT_EQ(task.get(), 42);
}

TEST(Task, AwaitYieldsTheValueOrRethrowsTheFailure) {
  TestLoop loop;
  // ready(1) makes a task that is already complete.
  auto ok = plusOne(Task<int>::ready(1));
  auto failed = plusOne(failing());
  // Even an already finished task resumes its awaiter from the queue.
  EXPECT_FALSE(ok.done());
  loop.runUntilIdle();
  EXPECT_EQ(ok.get(), 2);
  ASSERT_TRUE(failed.failed());
  EXPECT_THROW(failed.get(), std::runtime_error);
  // Both failures were read, one by plusOne's await and one by get, so none is reported.
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

TEST(Task, SeveralAwaitersOfOneTaskEachGetTheValue) {
  TestLoop loop;
  Completer<int> source;
  // The task is copied into each plusOne, and both copies see the one completion.
  auto shared = source.task();
  auto a = plusOne(shared);
  auto b = plusOne(shared);
  source.complete(10);
  loop.runUntilIdle();
  EXPECT_EQ(a.get(), 11);
  EXPECT_EQ(b.get(), 11);
}

TEST(Task, DetachedFailureGoesToTheUnhandledLogOnly) {
  TestLoop loop;
  Completer<void> gate;
  // A detached task has no owner to read its failure, so when failAfter throws later the loop logs
  // it.
  failAfter(gate.task()).detach();
  failing().detach();  // failed before it was detached
  // A task that had already failed is reported the moment it is detached, without running the
  // loop.
  EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{"boom"});
  gate.complete();
  loop.runUntilIdle();
  // The late failure is appended only once runUntilIdle has resumed failAfter past its gate.
  EXPECT_EQ(loop.unhandledFailures(), (std::vector<std::string>{"boom", "late failure"}));
}

// Reading the failure with get before the task goes away keeps it out of the unhandled log.
TEST(Task, AFailureThatIsReadIsNotReported) {
  TestLoop loop;
  {
    auto task = failing();
    EXPECT_THROW(task.get(), std::runtime_error);
  }
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

TEST(Task, AwaitingAfterCompletionWorks) {
  TestLoop loop;
  Completer<int> source;
  auto task = source.task();
  source.complete(7);
  loop.runUntilIdle();
  // The awaited task is already complete, but plusOne still resumes from the queue, so the loop
  // must run again before get.
  auto later = plusOne(task);
  loop.runUntilIdle();
  EXPECT_EQ(later.get(), 8);
}

TEST(Task, FramesWaitingOnADroppedCompleterAreDestroyed) {
  TestLoop loop;
  int live = 0;
  bool resumed = false;
  // outer is declared outside the block so that its task outlives the Completer.
  Task<void> outer;
  {
    Completer<void> gate;
    waitForever(gate.task(), &live, &resumed).detach();
    outer = waitForever(gate.task(), &live, &resumed);
    EXPECT_EQ(live, 2);
  }
  // Destroying the Completer destroys both waiting frames, the detached one and the one outer
  // still refers to.
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(outer.done());
  // Awaiting the abandoned task fails instead of hanging.
  auto awaiting = failAfter(outer);
  loop.runUntilIdle();
  // Awaiting the abandoned task throws BrokenPromise, so failAfter never reaches its own throw.
  EXPECT_THROW(awaiting.get(), BrokenPromise);
}

TEST(Task, TearingDownTheLoopDestroysSuspendedFrames) {
  int live = 0;
  bool resumed = false;
  {
    TestLoop loop;
    // The clock is never advanced, so this frame is still waiting on the hour-long delay when the
    // loop goes away.
    waitForever(delay(1h), &live, &resumed).detach();  // waits on a timer
    Completer<void> gate;
    waitForever(gate.task(), &live, &resumed).detach();
    gate.complete();  // its resumption is queued but never run
    EXPECT_EQ(live, 2);
  }
  // Destroying the loop destroyed both frames, and neither was resumed.
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(resumed);
}

TEST(Completer, CompletesOnceWithAValueOrAFailure) {
  TestLoop loop;
  Completer<std::string> text;
  EXPECT_FALSE(text.isCompleted());
  text.complete(std::string("a"));
  EXPECT_TRUE(text.isCompleted());
  // A Completer completes only once: a second complete throws std::logic_error and the first value
  // stays.
  EXPECT_THROW(text.complete(std::string("b")), std::logic_error);
  EXPECT_EQ(text.task().get(), "a");

  Completer<void> failure;
  failure.completeError(std::make_exception_ptr(std::runtime_error("no")));
  EXPECT_THROW(failure.task().get(), std::runtime_error);
  // completeError counts as the one completion, so a later complete throws too.
  EXPECT_THROW(failure.complete(), std::logic_error);
}

TEST(Delay, CompletesWhenTheVirtualClockReachesIt) {
  TestLoop loop;
  auto start = loop.now();
  auto done = delay(5s);
  // At 4999 ms the delay is still pending, one millisecond short of its due time.
  loop.advance(4999ms);
  EXPECT_FALSE(done.done());
  loop.advance(1ms);
  EXPECT_TRUE(done.done());
  // advance moves the virtual clock by exactly the amounts given, 4999 ms plus 1 ms.
  EXPECT_EQ(loop.now() - start, 5s);
}

}  // namespace
}  // namespace tevano
