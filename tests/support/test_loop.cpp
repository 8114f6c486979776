/*
 * Drives virtual time. runUntilIdle drains microtasks and timers that are already due. advanceTo
 * moves the clock to each timer's due instant in turn, so each timer fires at its own instant
 * rather than at the target.
 */
#include "support/test_loop.h"

#include <stdexcept>

namespace tevano {

TestLoop::TestLoop(Instant start) : now_(start) {
  makeCurrent();
}

TestLoop::~TestLoop() {
  shutdown();
  restorePrevious();
}

Instant TestLoop::defaultStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 1};
}

void TestLoop::runUntilIdle() {
  // A bound on turns turns a self-feeding chain of zero-delay work into a test failure.
  constexpr int kMaxTurns = 10'000'000;
  for (int turn = 0; turn < kMaxTurns; ++turn) {
    runMicrotasks();
    if (!fireNextTimerDueBy(now_)) return;
  }
  throw std::logic_error("the test loop never became idle");
}

void TestLoop::advance(Duration by) {
  advanceTo(now_ + by);
}

void TestLoop::advanceTo(Instant to) {
  runUntilIdle();
  while (true) {
    auto due = nextTimerDue();
    if (!due || *due > to) break;
    // The guard keeps the clock from moving back when a timer came due before now.
    if (*due > now_) now_ = *due;
    runUntilIdle();
  }
  if (to > now_) now_ = to;
  runUntilIdle();
}

}  // namespace tevano
