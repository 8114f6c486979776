#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/async/scheduler.h"

class QObject;
class QTimer;

namespace tevano {

// The app's one loop on top of the Qt event loop of this thread: microtasks run from a queued
// invocation as soon as control returns to Qt, and one precise single-shot QTimer is kept armed
// for the earliest due timer. Ordering is that of every EventLoopCore: microtasks before any
// timer, timers due at the same instant in the order they were started, microtasks after each
// timer. Its clock is the PC's clock at the loop's start moved on by the steady (monotonic)
// clock, so setting the PC's clock moves no timer; wallNow() is the PC's clock itself. It is the
// thread's current loop while it lives.
//
// Needs a Qt event dispatcher on this thread (a QCoreApplication or a QThread); the caller runs
// the Qt loop (QCoreApplication::exec). Do not spin a nested Qt loop from inside a microtask.
class QtEventLoop final : public EventLoopCore {
 public:
  // The PC's clock; tests may give another, to set it while the loop runs.
  using PcClock = std::function<Instant()>;
  static Instant systemClock();

  explicit QtEventLoop(PcClock pcClock = systemClock);
  ~QtEventLoop() override;

  Instant now() const override;
  Instant wallNow() const override { return pcClock_(); }

 protected:
  void onMicrotaskPosted() override;
  void onTimersChanged() override;

 private:
  void scheduleTurn();
  void turn();
  void armTimer();

  PcClock pcClock_;
  Instant startedAt_;                                  // the PC's clock at the start
  std::chrono::steady_clock::time_point steadyStart_;  // and the steady clock's
  std::unique_ptr<QObject> context_;  // receiver of the queued turns; deleting it drops them
  QTimer* timer_ = nullptr;           // child of context_
  bool turnQueued_ = false;
  bool inTurn_ = false;
};

}  // namespace tevano
