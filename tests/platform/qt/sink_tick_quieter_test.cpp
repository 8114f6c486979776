#include "platform/qt/sink_tick_quieter.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QTimerEvent>
#include <chrono>

#include "qt_test_support.h"

namespace tevano::sink_tick_test {

using namespace std::chrono_literals;
using testing::runQtFor;
using testing::runQtUntil;

// Stands in for the sound system's sink: a tick of its own, started and stopped as the sink does.
class TickingSink : public QObject {
  Q_OBJECT

 public:
  void startTick(int ms) { tick_.start(ms, this); }
  void stopTick() { tick_.stop(); }
  int ticks = 0;
  int tickInterval() {
    for (const auto& timer : QAbstractEventDispatcher::instance()->registeredTimers(this)) {
      if (timer.timerId == tick_.timerId()) return static_cast<int>(timer.interval);
    }
    return -1;  // not registered
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() == tick_.timerId()) ++ticks;
  }

 private:
  QBasicTimer tick_;
};

class OtherObject : public TickingSink {
  Q_OBJECT
};

TEST(SinkTickQuieterTest, StretchesTheSinksTickAtItsFirstFiringAndTheSinkStillStopsIt) {
  TickingSink sink;
  SinkTickQuieter quieter(TickingSink::staticMetaObject.className(), 20);
  sink.startTick(20);
  quieter.arm();
  ASSERT_TRUE(runQtUntil([&] { return quieter.quieted() == 1; }, 2s));
  EXPECT_EQ(sink.ticks, 1);  // the first tick still reaches the sink
  EXPECT_EQ(sink.tickInterval(), 24 * 60 * 60 * 1000);
  runQtFor(100ms);
  EXPECT_EQ(sink.ticks, 1);
  sink.stopTick();  // its own id: unregistered as always
  EXPECT_EQ(sink.tickInterval(), -1);

  // A resume starts the tick again: armed again, it is found again.
  sink.startTick(20);
  quieter.arm();
  ASSERT_TRUE(runQtUntil([&] { return quieter.quieted() == 2; }, 2s));
  EXPECT_EQ(sink.tickInterval(), 24 * 60 * 60 * 1000);
  sink.stopTick();
}

TEST(SinkTickQuieterTest, LeavesOtherClassesAndOtherTimersAlone) {
  struct Case {
    const char* name;
    const char* lookedFor;
    int interval;
  };
  const Case cases[] = {
      {"a class that is not the sink's", OtherObject::staticMetaObject.className(), 20},
      {"the sink's class with another interval", TickingSink::staticMetaObject.className(), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickingSink sink;
    SinkTickQuieter quieter(c.lookedFor, 20);
    sink.startTick(c.interval);
    quieter.arm();
    ASSERT_TRUE(runQtUntil([&] { return sink.ticks >= 3; }, 2s));
    EXPECT_EQ(quieter.quieted(), 0);
    EXPECT_EQ(sink.tickInterval(), c.interval);
    sink.stopTick();
  }
}

}  // namespace tevano::sink_tick_test

#include "sink_tick_quieter_test.moc"
