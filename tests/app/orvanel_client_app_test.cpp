#include "app/orvanel_client_app.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "support/fake_audio_source.h"
#include "support/fake_document_database.h"
#include "support/fake_key_value_store.h"
#include "support/fake_secure_random.h"
#include "support/fake_url_launcher.h"
#include "support/fake_version_lookup.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeAudioSource;
using testing::FakeDocumentDatabase;
using testing::FakeKeyValueStore;
using testing::FakeSecureRandom;
using testing::FakeUrlLauncher;
using testing::FakeVersionLookup;

const DocumentPath kRelease = {"appManager", "windows"};

// A root navigator that records the dialogs it was asked for; an optional dialog closes when
// the test says so.
class RecordingContext final : public NavigatorContext {
 public:
  bool isMounted = true;
  std::vector<std::string> shown;  // "optional 2.0.0" / "mandatory 2.0.0"
  std::vector<Completer<void>> openOptional;
  std::vector<std::function<Task<void>()>> dismissActions;

  bool mounted() const override { return isMounted; }
  Task<void> showOptionalUpdateDialog(AppReleaseInfo release,
                                      std::function<Task<void>()> onDismissForever) override {
    shown.push_back("optional " + release.version);
    dismissActions.push_back(std::move(onDismissForever));
    openOptional.emplace_back();
    return openOptional.back().task();
  }
  Task<void> showMandatoryUpdateDialog(AppReleaseInfo release) override {
    shown.push_back("mandatory " + release.version);
    return Completer<void>().task();
  }
  void showSnackBar(std::string, Duration) override {}
};

class OrvanelClientAppTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>();
  std::shared_ptr<OrvanelClientApp> app;

  void SetUp() override {
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(store, std::make_shared<FakeSecureRandom>());
    rootNavigatorKey().attach(context);
    app = std::make_shared<OrvanelClientApp>(
        source, std::make_shared<VenueVm>(source, store),
        std::make_shared<MaintenanceVm>(firestore),
        RootAppFacilities{firestore,
                          store,
                          std::make_shared<FakeVersionLookup>("1.0.0"),
                          std::make_shared<FakeUrlLauncher>(),
                          {}});
  }
  void TearDown() override {
    app->dispose();
    app->router()->dispose();
    app->venueVm()->dispose();
    app->maintenanceVm()->dispose();
    loop.runUntilIdle();
    rootNavigatorKey().detach();
    DeviceIdentity::resetForTesting();
  }

  static AppReleaseInfo release(std::string version) {
    return AppReleaseInfo{std::move(version), false, "https://example.test/setup.exe"};
  }
  void handle(AppUpdateStatus status, std::optional<AppReleaseInfo> info) {
    app->_handleUpdateResult(AppUpdateCheckResult{status, std::move(info)});
    loop.runUntilIdle();
  }
  void closeOptional(std::size_t index) {
    context->openOptional.at(index).complete();
    loop.runUntilIdle();
  }
};

TEST_F(OrvanelClientAppTest, MandatoryDialogAtMostOncePerRunAlsoOverAnOpenOptionalOne) {
  handle(AppUpdateStatus::updateAvailable, release("2.0.0"));
  handle(AppUpdateStatus::forceUpdate, release("3.0.0"));
  handle(AppUpdateStatus::forceUpdate, release("3.0.0"));
  handle(AppUpdateStatus::upToDate, release("1.0.0"));  // closes nothing
  EXPECT_EQ(context->shown, (std::vector<std::string>{"optional 2.0.0", "mandatory 3.0.0"}));
  EXPECT_TRUE(app->_mandatoryDialogShown);
  EXPECT_TRUE(app->_optionalDialogOpen);
}

TEST_F(OrvanelClientAppTest, OptionalDialogNeverTwiceAtOnceAndAgainOnceClosed) {
  handle(AppUpdateStatus::updateAvailable, release("2.0.0"));
  handle(AppUpdateStatus::updateAvailable, release("2.0.0"));  // not queued
  EXPECT_EQ(context->shown.size(), 1u);
  closeOptional(0);
  EXPECT_FALSE(app->_optionalDialogOpen);
  handle(AppUpdateStatus::updateAvailable, release("2.0.1"));
  EXPECT_EQ(context->shown, (std::vector<std::string>{"optional 2.0.0", "optional 2.0.1"}));
}

TEST_F(OrvanelClientAppTest, ResultWithoutReleaseOrWithoutMountedNavigatorIsDropped) {
  handle(AppUpdateStatus::forceUpdate, std::nullopt);
  handle(AppUpdateStatus::updateAvailable, std::nullopt);
  context->isMounted = false;
  handle(AppUpdateStatus::forceUpdate, release("3.0.0"));
  rootNavigatorKey().detach();
  handle(AppUpdateStatus::updateAvailable, release("2.0.0"));
  EXPECT_TRUE(context->shown.empty());
  EXPECT_FALSE(app->_mandatoryDialogShown);
  EXPECT_FALSE(app->_optionalDialogOpen);

  rootNavigatorKey().attach(context);  // a later result is handled afresh
  context->isMounted = true;
  handle(AppUpdateStatus::forceUpdate, release("3.0.0"));
  EXPECT_EQ(context->shown, (std::vector<std::string>{"mandatory 3.0.0"}));
}

TEST_F(OrvanelClientAppTest, ChecksStartAfterTheFirstFrameAndDismissalStoresTheVersion) {
  firestore->set(kRelease, {{"version", "2.0.0"}, {"downloadUrl", "https://example.test/a"}});
  loop.runUntilIdle();
  EXPECT_TRUE(context->shown.empty());  // nothing before the first frame
  app->onFirstFrame();
  app->onFirstFrame();  // once per run
  loop.runUntilIdle();
  ASSERT_EQ(context->shown, (std::vector<std::string>{"optional 2.0.0"}));

  auto stored = context->dismissActions.at(0)();
  loop.runUntilIdle();
  stored.get();
  EXPECT_EQ(store->value(AppUpdateChecker::kDismissedVersionKey), "2.0.0");
  closeOptional(0);

  // From the next snapshot on, the dismissed version is up to date.
  firestore->merge(kRelease, {{"note", "touched"}});
  loop.runUntilIdle();
  EXPECT_EQ(context->shown.size(), 1u);
  firestore->set(kRelease, {{"version", "2.1.0"}, {"isMandatory", true}});
  loop.runUntilIdle();
  EXPECT_EQ(context->shown, (std::vector<std::string>{"optional 2.0.0", "mandatory 2.1.0"}));
}

TEST_F(OrvanelClientAppTest, RouterIsBuiltOnceAndDisposalOnlyStopsTheChecks) {
  auto& router = app->router();
  EXPECT_EQ(app->router(), router);
  app->onFirstFrame();
  loop.runUntilIdle();
  app->dispose();
  firestore->set(kRelease, {{"version", "2.0.0"}});
  loop.runUntilIdle();
  EXPECT_TRUE(context->shown.empty());
  EXPECT_FALSE(router->isDisposed());
}

}  // namespace
}  // namespace tevano
