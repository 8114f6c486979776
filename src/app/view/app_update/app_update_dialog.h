#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "app/router/app_routes.h"
#include "app/services/app_release_service.h"
#include "base/async/task.h"
#include "platform/url_launcher.h"

namespace tevano {

inline const std::string kDownloadFailedText = "İndirme linki açılamadı.";
inline constexpr Duration kDownloadFailedShownFor = std::chrono::seconds(4);

// Opens the link in the browser. An empty, unparsable or non-web link opens nothing; a failing
// launcher shows the snack bar beneath the dialog while the context is mounted. Never fails.
Task<void> _launchDownload(std::shared_ptr<NavigatorContext> context,
                           std::shared_ptr<UrlLauncher> launcher, std::string link);

// Opens the dialogs on a context (the root navigator); see NavigatorContext.
Task<void> showOptionalUpdateDialog(std::shared_ptr<NavigatorContext> context,
                                    AppReleaseInfo release,
                                    std::function<Task<void>()> onDismissForever);
Task<void> showMandatoryUpdateDialog(std::shared_ptr<NavigatorContext> context,
                                     AppReleaseInfo release);

// The optional dialog's rules, apart from its drawing: the box, the two buttons, and the close
// that stores the dismissal only through the buttons.
class OptionalUpdateDialogModel final
    : public std::enable_shared_from_this<OptionalUpdateDialogModel> {
 public:
  OptionalUpdateDialogModel(AppReleaseInfo release, std::function<Task<void>()> onDismissForever,
                            std::shared_ptr<NavigatorContext> context,
                            std::shared_ptr<UrlLauncher> launcher, std::function<void()> pop);

  const AppReleaseInfo& release() const { return release_; }
  bool dontShowAgain = false;
  bool isShown() const { return shown_; }

  // "Şimdi Değil".
  Task<void> _close();
  // "Güncelle": the launch, then _close.
  Task<void> update();
  // The dialog has gone, whatever closed it (a button, the barrier, Escape).
  void closed();
  // Completes once closed.
  Task<void> whenClosed() const { return closedTask_; }

 private:
  AppReleaseInfo release_;
  std::function<Task<void>()> onDismissForever_;
  std::shared_ptr<NavigatorContext> context_;
  std::shared_ptr<UrlLauncher> launcher_;
  std::function<void()> pop_;
  bool shown_ = true;
  Completer<void> closedCompleter_;
  Task<void> closedTask_;
};

class OptionalUpdateDialogState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString bodyText READ bodyText CONSTANT)
  Q_PROPERTY(bool dontShowAgain READ dontShowAgain WRITE setDontShowAgain NOTIFY changed)

 public:
  OptionalUpdateDialogState(AppReleaseInfo release, std::function<Task<void>()> onDismissForever,
                            std::shared_ptr<NavigatorContext> context,
                            std::shared_ptr<UrlLauncher> launcher, QObject* parent = nullptr);

  static QString bodyFor(const std::string& version);
  QString bodyText() const { return bodyFor(model_->release().version); }
  bool dontShowAgain() const { return model_->dontShowAgain; }
  void setDontShowAgain(bool value);

  Q_INVOKABLE void notNow();
  Q_INVOKABLE void update();
  // The view tells that the dialog has gone (also through the barrier or Escape).
  Q_INVOKABLE void dialogClosed();

  const std::shared_ptr<OptionalUpdateDialogModel>& model() const { return model_; }

 signals:
  void changed();
  // The dialog is to close now.
  void closeRequested();

 private:
  std::shared_ptr<OptionalUpdateDialogModel> model_;
};

class MandatoryUpdateDialogState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString bodyText READ bodyText CONSTANT)

 public:
  MandatoryUpdateDialogState(AppReleaseInfo release, std::shared_ptr<NavigatorContext> context,
                             std::shared_ptr<UrlLauncher> launcher, QObject* parent = nullptr);

  static QString bodyFor(const std::string& version);
  QString bodyText() const { return bodyFor(release_.version); }

  // "Şimdi Güncelle": the dialog stays; every press launches again.
  Q_INVOKABLE void update();

 private:
  AppReleaseInfo release_;
  std::shared_ptr<NavigatorContext> context_;
  std::shared_ptr<UrlLauncher> launcher_;
};

}  // namespace tevano
