/*
 * Tests the app shell's routing around the player screen, and start-up over fakes. A ViewHarness
 * with a stored branch starts on the player route. emitProgramme feeds a playback state to the
 * fake audio source once the screen listens, and findItem walks the visual item tree to reach list
 * delegates. The tests check that the player page shares view-models with the router's player
 * scope, that changing branch disposes that scope and clears the stored branch, that unknown
 * locations show the not-found page, and that launchApp shows either the shell or the failure
 * screen.
 */
#include <gtest/gtest.h>

#include <QQmlContext>
#include <string>
#include <vector>

#include "app/view/shell/app_launch.h"
#include "base/log.h"
#include "support/fake_authentication.h"
#include "support/fake_http_client.h"
#include "support/fake_ntp_client.h"
#include "support/fake_realtime_database.h"
#include "support/fake_secure_random.h"
#include "view_harness.h"

namespace tevano {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::ViewHarness;
using namespace std::chrono_literals;

PlaylistMediaItem song(const std::string& id) {
  // Each title is the prefix plus the song's id, which the track-list test matches letter by
  // letter.
  return PlaylistMediaItem{.id = id, .title = "Şarkı " + id, .duration = "3:00"};
}

// Delegates of a list are items of the scene, not QObject children of the page.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  // The search is depth-first in child order and skips invisible items, so a hidden item with a
  // matching name is not returned.
  if (root->objectName() == name && root->isVisible()) return root;
  for (auto* child : root->childItems()) {
    if (auto* found = findItem(child, name)) return found;
  }
  return nullptr;
}

QQuickItem* row(const ViewHarness& ui, int index) {
  // Row names carry a zero-based index, e.g. trackRow_2 for the third song.
  return findItem(ui.view->contentItem(), QString("trackRow_%1").arg(index));
}

// A day's programme of three songs, once the screen follows the branch's programme.
void emitProgramme(ViewHarness& ui) {
  // Waits until the screen has subscribed to playback state, so the emitted update has a listener.
  ASSERT_TRUE(pumpUntil([&] { return ui.source->activePlaybackStateListeners() > 0; }));
  // One segment runs from hour zero for 24 hours and holds all three songs, so any time of day
  // falls within it.
  ui.source->emitPlaybackState(PlaybackStateUpdate::success(
      {PlaylistSegment{.start = 0h, .duration = 24h, .tracks = {song("a"), song("b"), song("c")}}},
      {}, "p1", true));
  // Waits for the row with index 2, the third song.
  ASSERT_TRUE(pumpUntil([&] { return row(ui, 2) != nullptr; }));
}

QString textOf(QQuickItem* item) {
  return item ? item->property("text").toString() : QString();
}

TEST(PlayerRoute, AStoredBranchOpensOnThePlayerScreenWithTheTrackList) {
  ViewHarness ui(/*storedBranch=*/true);
  EXPECT_EQ(ui.page(), "player");
  ASSERT_TRUE(ui.shows("playerPage"));
  EXPECT_FALSE(ui.shows("registerPage"));
  EXPECT_EQ(textOf(ui.find("pageTitle")), "Kadıköy");
  emitProgramme(ui);
  for (int index = 0; index < 3; ++index) {
    auto* title = findItem(row(ui, index), "title");
    // Indexing the literal "abc" yields a, b and c for rows 0 to 2.
    EXPECT_EQ(textOf(title).toStdString(), std::string("Şarkı ") + "abc"[index]);
  }
  // The screen's engine is the route's.
  auto* scope = ui.app->router()->playerScope();
  ASSERT_NE(scope, nullptr);
  auto* state = qobject_cast<PlayerPageState*>(ui.appView->shell()->playerPage());
  ASSERT_NE(state, nullptr);
  // The page must hold the same view-model objects as the router's player scope; equal pointers
  // prove it.
  EXPECT_EQ(state->player(), scope->playerVm());
  EXPECT_EQ(state->music(), scope->musicVm());
}

TEST(PlayerRoute, ChangingBranchGoesToRegistrationAndClosesTheRoute) {
  ViewHarness ui(/*storedBranch=*/true);
  emitProgramme(ui);
  // Kept so their disposal can be checked after the change and the next registration's view-model
  // compared against them.
  auto musicVm = ui.app->router()->playerScope()->musicVm();
  auto playerVm = ui.app->router()->playerScope()->playerVm();
  ui.click("changeBranchButton");
  ASSERT_TRUE(pumpUntil([&] { return ui.dialogOpen("changeBranchDialog"); }));
  ui.click("confirmChangeButton");
  ASSERT_TRUE(pumpUntil([&] { return ui.page() == "register"; }));
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("registerPage"); }));
  EXPECT_FALSE(ui.shows("playerPage"));
  // Confirming the change clears the venue in memory, routes to /register and drops the player
  // scope.
  EXPECT_FALSE(ui.app->venueVm()->venue().has_value());
  EXPECT_EQ(ui.app->router()->location(), "/register");
  EXPECT_EQ(ui.app->router()->playerScope(), nullptr);
  EXPECT_TRUE(musicVm->isDisposed());
  EXPECT_TRUE(playerVm->isDisposed());
  // The branch is forgotten on disk as well.
  EXPECT_FALSE(ui.store->value(VenueVm::kStorageKey).has_value());
  // A new registration opens the player screen afresh, on new view-models.
  pumpFor(50);
  // Registering again with code K1 must build a fresh scope.
  ui.click("codeField");
  ui.type("K1");
  ui.key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return ui.page() == "player" && ui.shows("playerPage"); }));
  EXPECT_NE(ui.app->router()->playerScope()->musicVm(), musicVm);
}

TEST(Shell, ALocationNoRouteNamesShowsTheNotFoundScreenInTurkish) {
  ViewHarness ui(/*storedBranch=*/true);
  // Navigates to a path that no route matches.
  ui.app->router()->go("/nowhere");
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("notFoundPage"); }));
  auto* text = ui.find("notFoundText");
  ASSERT_NE(text, nullptr);
  // The not-found text is the message, a newline, then the requested path.
  EXPECT_EQ(text->property("text").toString(), QString::fromUtf8("Sayfa bulunamadı\n/nowhere"));
}

TEST(PlayerRoute, Screenshots) {
  {
    // The first harness is destroyed at the end of this block, before the narrow one is built.
    ViewHarness ui(true, {1280, 720});
    emitProgramme(ui);
    ui.save("shell_player_wide");
  }
  ViewHarness ui(true, {420, 760});
  emitProgramme(ui);
  ui.save("shell_player_narrow");
}

// Start-up over fakes in a window: the root app's screens, or, when a step fails, the failure
// screen with one debug line.
TEST(Launch, AFailedStartUpShowsTheFailureScreen) {
  // Runs once with every step succeeding and once with backend initialisation failing.
  for (const bool backendFails : {false, true}) {
    SCOPED_TRACE(backendFails);
    // Reset before and after each round so device identity does not carry over from one round to
    // the next.
    DeviceIdentity::resetForTesting();
    ScopedDebugLogCapture log;
    auto firestore = std::make_shared<testing::FakeDocumentDatabase>();
    AppFacilities facilities;
    facilities.clients = BackendClients{firestore, std::make_shared<testing::FakeAuthentication>(),
                                        testing::FakeRealtimeServer::create()->connect(),
                                        std::make_shared<testing::FakeHttpClient>(),
                                        std::make_shared<testing::FakeNtpClient>()};
    facilities.functionsBaseUrl = "https://functions.test/";
    facilities.store = std::make_shared<testing::FakeKeyValueStore>();
    facilities.random = std::make_shared<testing::FakeSecureRandom>();
    facilities.versionLookup = std::make_shared<testing::FakeVersionLookup>("2.1.1");
    facilities.urlLauncher = std::make_shared<testing::FakeUrlLauncher>();
    if (backendFails) {
      // Only this hook is replaced, and everything else stays on the fakes, so the failure comes
      // from backend set-up alone.
      facilities.initializeBackendApp = [] {
        return Task<void>::failure(
            std::make_exception_ptr(std::invalid_argument("backend options: no API key")));
      };
    }
    QQuickView view;
    view.resize(1280, 720);
    auto launching = launchApp(std::move(facilities), QPointer<QQuickView>(&view));
    ASSERT_TRUE(pumpUntil([&] { return launching.done(); }));
    // launchApp completes normally in both rounds; a failed start-up shows as a null app and a
    // different root object.
    auto launched = launching.get();
    view.show();
    ASSERT_TRUE(pumpUntil([&] { return view.isExposed(); }));
    auto* root = view.rootObject();
    ASSERT_NE(root, nullptr);
    if (!backendFails) {
      EXPECT_EQ(root->objectName(), "appShell");
      EXPECT_NE(launched.app, nullptr);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(root->objectName(), "startUpFailure");
      EXPECT_EQ(launched.app, nullptr);
      EXPECT_EQ(textOf(root->findChild<QQuickItem*>("startUpFailureTitle")).toStdString(),
                StartUpFailureTexts::kTitle);
      // Exactly one debug line is logged, and it names the startUp step and carries the
      // exception's message.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find("startUp"), std::string::npos);
      EXPECT_NE(log.lines()[0].find("no API key"), std::string::npos);
      pumpFor(100);
      QDir().mkpath(QStringLiteral(TEVANO_SCREENSHOT_DIR));
      view.grabWindow().save(QStringLiteral(TEVANO_SCREENSHOT_DIR "/start_up_failure.png"));
    }
    // Teardown releases the view first, then disposes the app, its router, and the venue and
    // maintenance view-models, and pumps briefly before the next round.
    launched.view.reset();
    if (launched.app) {
      launched.app->dispose();
      launched.app->router()->dispose();
      launched.app->venueVm()->dispose();
      launched.app->maintenanceVm()->dispose();
    }
    pumpFor(20);
    DeviceIdentity::resetForTesting();
  }
}

}  // namespace
}  // namespace tevano
