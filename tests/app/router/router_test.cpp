/*
 * Tests the app router at two levels: the pure rule AppRouter::redirect(registered, maintenance,
 * location) is checked row by row, then the live router that createRouter builds over VenueVm and
 * MaintenanceVm running on fakes. RouterTest changes one input at a time: a stored branch,
 * registration, unregistration, or the maintenance flag in the settings document. It records
 * router->location() at every notification, so tests can assert both where the router ends and the
 * exact moves it made. It also checks that the player route's scope builds its view-models on
 * first read, keeps one of each, and disposes them when the route is left.
 */
#include "app/router/router.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "support/fake_audio_source.h"
#include "support/fake_document_database.h"
#include "support/fake_key_value_store.h"
#include "support/fake_secure_random.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeAudioSource;
using testing::FakeDocumentDatabase;
using testing::FakeKeyValueStore;
using testing::FakeSecureRandom;

// The settings document MaintenanceVm reads; setMaintenance writes its isUnderMaintain field.
const DocumentPath kSettings = {"globalConfig", "appSettings"};

// The fake source resolves code "K1" to this venue, and start(true) stores the same venue as JSON,
// so a stored branch and a freshly registered one are equal.
Venue branch() {
  return Venue{.code = "K1",
               .userId = "u1",
               .branchId = "b1",
               .branchName = "Kadıköy",
               .planId = "p1",
               .planName = "Hafta içi"};
}

// Reading the rows: an unregistered device under maintenance is sent to /maintenance from anywhere
// else. A registered device is sent from /maintenance or /register to /player, whatever the flag.
// An unregistered device without maintenance goes to /register. Every other row stays put.
TEST(RedirectTable, FirstMatchingRowWins) {
  struct Row {
    bool registered;
    bool maintenance;
    std::string location;
    // Where redirect sends the device; nullopt means the current location is kept.
    std::optional<std::string> target;
  };
  const std::vector<Row> rows = {
      {false, true, "/register", "/maintenance"},   // 1
      {false, true, "/player", "/maintenance"},     // 1
      {false, true, "/nowhere", "/maintenance"},    // 1
      {false, true, "/maintenance", std::nullopt},  // 2
      {true, true, "/maintenance", "/player"},      // 3
      {true, false, "/maintenance", "/player"},     // 3
      {false, false, "/maintenance", "/register"},  // 4
      {true, true, "/register", "/player"},         // 5
      {true, false, "/register", "/player"},        // 5
      {true, true, "/player", std::nullopt},        // 6
      {true, false, "/nowhere", std::nullopt},      // 6: the not-found screen
      {false, false, "/player", "/register"},       // 7
      {false, false, "/nowhere", "/register"},      // 7
      {false, false, "/register", std::nullopt},    // 8
  };
  for (const auto& row : rows) {
    auto target = AppRouter::redirect(row.registered, row.maintenance, row.location);
    // Booleans stream as 0 or 1, so a failing row is labelled like "10 /register".
    EXPECT_EQ(target, row.target) << row.registered << row.maintenance << " " << row.location;
    // Every target is a place where the table stays.
    if (target) {
      // Asking again from the target must give nullopt, so one redirect settles and the router
      // cannot bounce between two locations for any of these inputs.
      EXPECT_EQ(AppRouter::redirect(row.registered, row.maintenance, *target), std::nullopt);
    }
  }
}

// The two view-models that drive the router, over fakes, and a player-engine factory that
// keeps what it made.
class RouterTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  std::shared_ptr<VenueVm> venueVm;
  std::shared_ptr<MaintenanceVm> maintenanceVm;
  // Each engine the factory made, in order, so tests can count factory calls and tell engines
  // apart.
  std::vector<std::shared_ptr<ChangeNotifier>> playerVms;
  std::shared_ptr<AppRouter> router;
  std::vector<std::string> locations;  // at each router notification

  // DeviceIdentity is configured statically, so it is reset before configuring and again in
  // TearDown, so no test inherits another's identity.
  void SetUp() override {
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(std::make_shared<FakeKeyValueStore>(),
                              std::make_shared<FakeSecureRandom>());
    source->setVenue("K1", branch());
  }
  // The router is disposed before the view-models it was built on, then the loop is drained so
  // work queued by disposal runs before the identity is reset.
  void TearDown() override {
    if (router) router->dispose();
    if (venueVm) venueVm->dispose();
    if (maintenanceVm) maintenanceVm->dispose();
    loop.runUntilIdle();
    DeviceIdentity::resetForTesting();
  }

  // The persisted branch is loaded and the loop drained before the router exists, so its first
  // location already reflects the stored branch. The listener is added after creation, so the
  // initial location is never recorded in locations; only later moves are.
  void start(bool storedBranch) {
    if (storedBranch) store->put(VenueVm::kStorageKey, branch().toJson().dump());
    venueVm = std::make_shared<VenueVm>(source, store);
    auto loaded = venueVm->loadPersisted();
    loop.runUntilIdle();
    // get() rethrows if the load failed, so a broken load stops the test here.
    loaded.get();
    maintenanceVm = std::make_shared<MaintenanceVm>(firestore);
    // Every engine the router asks for is built here and kept in playerVms.
    router = createRouter(venueVm, source, maintenanceVm, [this](std::shared_ptr<AudioSource>) {
      playerVms.push_back(std::make_shared<ChangeNotifier>());
      return playerVms.back();
    });
    router->addListener([this] { locations.push_back(router->location()); });
  }
  void setMaintenance(bool on) {
    firestore->set(kSettings, {{"isUnderMaintain", on}});
    loop.runUntilIdle();
  }
  void registerBranch() {
    auto done = venueVm->registerCode("K1");
    loop.runUntilIdle();
    // Registration must succeed, or nothing after it is meaningful.
    ASSERT_TRUE(done.get());
  }
  void unregister() {
    auto done = venueVm->unregister();
    loop.runUntilIdle();
    done.get();
  }
};

TEST_F(RouterTest, StoredBranchOpensOnThePlayerScreen) {
  start(true);
  EXPECT_EQ(router->location(), "/player");
  EXPECT_EQ(router->matchedRoute(), "/player");
  ASSERT_NE(router->playerScope(), nullptr);
  // The router uses the shared root navigator key, labelled "root".
  EXPECT_EQ(&router->navigatorKey(), &rootNavigatorKey());
  EXPECT_EQ(rootNavigatorKey().debugLabel(), "root");
}

TEST_F(RouterTest, NoBranchGoesToRegistrationThenMaintenanceAndBack) {
  start(false);
  EXPECT_EQ(router->location(), "/register");  // the flag has not arrived yet
  EXPECT_EQ(router->playerScope(), nullptr);
  setMaintenance(true);
  EXPECT_EQ(router->location(), "/maintenance");
  setMaintenance(false);
  EXPECT_EQ(router->location(), "/register");
  // Only two entries: the starting /register was never recorded.
  EXPECT_EQ(locations, (std::vector<std::string>{"/maintenance", "/register"}));
}

TEST_F(RouterTest, FlagAlreadySetAtStartOpensOnMaintenance) {
  firestore->set(kSettings, {{"isUnderMaintain", true}});
  start(false);
  // maintenanceVm is created after start's own drain, so its first read of the already-set flag
  // needs one more drain.
  loop.runUntilIdle();
  EXPECT_EQ(router->location(), "/maintenance");
}

// A registered device under maintenance is sent back to /player within go itself, for
// "/maintenance" and for "/". Because the location never changes, the listener never fires.
TEST_F(RouterTest, RegisteredDeviceIgnoresTheFlagAndIsSentOnFromMaintenance) {
  start(true);
  setMaintenance(true);
  EXPECT_EQ(router->location(), "/player");
  router->go("/maintenance");
  EXPECT_EQ(router->location(), "/player");
  router->go("/");
  EXPECT_EQ(router->location(), "/player");
  EXPECT_TRUE(locations.empty());  // never left
}

// For a registered device an unknown path is kept: no route matches, so matchedRoute is empty and
// there is no player scope. This is not counted as a redirect loop.
TEST_F(RouterTest, UnknownLocationOfARegisteredDeviceIsTheNotFoundScreen) {
  start(true);
  router->go("/nowhere");
  EXPECT_EQ(router->location(), "/nowhere");
  EXPECT_EQ(router->matchedRoute(), "");
  EXPECT_EQ(router->playerScope(), nullptr);
  EXPECT_FALSE(router->redirectLimitExceeded());
}

// registerCode("") notifies listeners but changes neither input of redirect, so the location and
// the recorded moves stay unchanged.
TEST_F(RouterTest, ANotificationThatChangesNoInputStays) {
  start(false);
  auto attempt = venueVm->registerCode("");  // notifies with an error text, no branch
  loop.runUntilIdle();
  EXPECT_FALSE(attempt.get());
  ASSERT_TRUE(venueVm->errorMessage().has_value());
  EXPECT_EQ(router->location(), "/register");
  EXPECT_TRUE(locations.empty());
}

// Scope lifetime: the music and player view-models are made on first read and then reused. Leaving
// /player disposes both. Re-registering builds a fresh scope whose view-models are new, which
// makes two factory calls in total.
TEST_F(RouterTest, ScopeMakesItsViewModelsOnFirstReadAndDisposesThemWithTheRoute) {
  start(false);
  registerBranch();
  EXPECT_EQ(router->location(), "/player");
  auto* scope = router->playerScope();
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(playerVms.empty());  // nothing read yet
  auto music = scope->musicVm();
  auto player = scope->playerVm();
  EXPECT_EQ(scope->musicVm(), music);  // one per scope
  EXPECT_EQ(scope->playerVm(), player);
  ASSERT_EQ(playerVms.size(), 1u);

  setMaintenance(true);
  // The flag is set first, so unregistering lands on /maintenance instead of /register.
  unregister();  // the branch is changed: maintenance, since the flag is set
  EXPECT_EQ(router->location(), "/maintenance");
  EXPECT_EQ(router->playerScope(), nullptr);
  EXPECT_TRUE(music->isDisposed());
  EXPECT_TRUE(player->isDisposed());

  setMaintenance(false);
  EXPECT_EQ(router->location(), "/register");
  registerBranch();
  ASSERT_NE(router->playerScope(), nullptr);
  auto nextMusic = router->playerScope()->musicVm();
  EXPECT_NE(nextMusic, music);
  EXPECT_FALSE(nextMusic->isDisposed());
  router->playerScope()->playerVm();
  EXPECT_EQ(playerVms.size(), 2u);
  EXPECT_EQ(locations,
            (std::vector<std::string>{"/player", "/maintenance", "/register", "/player"}));
}

// The scope is built directly with an empty factory. venueVm and maintenanceVm are assigned only
// so TearDown disposes them.
TEST_F(RouterTest, ScopeWithoutAFactoryOffersNoEngine) {
  venueVm = std::make_shared<VenueVm>(source, store);
  maintenanceVm = std::make_shared<MaintenanceVm>(firestore);
  PlayerRouteScope scope(source, {});
  EXPECT_EQ(scope.playerVm(), nullptr);
  auto announcements = scope.announcementVm();
  scope.dispose();
  EXPECT_TRUE(announcements->isDisposed());
  // After dispose, reads return nullptr instead of building anything.
  EXPECT_EQ(scope.musicVm(), nullptr);  // nothing is made after disposal
}

}  // namespace
}  // namespace tevano
