#include "platform/qt/qt_event_loop.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <limits>
#include <utility>

namespace tevano {

QtEventLoop::QtEventLoop(PcClock pcClock)
    : pcClock_(std::move(pcClock)),
      startedAt_(pcClock_()),
      steadyStart_(std::chrono::steady_clock::now()),
      context_(std::make_unique<QObject>()) {
  timer_ = new QTimer(context_.get());
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_, &QTimer::timeout, context_.get(), [this] { turn(); });
  makeCurrent();
}

QtEventLoop::~QtEventLoop() {
  // Dropped work may post more (a destroyed coroutine releasing its state); keep it out of Qt.
  inTurn_ = true;
  shutdown();
  context_.reset();
  restorePrevious();
}

Instant QtEventLoop::systemClock() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Instant QtEventLoop::now() const {
  // Elapsed time from the steady clock, which nobody sets: a correction of the PC's clock (by
  // the user or a time sync) would otherwise move every pending timer by the same span.
  return startedAt_ +
         std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - steadyStart_);
}

void QtEventLoop::onMicrotaskPosted() {
  if (!inTurn_) scheduleTurn();
}

void QtEventLoop::onTimersChanged() {
  if (!inTurn_) armTimer();
}

void QtEventLoop::scheduleTurn() {
  if (turnQueued_) return;
  turnQueued_ = true;
  QMetaObject::invokeMethod(
      context_.get(), [this] { turn(); }, Qt::QueuedConnection);
}

void QtEventLoop::turn() {
  turnQueued_ = false;
  inTurn_ = true;
  runMicrotasks();
  // Only timers already due when the turn starts fire in it, and only so many: a chain of
  // zero-delay timers cannot keep Qt's own events (network, sockets) waiting.
  const Instant limit = now();
  constexpr int kMaxTimersPerTurn = 1000;
  int fired = 0;
  while (fired < kMaxTimersPerTurn && fireNextTimerDueBy(limit)) ++fired;
  runMicrotasks();
  inTurn_ = false;
  if (fired == kMaxTimersPerTurn) {
    scheduleTurn();
  } else {
    armTimer();
  }
}

void QtEventLoop::armTimer() {
  auto due = nextTimerDue();
  if (!due) {
    timer_->stop();
    return;
  }
  using namespace std::chrono;
  const Instant at = now();
  if (*due <= at) {
    timer_->stop();
    scheduleTurn();
    return;
  }
  // Round up: a timer never fires before its due instant (an early wake-up just re-arms). A wait
  // longer than a QTimer takes is cut short the same way.
  constexpr auto kLongestWait = milliseconds(std::numeric_limits<int>::max());
  const bool overflows = at.time_since_epoch() < Duration::zero() &&
                         due->time_since_epoch() > Duration::max() + at.time_since_epoch();
  const bool farOff = overflows || *due - at >= duration_cast<Duration>(kLongestWait);
  const auto ms = farOff ? kLongestWait.count() : ceil<milliseconds>(*due - at).count();
  timer_->start(static_cast<int>(ms));
}

}  // namespace tevano
