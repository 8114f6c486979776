// The app library's entry point: the engine calls TevanoAppMain once it has loaded the library,
// with the view the screens go into. Start-up runs on the app's loop over Qt's from there.

#include <QPointer>
#include <QQuickView>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_startup.h"
#include "app/main/run_settings.h"
#include "app/view/shell/app_launch.h"
#include "app/vm/player_vm.h"
#include "app/vm/sync_trace.h"
#include "base/async/scheduler.h"
#include "base/log.h"
#include "platform/build_version_lookup.h"
#include "platform/firebase/firebase_app.h"
#ifdef _WIN32
#include "platform/win/win_facilities.h"
#else
#include "platform/qt/dbus_keep_awake.h"
#endif
#include "platform/qt/file_key_value_store.h"
#include "platform/qt/heap_trim.h"
#include "platform/qt/os_secure_random.h"
#include "platform/qt/qt_audio_player_factory.h"
#include "platform/qt/qt_media_bytes.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/qt_media_cache.h"
#include "platform/qt/qt_url_launcher.h"
#include "platform/qt/sntp_client.h"
#include "tevano/engine/qt/app_entry.h"

#ifdef _WIN32
#define TEVANO_APP_EXPORT __declspec(dllexport)
#else
#define TEVANO_APP_EXPORT __attribute__((visibility("default")))
#endif

#ifndef TEVANO_AUTH_EMULATOR_HOST
#define TEVANO_AUTH_EMULATOR_HOST ""
#endif

namespace tevano {
namespace {

// The allocator keeps what a big programme (its list, its values, the database client's
// documents) freed when a small one replaced it: tens of megabytes resident for nothing. Asked
// now and then, it gives them back once there is that much.
constexpr Duration kHeapTrimPeriod = std::chrono::seconds(30);
constexpr std::uint64_t kHeapTrimOver = 16u << 20;

// What lives from the entry point until the engine stops the app.
struct AppRun {
  std::unique_ptr<QtEventLoop> loop;
  std::shared_ptr<OrvanelClientApp> app;
  std::shared_ptr<AppView> view;
  std::optional<Timer> heapTrim;
};

AppRun& run() {
  static AppRun instance;
  return instance;
}

RunSettings buildRunSettings() {
  RunSettings settings;
  settings.options = buildFirebaseOptions();
  settings.functionsBaseUrl = buildFunctionsBaseUrl();
  settings.authEmulatorHost = TEVANO_AUTH_EMULATOR_HOST;
  settings.firestoreEmulatorHost = buildFirebaseEndpoints().firestoreEmulatorHost;
  settings.ntpHost = SntpClient().host();
  settings.ntpPort = SntpClient::kNtpPort;
  return settings;
}

// The document database of the backend app: its Firestore client, on the emulator the
// settings name (the endpoints carry it).
std::shared_ptr<DocumentDatabase> documentDatabaseOf(const std::shared_ptr<FirebaseApp>& app) {
  return app->firestore();
}

// The playback engine of the player route, over the real players (all on the media pipeline
// with `pipelinePlayback`), the media cache in the user's cache folder and the keep-awake lock;
// each visit of the route gets a fresh engine on the same three.
PlayerVmFactory playerVmFactory(bool pipelinePlayback) {
  // One cache for the engine's downloads and the players' streams: a player that reads its bytes
  // through a QtMediaBytesOpener over this cache shares the download the engine started, so a
  // stream is fetched once.
  auto cache = std::make_shared<QtMediaCache>();
  PlayerVm::Facilities playback{std::make_shared<QtAudioPlayerFactory>(
                                    QtAudioPlayer::Options{},
                                    std::make_shared<QtMediaBytesOpener>(cache),
                                    pipelinePlayback
                                        ? QtAudioPlayerFactory::Players::pipelineOnly
                                        : QtAudioPlayerFactory::Players::mp3First),
                                cache,
#ifdef _WIN32
                                std::make_shared<WinKeepAwake>()};
#else
                                std::make_shared<DBusKeepAwake>()};
#endif
  // With TEVANO_SYNC_TRACE set the engine logs what it plays against the schedule clock, so
  // devices on one plan can be compared.
  const bool trace = processEnvironment("TEVANO_SYNC_TRACE").has_value();
  return [playback, trace](std::shared_ptr<AudioSource> source) -> std::shared_ptr<ChangeNotifier> {
    auto vm = PlayerVm::create(std::move(source), playback);
    if (trace) traceSync(vm, std::chrono::seconds(1));
    return vm;
  };
}

Task<void> initializeBackendApp(RunSettings settings, std::shared_ptr<HttpClient> http,
                                std::shared_ptr<FileKeyValueStore> store) {
  // A store that cannot be written fails the start-up here, named as such, rather than the
  // first registration as if the network were down.
  store->prepare();
  // Another start in this process has brought it up already.
  if (!FirebaseApp::apps().empty()) co_return;
  auto initializing = FirebaseApp::initializeApp(
      settings.options, endpointsFor(settings.authEmulatorHost, settings.firestoreEmulatorHost),
      FirebaseApp::Facilities{std::move(http), std::move(store)});
  co_await initializing;
}

AppFacilities realFacilities(const RunSettings& settings) {
  AppFacilities facilities;
  auto http = std::make_shared<QtHttpClient>();
  std::shared_ptr<NtpClient> ntp;
  {
    auto built = std::make_shared<SntpClient>();
    ntp =
        settings.ntpHost == built->host() && settings.ntpPort == SntpClient::kNtpPort
            ? built
            : std::make_shared<SntpClient>(settings.ntpHost, built->waitBound(), settings.ntpPort);
  }
  auto store = settings.storeFolder.empty()
                   ? std::make_shared<FileKeyValueStore>()
                   : std::make_shared<FileKeyValueStore>(settings.storeFolder + "/store.json");
  facilities.initializeBackendApp = [settings, http, store] {
    return initializeBackendApp(settings, http, store);
  };
  facilities.backendClients = [http, ntp] {
    auto app = FirebaseApp::defaultApp();
    return BackendClients{documentDatabaseOf(app), app->auth(), app->database(), http, ntp};
  };
  facilities.functionsBaseUrl = settings.functionsBaseUrl;
  facilities.store = store;
  facilities.random = std::make_shared<OsSecureRandom>();
#ifdef _WIN32
  // The installed version is the program's own product version (its version resource).
  facilities.versionLookup = std::make_shared<ExecutableVersionLookup>();
#else
  facilities.versionLookup = std::make_shared<BuildVersionLookup>();
#endif
  facilities.urlLauncher = std::make_shared<QtUrlLauncher>();
  facilities.makePlayerVm = playerVmFactory(settings.pipelinePlayback);
  return facilities;
}

// The app's main: the settings, start-up, then the root app in the engine's view; a failure
// anywhere shows the start-up failure screen.
Task<void> appMain(QPointer<QQuickView> view) {
  AppFacilities facilities;
  try {
    facilities = realFacilities(withEnvironmentOverrides(buildRunSettings(), processEnvironment));
  } catch (...) {
    debugLog("appMain: the run settings are not usable: " +
             describeFailure(std::current_exception()));
    if (view) showStartUpFailure(view.data());
    co_return;
  }
  auto launching = launchApp(std::move(facilities), view);
  auto launched = co_await launching;
  run().app = launched.app;
  run().view = launched.view;
}

}  // namespace
}  // namespace tevano

extern "C" TEVANO_APP_EXPORT void TevanoAppMain(QQuickView* view) {
  using namespace tevano;
  HeapTrim::keepThresholdsFixed();
  AppView::prepareStyle();
  run().loop = std::make_unique<QtEventLoop>();
  run().heapTrim = Timer::periodic(kHeapTrimPeriod, [] { HeapTrim::giveBackOver(kHeapTrimOver); });
  appMain(QPointer<QQuickView>(view)).detach();
}

extern "C" TEVANO_APP_EXPORT void TevanoAppStop() {
  using namespace tevano;
  auto& state = run();
  if (state.heapTrim) state.heapTrim->cancel();
  state.heapTrim.reset();
  state.view.reset();
  if (state.app) {
    state.app->dispose();
    state.app->router()->dispose();
  }
  state.app.reset();
  // The backend app's clients go with the loop they run on.
  for (const auto& backendApp : FirebaseApp::apps()) backendApp->deleteApp();
  state.loop.reset();
}
