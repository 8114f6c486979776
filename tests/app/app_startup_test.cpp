/*
 * Runs start-up over fakes of every facility. A stored branch leads to the player, and no branch
 * leads to registration and then to maintenance once the settings document sets the flag. A
 * failing step stops start-up before the later ones, and backend clients are asked for only after
 * the backend app is up. The static steps list records the order of backend initialisation and the
 * clients request, and each test runs the loop until idle before reading the started task.
 */
#include "app/app_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_version.h"
#include "app/services/device_identity.h"
#include "support/fake_authentication.h"
#include "support/fake_document_database.h"
#include "support/fake_http_client.h"
#include "support/fake_key_value_store.h"
#include "support/fake_ntp_client.h"
#include "support/fake_realtime_database.h"
#include "support/fake_secure_random.h"
#include "support/fake_url_launcher.h"
#include "support/fake_version_lookup.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace testing;

// The settings document whose isUnderMaintain field the tests set to turn maintenance on.
const DocumentPath kSettings = {"globalConfig", "appSettings"};

Venue branch() {
  return Venue{.code = "K1",
               .userId = "u1",
               .branchId = "b1",
               .branchName = "Kadıköy",
               .planId = "p1",
               .planName = "Hafta içi"};
}

// Start-up over fakes of every facility; the backend app's initialisation is recorded.
class AppStartupTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeVersionLookup> versionLookup = std::make_shared<FakeVersionLookup>("2.1.1");
  std::shared_ptr<FakeRealtimeServer> server = FakeRealtimeServer::create();
  // Static so that the static initBackend can append to it; SetUp clears it because it outlives
  // each test.
  static inline std::vector<std::string> steps;
  std::shared_ptr<OrvanelClientApp> app;

  void SetUp() override {
    steps.clear();
    DeviceIdentity::resetForTesting();
  }
  void TearDown() override {
    if (app) {
      // The loop runs until idle after disposal, so pending tasks settle within the test.
      app->dispose();
      app->router()->dispose();
      app->venueVm()->dispose();
      app->maintenanceVm()->dispose();
    }
    loop.runUntilIdle();
    DeviceIdentity::resetForTesting();
  }

  static Task<void> initBackend(bool fail) {
    steps.push_back("backend");
    if (fail) throw std::runtime_error("no backend");
    co_return;
  }

  AppFacilities facilities(bool failBackend = false) {
    AppFacilities f;
    f.clients =
        BackendClients{firestore, std::make_shared<FakeAuthentication>(), server->connect(),
                       std::make_shared<FakeHttpClient>(), std::make_shared<FakeNtpClient>()};
    f.functionsBaseUrl = "https://functions.test/";
    f.store = store;
    f.random = std::make_shared<FakeSecureRandom>();
    f.versionLookup = versionLookup;
    f.urlLauncher = std::make_shared<FakeUrlLauncher>();
    // The lambda captures only the flag, so each call of facilities chooses whether the backend
    // fails.
    f.initializeBackendApp = [failBackend] { return initBackend(failBackend); };
    return f;
  }

  std::shared_ptr<OrvanelClientApp> run(AppFacilities f) {
    auto started = startUp(std::move(f));
    loop.runUntilIdle();
    // get() rethrows a failed start-up, so tests that expect a failure call startUp themselves.
    return started.get();
  }
};

TEST_F(AppStartupTest, StoredBranchIsBackBeforeTheRouterRuns) {
  store->put(VenueVm::kStorageKey, branch().toJson().dump());
  app = run(facilities());
  EXPECT_EQ(steps, std::vector<std::string>{"backend"});
  EXPECT_EQ(appVersionLabel(), "v2.1.1");
  ASSERT_TRUE(app->venueVm()->venue().has_value());
  EXPECT_EQ(app->router()->location(), "/player");
}

TEST_F(AppStartupTest, NoBranchStartsOnRegistrationThenMaintenanceWhenTheFlagArrives) {
  // The listeners of the settings document are held, so the flag set below reaches the app only
  // when released, after the router has settled on registration.
  firestore->holdListeners(kSettings);
  app = run(facilities());
  EXPECT_EQ(app->router()->location(), "/register");
  firestore->set(kSettings, {{"isUnderMaintain", true}});
  firestore->releaseListeners(kSettings);
  loop.runUntilIdle();
  EXPECT_EQ(app->router()->location(), "/maintenance");
}

TEST_F(AppStartupTest, AFailingStepStopsStartUpThere) {
  {
    auto started = startUp(facilities(/*failBackend=*/true));
    loop.runUntilIdle();
    EXPECT_THROW(started.get(), std::runtime_error);
    // The backend step failed, so the version lookup that follows it never ran.
    EXPECT_EQ(versionLookup->calls(), 0);
  }
  // Second run: the backend passes and the version lookup fails, so start-up stops before it reads
  // the store.
  versionLookup->fail("no version");
  auto started = startUp(facilities());
  loop.runUntilIdle();
  EXPECT_THROW(started.get(), std::runtime_error);
  EXPECT_TRUE(store->reads().empty());  // the branch was never loaded
}

TEST_F(AppStartupTest, AnUnreadableStoreFailsStartUp) {
  store->failReads("disk");
  auto started = startUp(facilities());
  loop.runUntilIdle();
  EXPECT_ANY_THROW(started.get());
}

}  // namespace
}  // namespace tevano

namespace tevano {
namespace {

using namespace testing;

// The backend app's clients exist only once it is up: start-up asks for them after that step
// and runs the branch and the maintenance flag on them.
TEST_F(AppStartupTest, ClientsOfTheBackendAppAreTakenOnceItIsUp) {
  auto backendFirestore = std::make_shared<FakeDocumentDatabase>();
  backendFirestore->set(kSettings, {{"isUnderMaintain", true}});
  auto f = facilities();
  // With no clients given up front, start-up must call backendClients; the Firestore it returns
  // carries the flag, which sends the app to maintenance.
  f.clients = {};
  f.backendClients = [backendFirestore, this] {
    steps.push_back("clients");
    return BackendClients{backendFirestore, std::make_shared<FakeAuthentication>(),
                          server->connect(), std::make_shared<FakeHttpClient>(),
                          std::make_shared<FakeNtpClient>()};
  };
  app = run(std::move(f));
  // The order shows that the clients were asked for only after the backend step.
  EXPECT_EQ(steps, (std::vector<std::string>{"backend", "clients"}));
  EXPECT_EQ(app->router()->location(), "/maintenance");
}

}  // namespace
}  // namespace tevano
