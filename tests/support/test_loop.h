#pragma once

#include "base/async/scheduler.h"

namespace tevano {

// A loop in virtual time: the clock moves only when told, so hour-long schedules run in
// milliseconds and always in the same order. It is the thread's current loop while it lives.
class TestLoop final : public EventLoopCore {
 public:
  // 2026-01-01 00:00:00 UTC unless told otherwise.
  explicit TestLoop(Instant start = defaultStart());
  ~TestLoop() override;

  Instant now() const override { return now_; }
  Instant wallNow() const override { return now_ + wallStep_; }

  // Runs microtasks and every timer due now until nothing is left to do; the clock stays.
  void runUntilIdle();
  // Moves the clock forward, firing each timer at its due instant, in order.
  void advance(Duration by);
  void advanceTo(Instant to);

  // Sets the PC's clock by `by` (back when negative), as a user or a time sync does: only
  // wallNow() moves; the loop's clock and its timers are where they were.
  void stepWallClock(Duration by) { wallStep_ += by; }

  static Instant defaultStart();

 private:
  Instant now_;
  Duration wallStep_{0};  // the PC's clock less the loop's
};

}  // namespace tevano
