/*
 * Checks the core Stream and StreamController behaviour. Events are delivered later on the loop,
 * in the order they were added across all streams. Cancelling takes effect at once for the
 * listener, while the returned task waits for the producer. Single-subscription streams buffer
 * until their one listener arrives. Broadcast streams deliver only to listeners present at add
 * time, running onListen for the first listener and onCancel for the last. Errors with no error
 * handler and exceptions thrown by handlers are collected by the loop as unhandled failures.
 */
#include "base/async/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_loop.h"
#include "support/stream_recorder.h"

namespace tevano {
namespace {

using testing::StreamRecorder;

// Builds a runtime_error failure to pass to addError.
std::exception_ptr failure(const char* text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

TEST(Stream, DeliversAsynchronouslyAndInOrder) {
  TestLoop loop;
  StreamController<int> controller;
  StreamRecorder<int> recorder(controller.stream());
  controller.add(1);
  controller.addError(failure("bad"));
  controller.add(2);
  controller.close();
  // Nothing is delivered during add; delivery waits for the loop.
  EXPECT_TRUE(recorder.order().empty());
  loop.runUntilIdle();
  EXPECT_EQ(recorder.order(), "vevd");
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"bad"});
  // Adding after close throws.
  EXPECT_THROW(controller.add(3), std::logic_error);
}

TEST(Stream, DeliveriesOfTwoStreamsInterleaveInTheOrderTheyWereAdded) {
  TestLoop loop;
  StreamController<int> a, b;
  std::vector<std::string> order;
  auto subA = a.stream().listen([&](int v) { order.push_back("a" + std::to_string(v)); });
  auto subB = b.stream().listen([&](int v) { order.push_back("b" + std::to_string(v)); });
  a.add(1);
  b.add(1);
  a.add(2);
  loop.runUntilIdle();
  // One queue serves both controllers, so deliveries keep the overall order of the adds.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST(Stream, SingleSubscriptionKeepsEventsUntilListenedAndRefusesASecondListener) {
  TestLoop loop;
  // The values are held until a listener subscribes.
  auto stream = Stream<int>::fromValues({1, 2, 3});
  StreamRecorder<int> recorder(stream);
  // A second listener on a single-subscription stream throws.
  EXPECT_THROW(stream.listen([](int) {}), std::logic_error);
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(recorder.done());
}

TEST(Stream, BroadcastDeliversToEveryListenerPresentWhenAdded) {
  TestLoop loop;
  auto controller = StreamController<int>::broadcast();
  controller.add(0);  // nobody listens: dropped
  StreamRecorder<int> first(controller.stream());
  controller.add(1);
  StreamRecorder<int> second(controller.stream());
  controller.add(2);
  controller.close();
  loop.runUntilIdle();
  EXPECT_EQ(first.values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(second.values(), (std::vector<int>{2}));
  EXPECT_TRUE(first.done() && second.done());
  // A listener that arrives after close is told done at once.
  StreamRecorder<int> late(controller.stream());
  loop.runUntilIdle();
  EXPECT_TRUE(late.done());
}

TEST(Stream, BroadcastCallsOnListenForTheFirstAndOnCancelForTheLastListener) {
  TestLoop loop;
  auto controller = StreamController<int>::broadcast();
  std::string calls;
  controller.setOnListen([&] { calls += 'L'; });
  controller.setOnCancel([&] {
    calls += 'C';
    return Task<void>::ready();
  });
  StreamRecorder<int> a(controller.stream());
  StreamRecorder<int> b(controller.stream());
  a.cancel().detach();
  // b still listens, so onCancel waits for the last listener.
  EXPECT_EQ(calls, "L");
  b.cancel().detach();
  EXPECT_EQ(calls, "LC");
}

TEST(Stream, CancelStopsQueuedDeliveriesAndAwaitsTheProducer) {
  TestLoop loop;
  StreamController<int> controller;
  Completer<void> producerGone;
  bool cancelCalled = false;
  controller.setOnCancel([&] {
    cancelCalled = true;
    return producerGone.task();
  });
  StreamRecorder<int> recorder(controller.stream());
  controller.add(1);
  auto cancelled = recorder.cancel();
  // onCancel runs during cancel itself, and the subscription is already inactive before the loop
  // runs.
  EXPECT_TRUE(cancelCalled);
  EXPECT_FALSE(recorder.subscription().isActive());
  loop.runUntilIdle();
  // The 1 queued before cancel is dropped.
  EXPECT_TRUE(recorder.values().empty());
  // The cancel task stays pending until the producer's task completes.
  EXPECT_FALSE(cancelled.done());
  producerGone.complete();
  loop.runUntilIdle();
  EXPECT_TRUE(cancelled.done());
  // Cancelling again completes at once.
  EXPECT_TRUE(recorder.cancel().done());
}

TEST(Stream, AHandlerMayCancelItsOwnSubscription) {
  TestLoop loop;
  StreamController<int> controller;
  std::vector<int> seen;
  StreamSubscription subscription;
  subscription = controller.stream().listen([&](int v) {
    seen.push_back(v);
    // Cancelling from inside the handler stops the 2 that is already queued.
    subscription.cancel().detach();
  });
  controller.add(1);
  controller.add(2);
  loop.runUntilIdle();
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(Stream, CreateRunsOnListenOnlyWhenListenedAndCancelsOnDone) {
  TestLoop loop;
  std::string calls;
  std::optional<StreamController<int>> kept;  // the producer holds its controller
  auto stream = Stream<int>::create([&](StreamController<int> out) -> CancelAction {
    calls += 'L';
    kept = out;
    out.add(5);
    out.close();
    return [&] {
      calls += 'C';
      return Task<void>::ready();
    };
  });
  EXPECT_EQ(calls, "");
  StreamRecorder<int> recorder(stream);
  // The producer runs synchronously at listen time.
  EXPECT_EQ(calls, "L");
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), std::vector<int>{5});
  EXPECT_TRUE(recorder.done());
  // Reaching done runs the cancel action without an explicit cancel.
  EXPECT_EQ(calls, "LC");
}

TEST(Stream, AnErrorWithoutAnErrorHandlerIsReportedAndAThrowingHandlerToo) {
  TestLoop loop;
  StreamController<int> controller;
  std::vector<int> seen;
  auto subscription = controller.stream().listen([&](int v) {
    seen.push_back(v);
    if (v == 1) throw std::runtime_error("handler failed");
  });
  controller.add(1);
  controller.addError(failure("unhandled stream error"));
  controller.add(2);
  loop.runUntilIdle();
  // The handler's throw does not stop delivery; 2 still arrives.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // The loop records the handler's exception and the error that had no handler, in delivery order.
  EXPECT_EQ(loop.unhandledFailures(),
            (std::vector<std::string>{"handler failed", "unhandled stream error"}));
}

}  // namespace
}  // namespace tevano
