/*
 * Tests the app-update prompts at two levels. The free function _launchDownload and
 * OptionalUpdateDialogModel are driven directly with a recording navigator and a fake URL
 * launcher. The UpdateDialogs fixture feeds update-check results into a full ViewHarness and
 * clicks through the rendered dialogs. Results arrive as Tasks, so each step pumps the event loop
 * until the task or the UI reaches the expected state. The dismissed-version key in the harness
 * store shows whether a ticked checkbox took effect, and the fake launcher's opened list shows
 * which links were sent to the browser.
 */
#include "app/view/app_update/app_update_dialog.h"

#include <gtest/gtest.h>

#include <QQuickWindow>

#include "view_harness.h"

namespace tevano {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::ViewHarness;

const std::string kLink = "https://downloads.example.test/Tevano-2.0.0.exe";

// Builds a release for version 2.0.0; tests pass an empty link to reach the no-link path and
// mandatory=true for the forced dialog.
AppReleaseInfo release(std::string link = kLink, bool mandatory = false) {
  return AppReleaseInfo{"2.0.0", mandatory, std::move(link)};
}

// A mounted navigator that records its snack bars.
class SnackContext final : public NavigatorContext {
 public:
  // Tests set this to false to stand for a navigator that is gone before a failed launch reports
  // back.
  bool isMounted = true;
  std::vector<std::string> snacks;
  bool mounted() const override { return isMounted; }
  // The dialog hooks complete at once because these tests never open dialogs through the
  // navigator.
  Task<void> showOptionalUpdateDialog(AppReleaseInfo, std::function<Task<void>()>) override {
    return Task<void>::ready();
  }
  Task<void> showMandatoryUpdateDialog(AppReleaseInfo) override { return Task<void>::ready(); }
  void showSnackBar(std::string text, Duration duration) override {
    // A snack bar from a failed launch must last four seconds; any other duration fails the test
    // inside this callback.
    EXPECT_EQ(duration, std::chrono::seconds(4));
    snacks.push_back(std::move(text));
  }
};

TEST(LaunchDownload, OpensOnlyWebLinksAndShowsTheSnackBarWhenTheLauncherFails) {
  struct Case {
    std::string link;
    bool opened;
  };
  // Only http and https links are opened, and the scheme match ignores case, as the HTTPS case
  // shows. Empty, malformed, file, javascript and bare-file links open nothing and raise no snack
  // bar.
  for (const auto& c : {Case{"", false}, Case{"http://[::1", false}, Case{"file:///bin/sh", false},
                        Case{"javascript:alert(1)", false}, Case{"setup.exe", false},
                        Case{"http://example.test/a", true}, Case{kLink, true},
                        Case{"HTTPS://example.test/b", true}}) {
    auto context = std::make_shared<SnackContext>();
    auto launcher = std::make_shared<testing::FakeUrlLauncher>();
    auto done = _launchDownload(context, launcher, c.link);
    ASSERT_TRUE(pumpUntil([&] { return done.done(); }));
    EXPECT_EQ(launcher->opened().size(), c.opened ? 1u : 0u) << c.link;
    EXPECT_TRUE(context->snacks.empty());
  }
  auto context = std::make_shared<SnackContext>();
  auto launcher = std::make_shared<testing::FakeUrlLauncher>();
  // From here the launcher rejects every open, so the failure should be reported through the snack
  // bar instead of being thrown.
  launcher->fail("no browser");
  auto failed = _launchDownload(context, launcher, kLink);
  ASSERT_TRUE(pumpUntil([&] { return failed.done(); }));
  // The launch failure is absorbed, so the task completes without an exception.
  EXPECT_NO_THROW(failed.get());
  EXPECT_EQ(context->snacks, std::vector<std::string>{"İndirme linki açılamadı."});

  context->isMounted = false;  // gone meanwhile: nothing shown
  auto unmounted = _launchDownload(context, launcher, kLink);
  ASSERT_TRUE(pumpUntil([&] { return unmounted.done(); }));
  // The count stays at one from the earlier failure, so an unmounted context gets no new snack
  // bar.
  EXPECT_EQ(context->snacks.size(), 1u);
}

TEST(OptionalUpdateDialogModel, AFailingDismissalKeepsTheDialogOpen) {
  auto context = std::make_shared<SnackContext>();
  int pops = 0;
  // The dismissal callback fails with a runtime_error, standing for a store write that did not
  // succeed.
  auto model = std::make_shared<OptionalUpdateDialogModel>(
      release(),
      [] { return Task<void>::failure(std::make_exception_ptr(std::runtime_error("disk"))); },
      context, std::make_shared<testing::FakeUrlLauncher>(), [&pops] { ++pops; });
  model->dontShowAgain = true;
  // With the box ticked, closing runs the dismissal first. Its failure comes out of the close
  // task, and the pop callback is never called.
  auto closing = model->_close();
  ASSERT_TRUE(pumpUntil([&] { return closing.done(); }));
  EXPECT_THROW(closing.get(), std::runtime_error);
  EXPECT_TRUE(model->isShown());
  EXPECT_EQ(pops, 0);
}

// bodyFor inserts the version text verbatim, pre-release and build suffixes included.
TEST(UpdateDialogTexts, TheVersionStandsUnchangedInTheSentence) {
  EXPECT_EQ(OptionalUpdateDialogState::bodyFor("2.0.0-beta+7").toStdString(),
            "Daha iyi bir deneyim için 2.0.0-beta+7 sürümüne güncelleyebilirsiniz.");
  EXPECT_EQ(MandatoryUpdateDialogState::bodyFor("3.1").toStdString(),
            "Uygulamayı kullanmaya devam edebilmek için 3.1 sürümüne güncellemeniz gerekiyor.");
}

class UpdateDialogs : public ::testing::Test {
 protected:
  ViewHarness ui;

  // Hands the result straight to the app's update handler, skipping the checker, then waits until
  // the dialog is fully open before anything is clicked.
  void offer(AppUpdateStatus status, AppReleaseInfo info) {
    ui.app->_handleUpdateResult(AppUpdateCheckResult{status, std::move(info)});
    pumpFor(300);  // past the opening transition
  }
  // An empty optional means no version has been marked as dismissed.
  std::optional<std::string> dismissed() const {
    return ui.store->value(AppUpdateChecker::kDismissedVersionKey);
  }
  void tick() {
    // Waits for the checkbox to report checked, because the click takes effect on a later
    // event-loop turn.
    ui.click("dontShowAgainBox");
    ASSERT_TRUE(pumpUntil(
        [&] { return ui.find<QObject>("dontShowAgainBox")->property("checked").toBool(); }));
  }
  // The dialog is hidden first; the app hears of its closing on a later turn.
  bool closedAfterwards() {
    // Both conditions must hold, because the dialog item is hidden before the app's open flag
    // clears.
    return pumpUntil(
        [&] { return !ui.dialogOpen("optionalUpdateDialog") && !ui.app->_optionalDialogOpen; });
  }
};

TEST_F(UpdateDialogs, OptionalTickedNotNowStoresThenCloses) {
  offer(AppUpdateStatus::updateAvailable, release());
  ASSERT_TRUE(ui.dialogOpen("optionalUpdateDialog"));
  EXPECT_EQ(ui.find("optionalUpdateBody")->property("text").toString(),
            OptionalUpdateDialogState::bodyFor("2.0.0"));
  ui.save("optional_update_dialog");
  tick();
  ui.click("notNowButton");
  ASSERT_TRUE(closedAfterwards());
  EXPECT_EQ(dismissed(), "2.0.0");
  EXPECT_TRUE(ui.launcher->opened().empty());
}

TEST_F(UpdateDialogs, OptionalTickedThenBarrierStoresNothingAndNextOneStartsClear) {
  offer(AppUpdateStatus::updateAvailable, release());
  tick();
  // A click on the barrier closes the dialog without storing, even with the box ticked.
  ui.clickAt({5, 5});  // outside the dialog
  ASSERT_TRUE(closedAfterwards());
  EXPECT_EQ(dismissed(), std::nullopt);

  offer(AppUpdateStatus::updateAvailable, release());
  ASSERT_TRUE(ui.dialogOpen("optionalUpdateDialog"));
  // The checkbox state is not carried over to the next dialog.
  EXPECT_FALSE(ui.find<QObject>("dontShowAgainBox")->property("checked").toBool());
  // Escape also closes the dialog without storing.
  ui.key(Qt::Key_Escape);
  ASSERT_TRUE(closedAfterwards());
  EXPECT_EQ(dismissed(), std::nullopt);
}

TEST_F(UpdateDialogs, OptionalUpdateOpensTheLinkThenStoresWhenTickedThenCloses) {
  offer(AppUpdateStatus::updateAvailable, release());
  ui.click("updateButton");
  ASSERT_TRUE(closedAfterwards());
  EXPECT_EQ(ui.launcher->opened(), std::vector<std::string>{kLink});
  // Updating without the tick opens the link but stores nothing; the second round shows the tick
  // is honoured on update as well.
  EXPECT_EQ(dismissed(), std::nullopt);

  offer(AppUpdateStatus::updateAvailable, release());
  tick();
  ui.click("updateButton");
  ASSERT_TRUE(closedAfterwards());
  EXPECT_EQ(ui.launcher->opened().size(), 2u);
  EXPECT_EQ(dismissed(), "2.0.0");
}

TEST_F(UpdateDialogs, OptionalWithoutLinkOnlyClosesAndAFailedLaunchShowsTheSnackBar) {
  // With an empty link, the update button only closes the dialog: nothing is launched and no snack
  // bar appears.
  offer(AppUpdateStatus::updateAvailable, release(""));
  ui.click("updateButton");
  ASSERT_TRUE(closedAfterwards());
  EXPECT_TRUE(ui.launcher->opened().empty());
  EXPECT_FALSE(ui.shows("snackBar"));

  ui.launcher->fail("no browser");
  offer(AppUpdateStatus::updateAvailable, release());
  ui.click("updateButton");
  ASSERT_TRUE(closedAfterwards());
  // The snack bar comes after the dialog is gone, so it is awaited separately.
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("snackBar"); }));
  EXPECT_EQ(ui.find("snackBarText")->property("text").toString(), "İndirme linki açılamadı.");
  ui.save("download_failed_snack_bar");
}

TEST_F(UpdateDialogs, MandatoryCannotBeClosedAndLaunchesOnEveryPress) {
  offer(AppUpdateStatus::forceUpdate, release(kLink, true));
  ASSERT_TRUE(ui.dialogOpen("mandatoryUpdateDialog"));
  EXPECT_EQ(ui.find("mandatoryUpdateBody")->property("text").toString(),
            MandatoryUpdateDialogState::bodyFor("2.0.0"));
  ui.save("mandatory_update_dialog");
  // Escape, Back and a barrier click must all be ignored by the mandatory dialog.
  ui.key(Qt::Key_Escape);
  ui.key(Qt::Key_Back);
  ui.clickAt({5, 5});
  pumpFor(50);
  EXPECT_TRUE(ui.dialogOpen("mandatoryUpdateDialog"));
  ui.click("mandatoryUpdateButton");
  ui.click("mandatoryUpdateButton");
  // Each press launches the link again, and the dialog stays open.
  ASSERT_TRUE(pumpUntil([&] { return ui.launcher->opened().size() == 2; }));
  EXPECT_TRUE(ui.dialogOpen("mandatoryUpdateDialog"));

  // A second forceUpdate shows no second dialog; an empty link does nothing.
  offer(AppUpdateStatus::forceUpdate, release("", true));
  // Counting children by object name confirms that only one mandatory dialog exists after the
  // repeated offer.
  EXPECT_EQ(ui.view->rootObject()->findChildren<QObject*>("mandatoryUpdateDialog").size(), 1);
}

TEST_F(UpdateDialogs, TheCatalogueIsFollowedOnceTheFirstFrameIsUp) {
  // Writing the windows document under appManager in the fake database starts the live check
  // without calling the handler directly.
  ui.firestore->set({"appManager", "windows"}, {{"version", "2.0.0"}, {"downloadUrl", kLink}});
  ASSERT_TRUE(pumpUntil([&] { return ui.dialogOpen("optionalUpdateDialog"); }));
  // A mandatory version that arrives later opens its dialog on top, and the optional one stays
  // open beneath it.
  ui.firestore->set({"appManager", "windows"}, {{"version", "2.1.0"}, {"isMandatory", true}});
  ASSERT_TRUE(pumpUntil([&] { return ui.dialogOpen("mandatoryUpdateDialog"); }));
  EXPECT_TRUE(ui.dialogOpen("optionalUpdateDialog"));
}

TEST_F(UpdateDialogs, MandatoryOverAnOpenOptionalDialog) {
  offer(AppUpdateStatus::updateAvailable, release());
  // A forced update does not close an optional dialog that is already showing.
  offer(AppUpdateStatus::forceUpdate, release(kLink, true));
  EXPECT_TRUE(ui.dialogOpen("optionalUpdateDialog"));
  EXPECT_TRUE(ui.dialogOpen("mandatoryUpdateDialog"));
}

}  // namespace
}  // namespace tevano
