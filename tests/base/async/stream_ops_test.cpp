/*
 * Checks the stream combinators map, replaceErrorWith, switchMap, combineLatest and asyncMap.
 * Sources are StreamControllers driven on a TestLoop. A StreamRecorder on the result keeps its
 * values, error messages and an order string, with v for a value, e for an error and d for done.
 * ProbeSource appends +name on listen and -name on cancel to a shared journal, so a test can
 * assert exactly when each input was subscribed and let go. It can also hold a cancellation open
 * until its gate completes.
 */
#include "base/async/stream_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::StreamRecorder;

// Wraps a message as a runtime_error failure to pass to addError.
std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// A source whose listen and cancel are observable, with an optional slow cancel.
struct ProbeSource {
  std::string name;
  // Not owned; the journal must outlive the probe.
  std::string* journal;
  StreamController<int> controller;
  Completer<void> cancelGate;
  // Read when cancel is called, not at listen, so a test can set it after the inner is already
  // live.
  bool slowCancel = false;

  ProbeSource(std::string n, std::string* j) : name(std::move(n)), journal(j) {}

  Stream<int> stream() {
    controller.setOnListen([this] { *journal += "+" + name; });
    controller.setOnCancel([this] {
      *journal += "-" + name;
      // A slow cancel finishes only when cancelGate is completed.
      return slowCancel ? cancelGate.task() : Task<void>::ready();
    });
    return controller.stream();
  }
};

TEST(Map, TransformsValuesAndTurnsAThrowIntoAnError) {
  TestLoop loop;
  StreamController<int> source;
  // The mapper throws for negatives; map must turn that into an error event and keep going.
  StreamRecorder<std::string> recorder(map(source.stream(), [](int v) {
    if (v < 0) throw std::runtime_error("negative");
    return std::to_string(v * 2);
  }));
  source.add(1);
  source.add(-1);
  source.add(3);
  source.close();
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), (std::vector<std::string>{"2", "6"}));
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"negative"});
  // The values and the error keep source order, and the stream still ends.
  EXPECT_EQ(recorder.order(), "vevd");
}

TEST(ReplaceErrorWith, EachErrorBecomesOneValue) {
  TestLoop loop;
  StreamController<int> source;
  // Each error is replaced by -1, one value per error, and the stream carries no errors.
  StreamRecorder<int> recorder(replaceErrorWith(source.stream(), -1));
  source.add(1);
  source.addError(failure("a"));
  source.addError(failure("b"));
  source.add(2);
  source.close();
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), (std::vector<int>{1, -1, -1, 2}));
  EXPECT_TRUE(recorder.errors().empty());
  EXPECT_TRUE(recorder.done());
}

class SwitchMapTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::string journal;
  StreamController<int> source;
  // Each build stores the new probe under its key, replacing any earlier probe for the same key.
  std::map<int, std::unique_ptr<ProbeSource>> inners;

  Stream<int> build(int key) {
    // Negative keys make the builder throw, to test how switchMap handles a failing build.
    if (key < 0) throw std::runtime_error("cannot build");
    auto& inner = inners[key];
    inner = std::make_unique<ProbeSource>("i" + std::to_string(key), &journal);
    return inner->stream();
  }

  Stream<int> switched() {
    return switchMap(source.stream(), [this](int key) { return build(key); });
  }
};

TEST_F(SwitchMapTest, WaitsForThePreviousInnerToBeCancelledBeforeListeningToTheNext) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  EXPECT_EQ(journal, "+i1");
  inners[1]->slowCancel = true;
  // Added before the switch, so it is still delivered.
  inners[1]->controller.add(10);
  source.add(2);
  source.add(3);  // arrives while the cancellation of i1 is pending: waits
  loop.runUntilIdle();
  // i1's cancel has been called but has not finished, so nothing new is listened to yet.
  EXPECT_EQ(journal, "+i1-i1");
  inners[1]->cancelGate.complete();
  loop.runUntilIdle();
  // 2 and 3 are taken in turn: i2 is listened to, then cancelled for i3.
  EXPECT_EQ(journal, "+i1-i1+i2-i2+i3");
  inners[3]->controller.add(30);
  loop.runUntilIdle();
  // 10 came from i1 before the switch and 30 from i3; i2 produced no values.
  EXPECT_EQ(recorder.values(), (std::vector<int>{10, 30}));
}

TEST_F(SwitchMapTest, AFailingBuildIsAnErrorAndTheCurrentInnerStays) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  // The build throws: the error goes downstream, while i1 stays listened and keeps forwarding.
  source.add(-1);
  loop.runUntilIdle();
  inners[1]->controller.add(11);
  loop.runUntilIdle();
  EXPECT_EQ(journal, "+i1");
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"cannot build"});
  EXPECT_EQ(recorder.values(), std::vector<int>{11});
}

TEST_F(SwitchMapTest, SourceErrorsPassWithoutTouchingTheInner) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  source.addError(failure("source"));
  inners[1]->controller.add(12);
  loop.runUntilIdle();
  EXPECT_EQ(journal, "+i1");
  // The source error passes first and the inner's value after, and i1 is neither cancelled nor
  // relistened.
  EXPECT_EQ(recorder.order(), "ev");
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"source"});
}

TEST_F(SwitchMapTest, InnerErrorsAreForwarded) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  inners[1]->controller.addError(failure("inner"));
  loop.runUntilIdle();
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"inner"});
}

TEST_F(SwitchMapTest, EndsOnlyWhenSourceAndCurrentInnerHaveEnded) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  source.close();
  loop.runUntilIdle();
  // The source has ended but i1 still runs, so the result stays open.
  EXPECT_FALSE(recorder.done());
  inners[1]->controller.add(1);
  inners[1]->controller.close();
  loop.runUntilIdle();
  EXPECT_TRUE(recorder.done());
  EXPECT_EQ(recorder.values(), std::vector<int>{1});
}

TEST_F(SwitchMapTest, AnEndedInnerDoesNotEndTheResultWhileTheSourceGoesOn) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  inners[1]->controller.close();
  loop.runUntilIdle();
  // An inner ending alone is not the end while the source is open; the next key brings a new
  // inner.
  EXPECT_FALSE(recorder.done());
  source.add(2);
  loop.runUntilIdle();
  inners[2]->controller.add(2);
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), std::vector<int>{2});
}

TEST_F(SwitchMapTest, CancellingCancelsSourceAndInner) {
  bool sourceCancelled = false;
  source.setOnCancel([&] {
    sourceCancelled = true;
    return Task<void>::ready();
  });
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  // Cancelling the result reaches both the source and the current inner.
  auto cancelled = recorder.cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(cancelled.done());
  EXPECT_TRUE(sourceCancelled);
  EXPECT_EQ(journal, "+i1-i1");
  EXPECT_FALSE(inners[1]->controller.hasListener());
}

TEST_F(SwitchMapTest, CancellingWaitsForAnInnerWhoseCancellationIsUnderWay) {
  StreamRecorder<int> recorder(switched());
  source.add(1);
  loop.runUntilIdle();
  inners[1]->slowCancel = true;
  source.add(2);  // the pump starts cancelling i1 and waits
  loop.runUntilIdle();
  EXPECT_EQ(journal, "+i1-i1");

  // The result's cancel must wait for i1's cancel, which is already under way.
  auto cancelled = recorder.cancel();
  loop.runUntilIdle();
  EXPECT_FALSE(cancelled.done()) << "i1 has not let go yet";
  inners[1]->cancelGate.complete();
  loop.runUntilIdle();
  EXPECT_TRUE(cancelled.done());
  EXPECT_EQ(journal, "+i1-i1") << "nothing is listened to after the cancel";
}

TEST_F(SwitchMapTest, NestedSwitchMapsNeverHoldTwoInnersAtOnce) {
  // An outer switch-map over this one: when the outer switches, its cancel of this stream must
  // not complete while i1 still holds on, or the next inner would open beside it.
  StreamController<int> outer;
  int open = 0;
  int peak = 0;
  // Key 1 opens the inner switch-map. Any other key opens a stream that counts itself in open
  // while listened, and peak keeps the highest count.
  auto nested = switchMap(outer.stream(), [this, &open, &peak](int key) {
    if (key == 1) return switched();
    return Stream<int>::create([&open, &peak](StreamController<int>) -> CancelAction {
      peak = std::max(peak, ++open);
      return [&open]() {
        --open;
        return Task<void>::ready();
      };
    });
  });
  StreamRecorder<int> recorder(nested);
  outer.add(1);
  loop.runUntilIdle();
  source.add(1);
  loop.runUntilIdle();
  // i1 is counted by hand, since it is not built by the counting stream.
  ++open;  // i1
  inners[1]->slowCancel = true;
  // Replaces the probe's cancel hook, so i1 leaves the count only when its gate completes.
  inners[1]->controller.setOnCancel([this, &open] {
    journal += "-i1";
    return [](Completer<void> gate, int* count) -> Task<void> {
      co_await gate.task();
      --*count;
    }(inners[1]->cancelGate, &open);
  });
  source.add(2);  // the inner switch-map starts cancelling i1
  loop.runUntilIdle();
  outer.add(9);  // the outer switch-map cancels the inner one, then opens its next stream
  loop.runUntilIdle();
  // Had the outer switch-map opened its next stream beside i1, open would be 2 here and peak would
  // record it.
  EXPECT_EQ(open, 1) << "the next stream waits for i1";
  inners[1]->cancelGate.complete();
  loop.runUntilIdle();
  // After the gate, i1 has left and the new stream is the one open, so peak never passed 1.
  EXPECT_EQ(open, 1);
  EXPECT_EQ(peak, 1);
}

class CombineLatestTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::string journal;
  ProbeSource a{"a", &journal}, b{"b", &journal}, c{"c", &journal};
};

TEST_F(CombineLatestTest, ListensInOrderAndCombinesOnceEveryInputHasAValue) {
  StreamRecorder<std::vector<int>> recorder(
      combineLatest<int>({a.stream(), b.stream(), c.stream()}));
  // Listening happens as soon as the recorder subscribes, in input order, before the loop runs.
  EXPECT_EQ(journal, "+a+b+c");
  a.controller.add(1);
  b.controller.add(2);
  a.controller.add(3);
  loop.runUntilIdle();
  // c has no value yet, so nothing is combined; a's 1 has already been replaced by 3.
  EXPECT_TRUE(recorder.values().empty());
  c.controller.add(4);
  loop.runUntilIdle();
  b.controller.add(5);
  loop.runUntilIdle();
  // Once c gives 4 the first list is [3, 2, 4]; then b's 5 gives [3, 5, 4], with the others kept.
  EXPECT_EQ(recorder.values(), (std::vector<std::vector<int>>{{3, 2, 4}, {3, 5, 4}}));
}

TEST_F(CombineLatestTest, ForwardsErrorsAndAThrowingCombine) {
  StreamRecorder<int> recorder(combineLatest(std::vector<Stream<int>>{a.stream(), b.stream()},
                                             [](const std::vector<int>& v) {
                                               if (v[0] + v[1] == 0)
                                                 throw std::runtime_error("zero");
                                               return v[0] + v[1];
                                             }));
  b.controller.addError(failure("b failed"));  // before every input has a value
  a.controller.add(1);
  // 1 + -1 is 0, so combine throws and an error is emitted instead of a value; then 1 + 2 gives 3.
  b.controller.add(-1);
  b.controller.add(2);
  loop.runUntilIdle();
  EXPECT_EQ(recorder.order(), "eev");
  EXPECT_EQ(recorder.errors(), (std::vector<std::string>{"b failed", "zero"}));
  EXPECT_EQ(recorder.values(), std::vector<int>{3});
}

TEST_F(CombineLatestTest, EndsWhenAllInputsHaveEndedAndCancelsAll) {
  StreamRecorder<std::vector<int>> ended(combineLatest<int>({a.stream(), b.stream()}));
  a.controller.add(1);
  b.controller.add(1);
  a.controller.close();
  loop.runUntilIdle();
  // One input closing is not enough; the result ends only after b closes too.
  EXPECT_FALSE(ended.done());
  b.controller.close();
  loop.runUntilIdle();
  EXPECT_TRUE(ended.done());

  journal.clear();
  StreamRecorder<std::vector<int>> cancelled(combineLatest<int>({c.stream()}));
  auto done = cancelled.cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(done.done());
  // Cancelling the result cancels its only input.
  EXPECT_EQ(journal, "+c-c");
}

TEST_F(CombineLatestTest, NoInputsEndsAtOnceWithoutAValue) {
  StreamRecorder<std::vector<int>> recorder(combineLatest<int>({}));
  loop.runUntilIdle();
  // With no inputs there is nothing to wait for, so the result ends without a value.
  EXPECT_TRUE(recorder.done());
  EXPECT_TRUE(recorder.values().empty());
}

// Records the start, waits on the loop's clock, then throws for negatives before recording the
// end.
Task<std::string> slowLabel(int value, Duration wait, std::vector<std::string>* trace) {
  trace->push_back("start " + std::to_string(value));
  co_await delay(wait);
  if (value < 0) throw std::runtime_error("negative");
  trace->push_back("end " + std::to_string(value));
  co_return "#" + std::to_string(value);
}

TEST(AsyncMap, EachValueFinishesBeforeTheNextStartsAndOrderIsKept) {
  TestLoop loop;
  StreamController<int> source;
  std::vector<std::string> trace;
  StreamRecorder<std::string> recorder(
      asyncMap(source.stream(), [&](int v) { return slowLabel(v, v == 1 ? 10s : 1s, &trace); }));
  source.add(1);
  source.add(-2);
  source.add(3);
  source.close();
  loop.advance(1min);
  // -2 starts only after 1 ends, and its throw means it records no end; its error keeps its place
  // in the order.
  EXPECT_EQ(trace, (std::vector<std::string>{"start 1", "end 1", "start -2", "start 3", "end 3"}));
  EXPECT_EQ(recorder.values(), (std::vector<std::string>{"#1", "#3"}));
  EXPECT_EQ(recorder.order(), "vevd");
}

TEST(AsyncMap, AnErrorWaitsBehindTheValueBeingMapped) {
  TestLoop loop;
  StreamController<int> source;
  std::vector<std::string> trace;
  StreamRecorder<std::string> recorder(
      asyncMap(source.stream(), [&](int v) { return slowLabel(v, 5s, &trace); }));
  source.add(1);
  // The error arrives while 1 is being mapped and is delivered only after #1.
  source.addError(failure("source"));
  source.add(2);
  loop.advance(1min);
  EXPECT_EQ(recorder.order(), "vev");
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"source"});
}

TEST(AsyncMap, CancellingStopsBeforeTheNextValue) {
  TestLoop loop;
  StreamController<int> source;
  std::vector<std::string> trace;
  StreamRecorder<std::string> recorder(
      asyncMap(source.stream(), [&](int v) { return slowLabel(v, 1s, &trace); }));
  source.add(1);
  source.add(2);
  loop.runUntilIdle();
  // Cancelled while 1 is being mapped: 1 runs to its end but its value is not delivered, and 2
  // never starts.
  recorder.cancel().detach();
  loop.advance(1min);
  EXPECT_EQ(trace, (std::vector<std::string>{"start 1", "end 1"}));
  EXPECT_TRUE(recorder.values().empty());
}

TEST(Streams, AChainLeftListenedIsFreedWithItsProducer) {
  // Run under LeakSanitizer: the combinator states must not keep each other alive.
  TestLoop loop;
  auto source = std::make_unique<StreamController<int>>();
  auto inner = std::make_unique<StreamController<int>>();
  auto innerStream = inner->stream();
  StreamRecorder<int> recorder(switchMap(map(source->stream(), [](int v) { return v; }),
                                         [innerStream](int) { return innerStream; }));
  source->add(1);
  loop.runUntilIdle();
  inner->add(5);
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values(), std::vector<int>{5});
  // Dropping every outside reference leaves only the recorder's subscription; a reference cycle
  // among the combinator states would show as a leak here.
  source.reset();
  inner.reset();
  innerStream = {};
}

}  // namespace
}  // namespace tevano
