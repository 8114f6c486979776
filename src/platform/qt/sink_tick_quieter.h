#pragma once

#include <QObject>

namespace tevano {

// Qt 6.4's PulseAudio sink starts a 20 ms tick when its stream opens and again at every resume,
// in push mode too, where the tick does nothing; it wakes the loop thread fifty times a second,
// the larger part of what a playing instance costs. Armed right after the stream opens or
// resumes, this finds the tick at its first firing (an application-wide filter, removed at once)
// and stretches it to once a day. The timer stays registered under its own id, so the sink
// stops it as it always does.
class SinkTickQuieter final : public QObject {
 public:
  // The sink's class and the length of its tick: only that timer of such an object is touched.
  SinkTickQuieter(const char* sinkClass, int tickMs);
  ~SinkTickQuieter() override;

  // Looks out for the next tick, for a short while: a sound system without that tick (another
  // backend, another Qt) leaves no filter behind.
  void arm();
  int quieted() const { return quieted_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void disarm();

  const char* sinkClass_;
  int tickMs_;
  bool armed_ = false;
  int armTimer_ = 0;
  int quieted_ = 0;
};

}  // namespace tevano
