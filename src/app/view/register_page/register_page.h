#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "app/vm/venue_vm.h"

namespace tevano {

// The registration screen's state: follows VenueVm and tells the screen what to show; the
// screen lays it out. The typed code lives in the screen's field only.
class RegisterPageState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(qreal windowWidth READ windowWidth WRITE setWindowWidth NOTIFY layoutChanged)
  Q_PROPERTY(bool wide READ wide NOTIFY layoutChanged)
  Q_PROPERTY(qreal cardMaxWidth READ cardMaxWidth NOTIFY layoutChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(bool showSpinner READ showSpinner NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)

 public:
  static constexpr qreal kWideFrom = 900;
  static constexpr qreal kWideCardWidth = 980;
  static constexpr qreal kNarrowCardWidth = 460;

  explicit RegisterPageState(std::shared_ptr<VenueVm> venueVm, QObject* parent = nullptr);
  ~RegisterPageState() override;

  qreal windowWidth() const { return windowWidth_; }
  void setWindowWidth(qreal width);
  bool wide() const { return windowWidth_ >= kWideFrom; }
  qreal cardMaxWidth() const { return wide() ? kWideCardWidth : kNarrowCardWidth; }
  bool isLoading() const { return venueVm_->isLoading(); }
  bool fieldEnabled() const { return !isLoading(); }
  bool buttonEnabled() const { return !isLoading(); }
  bool showSpinner() const { return isLoading(); }
  bool hasError() const { return venueVm_->errorMessage().has_value(); }
  QString errorMessage() const;
  QString versionLabel() const;

  // The code exactly as typed; nothing starts while a registration runs. Returns at once.
  Q_INVOKABLE void submit(const QString& code);

 signals:
  void changed();
  void layoutChanged();

 private:
  std::shared_ptr<VenueVm> venueVm_;
  ChangeNotifier::ListenerId listener_ = 0;
  qreal windowWidth_ = 0;
};

}  // namespace tevano
