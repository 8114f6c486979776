#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "app/orvanel_client_app.h"
#include "app/router/app_routes.h"
#include "app/view/player_page/player_page_state.h"
#include "app/view/register_page/register_page.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace tevano {

// The root app's face towards the screens: which page the router shows, the state of the
// page that has one, and the snack bar. Follows the router.
class AppShell final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString page READ page NOTIFY pageChanged)
  Q_PROPERTY(QString location READ location NOTIFY pageChanged)
  Q_PROPERTY(QObject* registerPage READ registerPage NOTIFY pageChanged)
  // Changes only when a visit to "/player" starts: the screen that is leaving keeps its
  // (disposed) state until it is gone.
  Q_PROPERTY(QObject* playerPage READ playerPage NOTIFY playerPageChanged)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit AppShell(std::shared_ptr<OrvanelClientApp> app, QObject* parent = nullptr);
  ~AppShell() override;

  // "register", "maintenance", "player", or "notFound" for a location no route names.
  QString page() const { return page_; }
  QString location() const;
  QObject* registerPage() const { return registerPage_; }
  QObject* playerPage() const { return playerPage_; }
  QString title() const { return QString::fromStdString(OrvanelClientApp::kTitle); }

  const std::shared_ptr<OrvanelClientApp>& app() const { return app_; }

  Q_INVOKABLE void firstFrameDrawn();

 signals:
  void pageChanged();
  void playerPageChanged();
  void snackBarRequested(const QString& text, int milliseconds);

 private:
  void follow();
  // The player screen's state over the route scope; the scope is asked afresh on every read,
  // so nothing is made once the route has gone.
  PlayerPageState* makePlayerPage();

  std::shared_ptr<OrvanelClientApp> app_;
  ChangeNotifier::ListenerId listener_ = 0;
  QString page_;
  QPointer<RegisterPageState> registerPage_;
  QPointer<PlayerPageState> playerPage_;
};

// The root navigator of the screens: opens the update dialogs over the shell's window.
class QmlNavigatorContext final : public NavigatorContext,
                                  public std::enable_shared_from_this<QmlNavigatorContext> {
 public:
  QmlNavigatorContext(QQmlEngine* engine, QQuickItem* root, AppShell* shell);

  bool mounted() const override { return root_ && shell_ && mounted_; }
  Task<void> showOptionalUpdateDialog(AppReleaseInfo release,
                                      std::function<Task<void>()> onDismissForever) override;
  Task<void> showMandatoryUpdateDialog(AppReleaseInfo release) override;
  void showSnackBar(std::string text, Duration duration) override;

  void unmount() { mounted_ = false; }

 private:
  QObject* openDialog(const char* file, QObject* state);

  QPointer<QQmlEngine> engine_;
  QPointer<QQuickItem> root_;
  QPointer<AppShell> shell_;
  bool mounted_ = true;
};

// Puts the root app's screens into a window: the Material look, the shell page, the root
// navigator, and the update checks after the first frame.
class AppView {
 public:
  AppView(std::shared_ptr<OrvanelClientApp> app, QQuickView* view);
  ~AppView();
  AppView(const AppView&) = delete;
  AppView& operator=(const AppView&) = delete;

  AppShell* shell() const { return shell_.get(); }
  // False when the screens could not be loaded (the errors are on standard error).
  bool loaded() const { return loaded_; }

  // Before any window exists: the controls' style.
  static void prepareStyle();

 private:
  std::unique_ptr<AppShell> shell_;
  std::shared_ptr<QmlNavigatorContext> context_;
  QPointer<QQuickView> view_;
  bool loaded_ = false;
};

}  // namespace tevano
