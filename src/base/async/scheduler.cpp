/*
 * Implements the per-thread event loop. A thread_local pointer records which Scheduler is current.
 * Timer handles share a TimerEntry with the loop's timer map, ordered by due time and start
 * sequence. EventLoopCore queues microtasks and fires timers for subclasses that drive the turns.
 * Firing a timer runs its callback, re-arms a periodic entry or clears a one-shot one, and then
 * drains the microtasks. Cancelling only marks an entry inactive; inactive entries are dropped
 * when they reach the head of the map.
 */
#include "base/async/scheduler.h"

#include <stdexcept>

#include "base/log.h"

namespace tevano {
namespace {

// Thread-local, so each thread sees its own current loop, or none.
thread_local Scheduler* currentScheduler = nullptr;

// `from + span` for a span that is not negative, held at the end of time instead of overflowing:
// a timer a lifetime away stays after every other timer.
Instant saturatingAdd(Instant from, Duration span) {
  if (span <= Duration::zero()) return from;
  // The overflow is tested before adding: a delay of Duration::max() gives Instant::max() instead
  // of wrapping to an early time.
  if (from.time_since_epoch() > Duration::max() - span) return Instant::max();
  return from + span;
}

}  // namespace

Scheduler::~Scheduler() {
  restorePrevious();
}

Scheduler& Scheduler::current() {
  if (currentScheduler == nullptr) throw std::logic_error("no event loop on this thread");
  return *currentScheduler;
}

Scheduler* Scheduler::currentOrNull() {
  return currentScheduler;
}

void Scheduler::makeCurrent() {
  // Repeated calls change nothing; a second call would otherwise record this loop as its own
  // previous one.
  if (isCurrent_) return;
  previous_ = currentScheduler;
  currentScheduler = this;
  isCurrent_ = true;
}

void Scheduler::restorePrevious() {
  if (!isCurrent_) return;
  // If another loop was made current after this one, the pointer is left with it.
  if (currentScheduler == this) currentScheduler = previous_;
  isCurrent_ = false;
}

std::string describeFailure(std::exception_ptr failure) {
  // A null pointer reads as "no failure" rather than being rethrown.
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Timer Timer::start(Duration delay, std::function<void()> callback) {
  auto& scheduler = Scheduler::current();
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->callback = std::move(callback);
  entry->due = saturatingAdd(scheduler.now(), delay);
  scheduler.addTimer(entry);
  return Timer(std::move(entry));
}

Timer Timer::periodic(Duration period, std::function<void()> callback) {
  if (period <= Duration::zero())
    throw std::invalid_argument("a periodic timer needs a positive period");
  auto& scheduler = Scheduler::current();
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->callback = std::move(callback);
  entry->period = period;
  entry->due = saturatingAdd(scheduler.now(), period);
  scheduler.addTimer(entry);
  return Timer(std::move(entry));
}

void Timer::cancel() {
  if (!entry_ || !entry_->active) return;
  entry_->active = false;
  // The callback may be cancelling its own timer; it is released once it returns.
  if (!entry_->firing) entry_->callback = nullptr;
}

bool Timer::isActive() const {
  return entry_ && entry_->active;
}

EventLoopCore::~EventLoopCore() {
  shutdown();
}

void EventLoopCore::postMicrotask(std::function<void()> task) {
  if (shuttingDown_) return;  // the task (and whatever it owns) is dropped here
  microtasks_.push_back(std::move(task));
  onMicrotaskPosted();
}

void EventLoopCore::addTimer(std::shared_ptr<detail::TimerEntry> entry) {
  // A timer started during shutdown is deactivated and its callback is dropped at once.
  if (shuttingDown_) {
    entry->active = false;
    entry->callback = nullptr;
    return;
  }
  insertTimer(std::move(entry));
  onTimersChanged();
}

void EventLoopCore::insertTimer(std::shared_ptr<detail::TimerEntry> entry) {
  // The sequence number breaks ties, so timers due at the same instant fire in the order they were
  // started.
  TimerKey key{entry->due, nextSequence_++};
  timers_.emplace(key, std::move(entry));
}

void EventLoopCore::reportUnhandled(std::exception_ptr failure) {
  auto text = describeFailure(failure);
  debugLog("Unhandled failure: " + text);
  unhandled_.push_back(std::move(text));
}

std::optional<Instant> EventLoopCore::nextTimerDue() {
  while (!timers_.empty() && !timers_.begin()->second->active) timers_.erase(timers_.begin());
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void EventLoopCore::runMicrotasks() {
  while (!microtasks_.empty()) {
    // Taken off the queue before running, so tasks it posts are appended and drained in this same
    // call.
    auto task = std::move(microtasks_.front());
    microtasks_.pop_front();
    try {
      task();
    } catch (...) {
      reportUnhandled(std::current_exception());
    }
  }
}

bool EventLoopCore::fireNextTimerDueBy(Instant limit) {
  auto due = nextTimerDue();
  if (!due || *due > limit) return false;
  auto entry = timers_.begin()->second;
  // Removed before the callback runs, so the callback can cancel this timer or start others
  // without meeting its own entry in the map.
  timers_.erase(timers_.begin());

  // While this flag is set, a cancel from inside the callback keeps the callback alive until it
  // returns.
  entry->firing = true;
  try {
    entry->callback();
  } catch (...) {
    reportUnhandled(std::current_exception());
  }
  entry->firing = false;

  if (entry->active && entry->period > Duration::zero()) {
    // Advanced from the old due time, not from now, so ticks do not drift. With a 1 s period due
    // at 10 s fired at 13.5 s, the next due of 11 s is raised to 13.5 s and fires once.
    entry->due = saturatingAdd(entry->due, entry->period);
    if (entry->due < now()) entry->due = now();  // a late loop does not fire a burst of ticks
    insertTimer(entry);
  } else {
    entry->active = false;
    entry->callback = nullptr;
  }
  runMicrotasks();
  return true;
}

void EventLoopCore::shutdown() {
  shuttingDown_ = true;
  // Dropping a queued task can destroy a suspended coroutine, which may drop further work.
  while (!microtasks_.empty() || !timers_.empty()) {
    // Taken out before being destroyed, so work dropped while they are destroyed is met by the
    // next pass.
    auto tasks = std::move(microtasks_);
    microtasks_.clear();
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto& [key, entry] : timers) {
      entry->active = false;
      // Moved out, so the callback's captures are destroyed here, inside the loop's pass.
      auto callback = std::move(entry->callback);
      entry->callback = nullptr;
    }
  }
}

}  // namespace tevano
