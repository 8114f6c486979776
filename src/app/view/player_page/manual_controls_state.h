#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "app/view/player_page/player_page_state.h"
#include "app/vm/player_vm.h"

namespace tevano {

// The manual transport controls' state, made by the QML when the manual controls appear and
// gone when they go; it holds the slider's drag value.
class ManualControlsState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(bool hasTrack READ hasTrack NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(double sliderMax READ sliderMax NOTIFY changed)
  Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
  Q_PROPERTY(QString positionText READ positionText NOTIFY changed)
  Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
  Q_PROPERTY(bool dragging READ dragging NOTIFY changed)

 public:
  explicit ManualControlsState(QObject* parent = nullptr) : QObject(parent) {}

  QObject* page() const { return page_; }
  void setPage(QObject* page);

  bool hasTrack() const;
  QString title() const;
  bool isPlaying() const;
  QString errorText() const;
  bool hasError() const;
  double sliderMax() const;
  double sliderValue() const;
  QString positionText() const;
  QString durationText() const;
  bool dragging() const { return _dragValue.has_value(); }
  std::optional<double> dragValue() const { return _dragValue; }

  // The slider moved under the user's finger.
  Q_INVOKABLE void drag(double value);
  // The user let go: the drag ends, then the engine seeks to the released value.
  Q_INVOKABLE void release(double value);
  Q_INVOKABLE void previous();
  Q_INVOKABLE void playPause();
  Q_INVOKABLE void next();

 signals:
  void pageChanged();
  void changed();

 private:
  std::shared_ptr<PlayerVm> player() const;

  QPointer<PlayerPageState> page_;
  std::optional<double> _dragValue;
};

}  // namespace tevano
