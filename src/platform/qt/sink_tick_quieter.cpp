#include "platform/qt/sink_tick_quieter.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimerEvent>

namespace tevano {
namespace {

constexpr qint64 kOnceADay = 24LL * 60 * 60 * 1000;
// Long enough for the first tick to come however busy the loop is, short enough that the
// application-wide filter costs nothing worth naming.
constexpr int kLookOut = 1000;

}  // namespace

SinkTickQuieter::SinkTickQuieter(const char* sinkClass, int tickMs)
    : sinkClass_(sinkClass), tickMs_(tickMs) {}

SinkTickQuieter::~SinkTickQuieter() { disarm(); }

void SinkTickQuieter::arm() {
  if (!QCoreApplication::instance()) return;
  if (!armed_) {
    QCoreApplication::instance()->installEventFilter(this);
    armed_ = true;
  }
  if (armTimer_) killTimer(armTimer_);
  armTimer_ = startTimer(kLookOut);
}

void SinkTickQuieter::disarm() {
  if (armed_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->removeEventFilter(this);
  }
  armed_ = false;
  if (armTimer_) killTimer(armTimer_);
  armTimer_ = 0;
}

bool SinkTickQuieter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Timer) return false;
  const int id = static_cast<QTimerEvent*>(event)->timerId();
  if (watched == this) {
    if (id == armTimer_) disarm();
    return false;
  }
  if (!watched->inherits(sinkClass_)) return false;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(watched->thread());
  if (!dispatcher) return false;
  for (const auto& timer : dispatcher->registeredTimers(watched)) {
    if (timer.timerId != id || timer.interval != tickMs_) continue;
    // Registered again under the same id: the sink's own stop unregisters it as before.
    dispatcher->unregisterTimer(id);
    dispatcher->registerTimer(id, kOnceADay, Qt::VeryCoarseTimer, watched);
    ++quieted_;
    disarm();
    break;
  }
  return false;  // this tick itself goes on to the sink
}

}  // namespace tevano
