/*
 * Connects the root app to QML. AppShell listens to the router and, on each change of page,
 * creates or retires the page state objects that QML binds to. QmlNavigatorContext opens update
 * dialogs as QML components held by C++ and forwards snack-bar requests through the shell's
 * signal. AppView sets the style, the shell context property and the QML source. It then attaches
 * the navigator and reports the first swapped frame to the app. Its destructor unmounts and
 * detaches the navigator before clearing the QML.
 */
#include "app/view/shell/app_shell.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QVariantMap>

#include "app/view/app_update/app_update_dialog.h"
#include "base/log.h"

namespace tevano {
namespace {

// Maps the router's matched route to the page name QML switches on; any other route becomes
// notFound.
QString pageOf(const AppRouter& router) {
  const auto route = router.matchedRoute();
  if (route == kRegisterRoute) return QStringLiteral("register");
  if (route == kMaintenanceRoute) return QStringLiteral("maintenance");
  if (route == kPlayerRoute) return QStringLiteral("player");
  return QStringLiteral("notFound");
}

}  // namespace

AppShell::AppShell(std::shared_ptr<OrvanelClientApp> app, QObject* parent)
    : QObject(parent), app_(std::move(app)) {
  listener_ = app_->router()->addListener([this] { follow(); });
  // This first call runs while page_ is still empty, so it always sets the page and its state
  // before QML first reads them.
  follow();
}

AppShell::~AppShell() {
  app_->router()->removeListener(listener_);
  // data() is null once a page state has already been deleted, and deleting null does nothing.
  delete registerPage_.data();
  delete playerPage_.data();
}

QString AppShell::location() const {
  return QString::fromStdString(app_->router()->location());
}

void AppShell::firstFrameDrawn() {
  app_->onFirstFrame();
}

void AppShell::follow() {
  const auto page = pageOf(*app_->router());
  // Repeated notifications for the same page do nothing, so the current page state and its
  // listeners are kept.
  if (page == page_) return;
  page_ = page;
  // A visit to the registration screen starts afresh.
  auto* leaving = registerPage_.data();
  registerPage_ =
      page == QStringLiteral("register") ? new RegisterPageState(app_->venueVm(), this) : nullptr;
  // The player screen's state goes with its route: disposed at once, so that none of its
  // listeners runs against the view-models the route has just disposed.
  PlayerPageState* leavingPlayer = nullptr;
  if (playerPage_ && page != QStringLiteral("player")) {
    leavingPlayer = playerPage_.data();
    leavingPlayer->dispose();
  }
  const bool playerStarts = page == QStringLiteral("player");
  // playerPageChanged is emitted only when a fresh state is made, and before pageChanged, so QML
  // already sees the new state when it switches to the player page.
  if (playerStarts) playerPage_ = makePlayerPage();
  if (playerStarts) Q_EMIT playerPageChanged();
  Q_EMIT pageChanged();
  // Deletion waits for the event loop, after QML has reacted to pageChanged; the QPointer members
  // become null then.
  if (leaving) leaving->deleteLater();
  if (leavingPlayer) leavingPlayer->deleteLater();
}

PlayerPageState* AppShell::makePlayerPage() {
  // Only a weak reference to the router is captured, so the scope lambdas do not keep it alive.
  // Once it is gone, they return null.
  std::weak_ptr<AppRouter> weakRouter = app_->router();
  auto scopeOf = [weakRouter]() -> PlayerRouteScope* {
    auto router = weakRouter.lock();
    return router ? router->playerScope() : nullptr;
  };
  PlayerPageState::Scope scope{
      .venueVm = app_->venueVm(),
      .musicVm = [scopeOf]() -> std::shared_ptr<MusicVm> {
        auto* routeScope = scopeOf();
        return routeScope ? routeScope->musicVm() : nullptr;
      },
      .playerVm = [scopeOf]() -> std::shared_ptr<PlayerVm> {
        auto* routeScope = scopeOf();
        // The route scope's player view-model is downcast to PlayerVm; an object of another type
        // also gives null.
        return routeScope ? std::dynamic_pointer_cast<PlayerVm>(routeScope->playerVm()) : nullptr;
      }};
  return new PlayerPageState(std::move(scope), this);
}

QmlNavigatorContext::QmlNavigatorContext(QQmlEngine* engine, QQuickItem* root, AppShell* shell)
    : engine_(engine), root_(root), shell_(shell) {}

QObject* QmlNavigatorContext::openDialog(const char* file, QObject* state) {
  // file is resolved under the qrc QML folder. The dialog gets its state and the window's content
  // item as initial properties, which are set while the component is created.
  QQmlComponent component(engine_, QUrl(QString("qrc:/tevano/qml/") + file));
  auto* dialog = component.createWithInitialProperties(
      {{"dialogState", QVariant::fromValue(state)},
       {"parent", QVariant::fromValue(root_->window()->contentItem())}});
  if (!dialog) {
    debugLog("QmlNavigatorContext.openDialog: " + std::string(file) +
             " could not be made: " + component.errorString().toStdString());
    return nullptr;
  }
  // C++ ownership keeps QML's garbage collector off the dialog. The root item becomes its QObject
  // parent and the state its child, so both go when the dialog's closed signal triggers
  // deleteLater.
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(root_);
  state->setParent(dialog);
  QObject::connect(dialog, SIGNAL(closed()), dialog, SLOT(deleteLater()));
  // The connection and this call work by name, so the dialog QML must declare a closed signal and
  // an open method.
  QMetaObject::invokeMethod(dialog, "open");
  return dialog;
}

Task<void> QmlNavigatorContext::showOptionalUpdateDialog(
    AppReleaseInfo release, std::function<Task<void>()> onDismissForever) {
  auto* state = new OptionalUpdateDialogState(std::move(release), std::move(onDismissForever),
                                              shared_from_this(), shell_->app()->urlLauncher());
  // The close task is taken before opening. If opening fails, dialogClosed is called by hand and
  // the state is deleted, since it was never reparented.
  auto closed = state->model()->whenClosed();
  if (!openDialog("OptionalUpdateDialog.qml", state)) {
    state->dialogClosed();
    delete state;
  }
  return closed;
}

Task<void> QmlNavigatorContext::showMandatoryUpdateDialog(AppReleaseInfo release) {
  auto* state = new MandatoryUpdateDialogState(std::move(release), shared_from_this(),
                                               shell_->app()->urlLauncher());
  // A failed open leaves the state without a parent, so it is deleted here.
  if (!openDialog("MandatoryUpdateDialog.qml", state)) delete state;
  // It never closes by itself.
  return Completer<void>().task();
}

void QmlNavigatorContext::showSnackBar(std::string text, Duration duration) {
  if (!shell_) return;
  // The duration is truncated to whole milliseconds and narrowed to int for the QML signal; for
  // example, 1.5 s becomes 1500.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  Q_EMIT shell_->snackBarRequested(QString::fromStdString(text),
                                   static_cast<int>(milliseconds.count()));
}

void AppView::prepareStyle() {
  // A function-local flag makes the style choice and the QML type registration run only on the
  // first call. QQuickStyle must be set before any QML that uses the controls is loaded.
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  QQuickStyle::setStyle(QStringLiteral("Material"));
  PlayerPageState::registerQmlTypes();
}

AppView::AppView(std::shared_ptr<OrvanelClientApp> app, QQuickView* view)
    : shell_(std::make_unique<AppShell>(std::move(app))), view_(view) {
  prepareStyle();
  // The shell is set as a context property before setSource, so AppShell.qml can read shell while
  // it loads.
  view->rootContext()->setContextProperty(QStringLiteral("shell"), shell_.get());
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->setSource(QUrl(QStringLiteral("qrc:/tevano/qml/AppShell.qml")));
  auto* root = view->rootObject();
  // A missing root object or a status other than Ready leaves loaded_ false, and no navigator is
  // attached.
  loaded_ = root != nullptr && view->status() == QQuickView::Ready;
  if (!loaded_) return;
  context_ = std::make_shared<QmlNavigatorContext>(view->engine(), root, shell_.get());
  rootNavigatorKey().attach(context_);
  auto* shell = shell_.get();
  // The single-shot connection reports only the first frame the window shows to the app.
  QObject::connect(
      view, &QQuickWindow::frameSwapped, shell, [shell] { shell->firstFrameDrawn(); },
      Qt::SingleShotConnection);
}

AppView::~AppView() {
  // The navigator is marked unmounted before it is detached, so anything still holding it sees
  // mounted() as false.
  if (context_) {
    context_->unmount();
    rootNavigatorKey().detach();
  }
  // The screens go before the shell they bind to.
  if (view_) view_->setSource(QUrl());
}

}  // namespace tevano
