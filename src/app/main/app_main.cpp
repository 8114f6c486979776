// The app library's entry point: the engine calls TevanoAppMain once it has loaded the library,
// with the view the screens go into. Start-up runs on the app's loop over Qt's from there.

#include <QPointer>
#include <QQuickView>
#include <memory>

#include "app/app_startup.h"
#include "app/main/unconfigured_backend.h"
#include "app/view/shell/app_shell.h"
#include "base/log.h"
#include "platform/build_version_lookup.h"
#include "platform/qt/file_key_value_store.h"
#include "platform/qt/os_secure_random.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/sntp_client.h"
#include "tevano/engine/qt/app_entry.h"

#ifndef TEVANO_FUNCTIONS_BASE_URL
#define TEVANO_FUNCTIONS_BASE_URL ""
#endif

namespace tevano {
namespace {

// What lives from the entry point until the engine stops the app.
struct AppRun {
  std::unique_ptr<QtEventLoop> loop;
  std::shared_ptr<OrvanelClientApp> app;
  std::unique_ptr<AppView> view;
};

AppRun& run() {
  static AppRun instance;
  return instance;
}

AppFacilities realFacilities() {
  AppFacilities facilities;
  // The backend clients come with the backend app; until then this build runs without one.
  facilities.clients =
      BackendClients{std::make_shared<UnconfiguredDocumentDatabase>(),
                     std::make_shared<UnconfiguredAuthentication>(),
                     std::make_shared<UnconfiguredRealtimeDatabase>(),
                     std::make_shared<QtHttpClient>(), std::make_shared<SntpClient>()};
  facilities.functionsBaseUrl = TEVANO_FUNCTIONS_BASE_URL;
  facilities.store = std::make_shared<FileKeyValueStore>();
  facilities.random = std::make_shared<OsSecureRandom>();
  facilities.versionLookup = std::make_shared<BuildVersionLookup>();
  facilities.urlLauncher = std::make_shared<UnconfiguredUrlLauncher>();
  return facilities;
}

// The app's main: start-up, then the root app in the engine's view. A failing step ends here
// and goes to the loop's unhandled-failure log; no screen is shown then.
Task<void> appMain(QPointer<QQuickView> view) {
  auto started = startUp(realFacilities());
  auto app = co_await started;
  if (!view) co_return;
  run().app = app;
  run().view = std::make_unique<AppView>(app, view.data());
}

}  // namespace
}  // namespace tevano

extern "C" __attribute__((visibility("default"))) void TevanoAppMain(QQuickView* view) {
  using namespace tevano;
  AppView::prepareStyle();
  run().loop = std::make_unique<QtEventLoop>();
  appMain(QPointer<QQuickView>(view)).detach();
}

extern "C" __attribute__((visibility("default"))) void TevanoAppStop() {
  using namespace tevano;
  auto& state = run();
  state.view.reset();
  if (state.app) {
    state.app->dispose();
    state.app->router()->dispose();
  }
  state.app.reset();
  state.loop.reset();
}
