/*
 * Drives the app-update dialogs. _launchDownload checks a link, opens it through the UrlLauncher,
 * and reports a failure with a snack bar. OptionalUpdateDialogModel holds the dismiss-forever
 * callback, a pop callback and a completer. Its _close stores the dismissal first, then pops the
 * dialog and calls closed(), which completes whenClosed only once. OptionalUpdateDialogState
 * exposes the model to QML and turns pop into closeRequested. MandatoryUpdateDialogState only
 * launches again on each press.
 */
#include "app/view/app_update/app_update_dialog.h"

#include <QPointer>
#include <QUrl>

#include "base/log.h"

namespace tevano {

Task<void> _launchDownload(std::shared_ptr<NavigatorContext> context,
                           std::shared_ptr<UrlLauncher> launcher, std::string link) {
  if (link.empty()) co_return;
  // Tolerant parsing accepts loosely written links; a link that still fails to parse opens
  // nothing.
  const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
  if (!url.isValid()) co_return;
  // Only web links go to the browser; anything else could start a local program.
  const auto scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") {
    debugLog("_launchDownload: not a web link, not opened (scheme '" + scheme.toStdString() + "')");
    co_return;
  }
  // A failure is only recorded inside the handlers. The snack bar is shown after the try block.
  bool failed = false;
  try {
    auto opened = launcher->open(link);
    co_await opened;
  } catch (const std::exception& failure) {
    debugLog(std::string("_launchDownload: the URL launcher failed: ") + failure.what());
    failed = true;
  } catch (...) {
    debugLog("_launchDownload: the URL launcher failed");
    failed = true;
  }
  // The context is checked again because it may have been unmounted while the launch was awaited.
  if (failed && context && context->mounted()) {
    context->showSnackBar(kDownloadFailedText, kDownloadFailedShownFor);
  }
}

Task<void> showOptionalUpdateDialog(std::shared_ptr<NavigatorContext> context,
                                    AppReleaseInfo release,
                                    std::function<Task<void>()> onDismissForever) {
  // Both show functions hand the release and callback to the navigator context, which opens the
  // dialog.
  return context->showOptionalUpdateDialog(std::move(release), std::move(onDismissForever));
}

Task<void> showMandatoryUpdateDialog(std::shared_ptr<NavigatorContext> context,
                                     AppReleaseInfo release) {
  return context->showMandatoryUpdateDialog(std::move(release));
}

OptionalUpdateDialogModel::OptionalUpdateDialogModel(AppReleaseInfo release,
                                                     std::function<Task<void>()> onDismissForever,
                                                     std::shared_ptr<NavigatorContext> context,
                                                     std::shared_ptr<UrlLauncher> launcher,
                                                     std::function<void()> pop)
    : release_(std::move(release)),
      onDismissForever_(std::move(onDismissForever)),
      context_(std::move(context)),
      launcher_(std::move(launcher)),
      pop_(std::move(pop)),
      closedTask_(closedCompleter_.task()) {}

Task<void> OptionalUpdateDialogModel::_close() {
  // The model is kept alive across the awaits, because callers detach this task and may drop their
  // own reference.
  auto self = shared_from_this();
  if (dontShowAgain && onDismissForever_) {
    // A failing store stops here: the dialog stays open with its box ticked.
    auto stored = onDismissForever_();
    co_await stored;
  }
  // If the dialog went some other way while the store was awaited (for example the barrier or
  // Escape), it is not popped a second time.
  if (!shown_) co_return;
  // pop_ asks the view to close, and closed() then marks the model as closed. A later closed()
  // from the view returns early, so the completer completes once.
  if (pop_) pop_();
  closed();
}

Task<void> OptionalUpdateDialogModel::update() {
  auto self = shared_from_this();
  // The launch reports its own failures and does not throw, so the dialog closes after the launch
  // whether or not the link opened.
  auto launched = _launchDownload(context_, launcher_, release_.downloadUrl);
  co_await launched;
  auto closing = _close();
  co_await closing;
}

void OptionalUpdateDialogModel::closed() {
  if (!shown_) return;
  shown_ = false;
  closedCompleter_.complete();
}

OptionalUpdateDialogState::OptionalUpdateDialogState(AppReleaseInfo release,
                                                     std::function<Task<void>()> onDismissForever,
                                                     std::shared_ptr<NavigatorContext> context,
                                                     std::shared_ptr<UrlLauncher> launcher,
                                                     QObject* parent)
    : QObject(parent) {
  // The model can outlive this QObject. The guarded pointer makes pop emit closeRequested only
  // while the state still exists.
  QPointer<OptionalUpdateDialogState> state(this);
  model_ =
      std::make_shared<OptionalUpdateDialogModel>(std::move(release), std::move(onDismissForever),
                                                  std::move(context), std::move(launcher), [state] {
                                                    if (state) Q_EMIT state->closeRequested();
                                                  });
}

QString OptionalUpdateDialogState::bodyFor(const std::string& version) {
  return QStringLiteral("Daha iyi bir deneyim için ") + QString::fromStdString(version) +
         QStringLiteral(" sürümüne güncelleyebilirsiniz.");
}

void OptionalUpdateDialogState::setDontShowAgain(bool value) {
  // changed is emitted only on a real change of the box.
  if (model_->dontShowAgain == value) return;
  model_->dontShowAgain = value;
  Q_EMIT changed();
}

void OptionalUpdateDialogState::notNow() {
  // QML cannot await the task, so it runs detached and the model's self reference keeps it alive.
  model_->_close().detach();
}

void OptionalUpdateDialogState::update() {
  model_->update().detach();
}

void OptionalUpdateDialogState::dialogClosed() {
  // Safe to call after a button close, because closed() ignores a second call.
  model_->closed();
}

MandatoryUpdateDialogState::MandatoryUpdateDialogState(AppReleaseInfo release,
                                                       std::shared_ptr<NavigatorContext> context,
                                                       std::shared_ptr<UrlLauncher> launcher,
                                                       QObject* parent)
    : QObject(parent),
      release_(std::move(release)),
      context_(std::move(context)),
      launcher_(std::move(launcher)) {}

QString MandatoryUpdateDialogState::bodyFor(const std::string& version) {
  return QStringLiteral("Uygulamayı kullanmaya devam edebilmek için ") +
         QString::fromStdString(version) + QStringLiteral(" sürümüne güncellemeniz gerekiyor.");
}

void MandatoryUpdateDialogState::update() {
  // Each press starts its own detached launch; this dialog has no close path.
  _launchDownload(context_, launcher_, release_.downloadUrl).detach();
}

}  // namespace tevano
