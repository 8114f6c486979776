/*
 * Builds the whole client app over in-memory fakes, shows its root view in a window of a chosen
 * size, and gives tests ways to drive and inspect it. The constructor first configures the
 * process-wide DeviceIdentity and app version. It then primes the fake source and store with one
 * venue and waits for the venue model to load, and only then builds the app and its AppView. The
 * destructor undoes this in reverse and resets DeviceIdentity again, so each harness begins and
 * ends with it reset. Tests find items by objectName, click, type and press keys through QTest,
 * flip maintenance by writing a settings document, and save screenshots.
 */
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "app/app_version.h"
#include "app/orvanel_client_app.h"
#include "app/services/device_identity.h"
#include "app/view/shell/app_shell.h"
#include "app/vm/player_vm.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_source.h"
#include "support/fake_document_database.h"
#include "support/fake_keep_awake.h"
#include "support/fake_key_value_store.h"
#include "support/fake_media_cache.h"
#include "support/fake_secure_random.h"
#include "support/fake_url_launcher.h"
#include "support/fake_version_lookup.h"

namespace tevano::testing {

// Document that setMaintenance writes its isUnderMaintain flag to; the MaintenanceVm is given the
// same fake database, so writes here reach it.
inline const DocumentPath kSettings = {"globalConfig", "appSettings"};

// One venue used twice: the fake source returns it for code K1, and with storedBranch it is also
// persisted as JSON under VenueVm's storage key before the VenueVm loads.
inline Venue sampleBranch() {
  return Venue{.code = "K1",
               .userId = "u1",
               .branchId = "b1",
               .branchName = "Kadıköy",
               .planId = "p1",
               .planName = "Hafta içi"};
}

// Runs Qt's loop (and with it the app's) until the condition holds; false when it did not
// within a generous bound.
inline bool pumpUntil(const std::function<bool()>& condition) {
  // The condition is checked before the deadline, so one that already holds returns true without
  // processing any events.
  QDeadlineTimer deadline(10000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    // Processes events for at most 20 ms per pass, so the condition is rechecked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Unlike pumpUntil, always spends the full time processing events, for effects that have no
// condition to wait on.
inline void pumpFor(int milliseconds) {
  QDeadlineTimer deadline(milliseconds);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The root app over fakes in an offscreen window, as the runner shows it.
struct ViewHarness {
  // The fakes are shared with the app, so tests hold the same objects the app uses and can drive
  // or inspect them after construction.
  std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeAudioPlayerFactory> players = std::make_shared<FakeAudioPlayerFactory>();
  std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
  std::shared_ptr<FakeKeepAwake> lock = std::make_shared<FakeKeepAwake>();
  // Built in the constructor after the venue model has loaded; the destructor dereferences it
  // unconditionally.
  std::shared_ptr<OrvanelClientApp> app;
  std::unique_ptr<QQuickView> view;
  // Attaches the app to the view; destroyed first on teardown, before the view that holds its
  // items.
  std::unique_ptr<AppView> appView;

  explicit ViewHarness(bool storedBranch = false, QSize size = {1280, 720}) {
    // Resets the process-wide identity first, so state left by an earlier harness cannot carry
    // over.
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(store, std::make_shared<FakeSecureRandom>());
    // The version lookup resolves asynchronously; the loop is pumped until its task is done before
    // anything else is built.
    auto version = initAppVersion(std::make_shared<FakeVersionLookup>("2.1.1"));
    pumpUntil([&] { return version.done(); });
    source->setVenue("K1", sampleBranch());
    // Stored before the VenueVm exists, so loadPersisted below finds it.
    if (storedBranch) store->put(VenueVm::kStorageKey, sampleBranch().toJson().dump());
    auto venueVm = std::make_shared<VenueVm>(source, store);
    auto loaded = venueVm->loadPersisted();
    pumpUntil([&] { return loaded.done(); });
    // The app gets its own FakeVersionLookup, separate from the one passed to initAppVersion
    // above.
    app = std::make_shared<OrvanelClientApp>(
        source, venueVm, std::make_shared<MaintenanceVm>(firestore),
        RootAppFacilities{firestore, store, std::make_shared<FakeVersionLookup>("1.0.0"), launcher,
                          playerVmFactory()});
    view = std::make_unique<QQuickView>();
    view->resize(size);
    appView = std::make_unique<AppView>(app, view.get());
    view->show();
    // A window is exposed only after the platform processes the show; the extra 50 ms runs work
    // queued by showing it.
    pumpUntil([&] { return view->isExposed(); });
    pumpFor(50);
  }

  // The player route's engine over the fake players, cache and keep-awake lock.
  PlayerVmFactory playerVmFactory() const {
    // The returned lambda captures a copy of this, so every PlayerVm it creates uses the harness's
    // players, cache and keep-awake lock.
    PlayerVm::Facilities playback{players, cache, lock};
    return [playback](std::shared_ptr<AudioSource> source) -> std::shared_ptr<ChangeNotifier> {
      return PlayerVm::create(std::move(source), playback);
    };
  }

  // Teardown runs in reverse of construction. The view objects go first, then the app, its router
  // and both view models are disposed, and a last 20 ms pump runs work queued by disposal before
  // the identity is reset.
  ~ViewHarness() {
    appView.reset();
    view.reset();
    app->dispose();
    app->router()->dispose();
    app->venueVm()->dispose();
    app->maintenanceVm()->dispose();
    pumpFor(20);
    DeviceIdentity::resetForTesting();
  }

  // Looks first among the root object's descendants and then under the window's content item,
  // returning null when neither has a match. dialogOpen asks for a QObject here and reads
  // visibility as a property.
  template <class T = QQuickItem>
  T* find(const char* name) const {
    const auto objectName = QString::fromLatin1(name);
    // Dialogs are the shell's children; their items sit on the window's overlay.
    if (auto* found = view->rootObject()->findChild<T*>(objectName)) return found;
    return view->contentItem()->findChild<T*>(objectName);
  }
  // A dialog that is showing.
  bool dialogOpen(const char* name) const {
    auto* dialog = find<QObject>(name);
    // Read as a property, so this works whatever type the dialog object has; a missing dialog
    // counts as closed.
    return dialog && dialog->property("visible").toBool();
  }
  bool shows(const char* name) const {
    auto* item = find(name);
    // isVisible is false when any ancestor is hidden, so this reports effective visibility; a
    // missing item also gives false.
    return item && item->isVisible();
  }
  void click(QQuickItem* item) const {
    // A fatal assertion returns from this void function, so a missing item fails the test instead
    // of clicking.
    ASSERT_NE(item, nullptr);
    // Maps the item's centre into scene coordinates, which are the window's for a QQuickView; a
    // 200 by 40 item at scene position (100, 50) is clicked at (200, 70).
    const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  void click(const char* name) const { click(find(name)); }
  void clickAt(QPoint point) const { QTest::mouseClick(view.get(), Qt::LeftButton, {}, point); }
  void type(const QString& text) const {
    // Each character is sent through toLatin1 as one key click, so the text must be Latin-1.
    for (const QChar c : text) QTest::keyClick(view.get(), c.toLatin1());
  }
  void key(Qt::Key key) const { QTest::keyClick(view.get(), key); }
  void setMaintenance(bool on) {
    // Writes the settings document with this flag, then pumps 30 ms so listeners see the change
    // before the test goes on.
    firestore->set(kSettings, {{"isUnderMaintain", on}});
    pumpFor(30);
  }
  QString page() const { return appView->shell()->page(); }

  // Saves the window under the build folder for a look.
  void save(const std::string& name) const {
    // Pumps first, so pending layout and rendering catch up before the grab.
    pumpFor(100);
    // mkpath creates the whole directory chain and also succeeds when it already exists.
    QDir().mkpath(QStringLiteral(TEVANO_SCREENSHOT_DIR));
    view->grabWindow().save(QStringLiteral(TEVANO_SCREENSHOT_DIR "/") +
                            QString::fromStdString(name) + ".png");
  }
};

}  // namespace tevano::testing
