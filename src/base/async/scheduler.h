#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time/duration.h"

namespace tevano {

namespace detail {

struct TimerEntry {
  std::function<void()> callback;
  Duration period{0};  // zero for a one-shot timer
  Instant due{};
  bool active = true;
  bool firing = false;
};

}  // namespace detail

// The event loop as the app sees it: a microtask queue, timers and two clocks.
// Everything of the app runs on one loop; the loop of the current thread is `current()`.
class Scheduler {
 public:
  virtual ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The loop of this thread; throws std::logic_error when there is none.
  static Scheduler& current();
  static Scheduler* currentOrNull();

  // Runs `task` after the code that is running now, before any timer.
  virtual void postMicrotask(std::function<void()> task) = 0;
  virtual void addTimer(std::shared_ptr<detail::TimerEntry> entry) = 0;

  // The loop's clock, on the UTC line: it reads the PC's clock when the loop starts and from
  // then on moves only as time passes, whatever is done to the PC's clock meanwhile. Timers,
  // delays, time-outs and the schedule clock (this plus the network's offset) run on it.
  virtual Instant now() const = 0;
  // The PC's own calendar clock (UTC), which the user or a time sync may set at any moment: only
  // for a reading a person compares with a wall clock (the player screen's clock) and for the
  // schedule clock when the network has never answered. The engine's decisions never read the
  // system clock otherwise; a file's timestamp (a kept corrupt store, the cache's played mark)
  // may.
  virtual Instant wallNow() const = 0;

  // A failure that escaped a timer, a stream handler or a detached task: logged, the loop goes on.
  virtual void reportUnhandled(std::exception_ptr failure) = 0;

 protected:
  Scheduler() = default;
  void makeCurrent();
  void restorePrevious();

 private:
  Scheduler* previous_ = nullptr;
  bool isCurrent_ = false;
};

// A timer on the current loop. Timers due at the same instant fire in the order they were
// started; a zero delay fires on the next loop turn. The handle may be copied; destroying it
// does not cancel the timer.
class Timer {
 public:
  Timer() = default;

  static Timer start(Duration delay, std::function<void()> callback);
  static Timer periodic(Duration period, std::function<void()> callback);

  void cancel();
  bool isActive() const;

 private:
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Microtask queue and timer queue shared by the test loop and the Qt loop; they differ only in
// how time passes and who drives the turns.
class EventLoopCore : public Scheduler {
 public:
  ~EventLoopCore() override;

  void postMicrotask(std::function<void()> task) override;
  void addTimer(std::shared_ptr<detail::TimerEntry> entry) override;
  void reportUnhandled(std::exception_ptr failure) override;

  // Texts of the unhandled failures reported so far.
  const std::vector<std::string>& unhandledFailures() const { return unhandled_; }
  std::vector<std::string> takeUnhandledFailures() { return std::exchange(unhandled_, {}); }

  bool hasPendingMicrotasks() const { return !microtasks_.empty(); }
  std::optional<Instant> nextTimerDue();

 protected:
  void runMicrotasks();
  // Fires the earliest active timer due at or before `limit`, then runs the microtasks.
  bool fireNextTimerDueBy(Instant limit);
  // Drops every pending microtask and timer; coroutines waiting on them are destroyed.
  void shutdown();

  virtual void onMicrotaskPosted() {}
  virtual void onTimersChanged() {}

 private:
  using TimerKey = std::pair<Instant, std::uint64_t>;
  void insertTimer(std::shared_ptr<detail::TimerEntry> entry);

  std::deque<std::function<void()>> microtasks_;
  std::multimap<TimerKey, std::shared_ptr<detail::TimerEntry>> timers_;
  std::uint64_t nextSequence_ = 0;
  bool shuttingDown_ = false;
  std::vector<std::string> unhandled_;
};

// Text of a failure for logs.
std::string describeFailure(std::exception_ptr failure);

}  // namespace tevano
