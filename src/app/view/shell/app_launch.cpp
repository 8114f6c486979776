/*
 * Runs the app's start-up coroutine, then puts either the shell or the start-up failure screen
 * into the given view.
 */
#include "app/view/shell/app_launch.h"

#include <QQmlContext>
#include <QVariantMap>
#include <exception>
#include <string>
#include <utility>

#include "base/async/scheduler.h"
#include "base/log.h"

namespace tevano {

void showStartUpFailure(QQuickView* view) {
  // The failure screen gets the same style set-up as the normal shell; prepareStyle runs it once
  // per process.
  AppView::prepareStyle();
  view->rootContext()->setContextProperty(
      QStringLiteral("startUpFailure"),
      QVariantMap{{QStringLiteral("title"), QString::fromUtf8(StartUpFailureTexts::kTitle)},
                  {QStringLiteral("text"), QString::fromUtf8(StartUpFailureTexts::kText)}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->setSource(QUrl(QStringLiteral("qrc:/tevano/qml/StartUpFailure.qml")));
}

Task<LaunchedApp> launchApp(AppFacilities facilities, QPointer<QQuickView> view) {
  LaunchedApp launched;
  // An exception from making or awaiting start-up is only logged; launched.app stays empty and
  // leads to the failure branch below.
  try {
    auto started = startUp(std::move(facilities));
    launched.app = co_await started;
  } catch (...) {
    debugLog("startUp: start-up failed: " + describeFailure(std::current_exception()));
  }
  // The view is held through a QPointer, so a window destroyed during start-up reads as null here.
  // Nothing is shown then, but the app, if made, is still returned.
  if (!view) co_return launched;
  if (!launched.app) {
    showStartUpFailure(view.data());
    co_return launched;
  }
  launched.view = std::make_shared<AppView>(launched.app, view.data());
  co_return launched;
}

}  // namespace tevano
