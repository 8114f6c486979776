/*
 * Tests AppUpdateChecker. It joins the release stream of AppReleaseService, the installed version
 * from a version lookup (2.1.1 here) and a dismissed version kept in a key-value store. Each
 * catalogue snapshot becomes upToDate, updateAvailable or forceUpdate. An optional release first
 * needs a store read of the dismissed version, while a mandatory one does not. Results still leave
 * in catalogue order when reads are held or slow. The installed version is looked up once for a
 * watch, and if that lookup fails the stream ends. A dismissal writes the store and acts only from
 * the next snapshot.
 */
#include "app/services/app_update_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_document_database.h"
#include "support/fake_key_value_store.h"
#include "support/fake_version_lookup.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeDocumentDatabase;
using testing::FakeKeyValueStore;
using testing::FakeVersionLookup;
using testing::StreamRecorder;
using enum AppUpdateStatus;

// The store key the checker reads and writes for the dismissed version; tests set and inspect it
// directly.
const std::string kDismissed = "orvanel_client.optional_update_dismissed_version";
const DocumentPath kRelease = {"appManager", "windows"};
const DocumentPath kCatalogue = {"appManager"};

// The download URL is derived from the version, so `result` can rebuild the release the checker is
// expected to report.
Json releaseDoc(const std::string& version, bool mandatory = false) {
  return {{"version", version},
          {"isMandatory", mandatory},
          {"downloadUrl", "https://example.com/Tevano-" + version + ".exe"}};
}

// upToDate carries no release. The other statuses carry the release with the same URL pattern
// releaseDoc writes.
AppUpdateCheckResult result(AppUpdateStatus status, const std::string& version = "",
                            bool mandatory = false) {
  if (status == upToDate) return {upToDate, std::nullopt};
  return {status,
          AppReleaseInfo{version, mandatory, "https://example.com/Tevano-" + version + ".exe"}};
}

class UpdateCheck : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeVersionLookup> lookup = std::make_shared<FakeVersionLookup>("2.1.1");

  // Each call builds a new checker over the same fakes. A dismissal made through one checker
  // therefore reaches a watching checker only through the shared store.
  AppUpdateChecker checker() const {
    return AppUpdateChecker(AppReleaseService(firestore), store, lookup);
  }

  // Writes the single release document and lets every callback it causes run.
  void publish(const Json& data) {
    firestore->set(kRelease, data);
    loop.runUntilIdle();
  }
};

TEST(AppUpdateStatusText, IsTheTypeNameAndTheValueName) {
  EXPECT_EQ(toString(upToDate), "AppUpdateStatus.upToDate");
  EXPECT_EQ(toString(updateAvailable), "AppUpdateStatus.updateAvailable");
  EXPECT_EQ(toString(forceUpdate), "AppUpdateStatus.forceUpdate");
}

TEST_F(UpdateCheck, DecidesFromTheInstalledVersionTheReleaseAndTheDismissal) {
  struct Case {
    const char* name;
    std::optional<std::string> dismissed;
    Json release;
    AppUpdateCheckResult expected;
  };
  const std::vector<Case> cases = {
      {"same version", std::nullopt, releaseDoc("2.1.1"), result(upToDate)},
      {"no downgrade", std::nullopt, releaseDoc("2.1.0"), result(upToDate)},
      {"no downgrade of a mandatory one", std::nullopt, releaseDoc("2.0.0", true),
       result(upToDate)},
      {"newer, optional", std::nullopt, releaseDoc("2.2.0"), result(updateAvailable, "2.2.0")},
      {"newer, mandatory", std::nullopt, releaseDoc("2.2.0", true),
       result(forceUpdate, "2.2.0", true)},
      {"dismissed", "2.2.0", releaseDoc("2.2.0"), result(upToDate)},
      {"newer than the dismissed one", "2.2.0", releaseDoc("2.2.1"),
       result(updateAvailable, "2.2.1")},
      {"a dismissal never hides a mandatory one", "2.2.0", releaseDoc("2.2.0", true),
       result(forceUpdate, "2.2.0", true)},
      {"the dismissed text must match exactly", "2.2", releaseDoc("2.2.0"),
       result(updateAvailable, "2.2.0")},
      {"no version: ignored", std::nullopt, {{"isMandatory", true}}, result(upToDate)},
      {"no download link",
       std::nullopt,
       {{"version", "3.0.0"}},
       {updateAvailable, AppReleaseInfo{"3.0.0", false, ""}}},
  };
  // With no release document, the first result is upToDate and needs no store read.
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  ASSERT_EQ(results.values(), std::vector<AppUpdateCheckResult>{result(upToDate)});

  // Against the installed 2.1.1, no lower release is offered, even a mandatory one. A dismissal
  // hides an optional release only when its text matches exactly, so "2.2" does not hide "2.2.0".
  // A release without a version is ignored, and one without a link reports an empty URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dismissed) {
      store->put(kDismissed, *c.dismissed);
    } else {
      // The removal's task is started and not awaited.
      store->remove(kDismissed).detach();
    }
    publish(c.release);
    EXPECT_EQ(results.last(), c.expected);
    // Removing the release between cases gives upToDate again, so each case starts from a known
    // last result.
    firestore->remove(kRelease);
    loop.runUntilIdle();
    EXPECT_EQ(results.last(), result(upToDate));
  }
  EXPECT_TRUE(results.errors().empty());
  // Many snapshots but a single lookup: the installed version is fetched once for the watch, not
  // for each snapshot.
  EXPECT_EQ(lookup->calls(), 1);
}

// Reads are held so they can be released one at a time. Later snapshots must queue behind the
// first optional release's read instead of overtaking it.
TEST_F(UpdateCheck, ResultsComeInCatalogueOrderEachAfterItsStoreRead) {
  store->holdReads(true);
  store->put(kDismissed, "2.3.0");
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();

  publish(releaseDoc("2.2.0"));
  publish(releaseDoc("2.3.0"));
  firestore->failListeners(kCatalogue, "unavailable");
  loop.runUntilIdle();
  publish(releaseDoc("2.4.0", true));
  publish(releaseDoc("2.5.0"));

  // The first optional release waits for its read; nothing after it is decided meanwhile.
  EXPECT_EQ(results.order(), "v");
  // Only one read is outstanding: later snapshots start nothing while an earlier one waits.
  EXPECT_EQ(store->heldReads(), 1u);

  EXPECT_TRUE(store->releaseNextRead());
  loop.runUntilIdle();
  EXPECT_EQ(results.order(), "vv");
  EXPECT_EQ(store->heldReads(), 1u);

  EXPECT_TRUE(store->releaseNextRead());
  loop.runUntilIdle();
  // 2.3.0 (dismissed), the catalogue's error, 2.4.0 (mandatory, no read), then 2.5.0 waits.
  EXPECT_EQ(results.order(), "vvvev");
  EXPECT_EQ(store->heldReads(), 1u);

  EXPECT_TRUE(store->releaseNextRead());
  loop.runUntilIdle();
  EXPECT_EQ(results.order(), "vvvevv");
  EXPECT_EQ(results.values(),
            (std::vector<AppUpdateCheckResult>{result(upToDate), result(updateAvailable, "2.2.0"),
                                               result(upToDate), result(forceUpdate, "2.4.0", true),
                                               result(updateAvailable, "2.5.0")}));
  EXPECT_EQ(results.errors(), std::vector<std::string>{"unavailable"});
}

// Each read takes 100 ms. The mandatory 2.3.0 needs none, yet it comes after 2.2.0 and before
// 2.4.0. The one-second advance covers every delay.
TEST_F(UpdateCheck, SlowStoreReadsStillGiveResultsInCatalogueOrder) {
  store->setReadDelay(100ms);
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  publish(releaseDoc("2.2.0"));
  publish(releaseDoc("2.3.0", true));
  publish(releaseDoc("2.4.0"));
  loop.advance(1s);

  EXPECT_EQ(results.values(),
            (std::vector<AppUpdateCheckResult>{result(upToDate), result(updateAvailable, "2.2.0"),
                                               result(forceUpdate, "2.3.0", true),
                                               result(updateAvailable, "2.4.0")}));
}

// The failed read turns only 2.2.0 into an error. 2.3.0 needs no read, and 2.4.0 reads after
// failures are switched off: "vevv".
TEST_F(UpdateCheck, AFailedStoreReadIsAnErrorForThatReleaseOnly) {
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  store->failReads("store unreadable");
  publish(releaseDoc("2.2.0"));
  publish(releaseDoc("2.3.0", true));  // needs no read
  store->failReads(std::nullopt);
  publish(releaseDoc("2.4.0"));

  EXPECT_EQ(results.order(), "vevv");
  EXPECT_EQ(results.errors(), std::vector<std::string>{"store unreadable"});
  EXPECT_EQ(results.last(), result(updateAvailable, "2.4.0"));
}

// The lookup fails before any result, giving one error and then done (d). The catalogue listener
// is closed, the later snapshot yields nothing, and the lookup is not retried.
TEST_F(UpdateCheck, AFailedVersionLookupIsOneErrorAndTheEnd) {
  lookup->fail("no version resource");
  firestore->set(kRelease, releaseDoc("9.0.0", true));
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  publish(releaseDoc("9.1.0", true));

  EXPECT_EQ(results.order(), "ed");
  EXPECT_EQ(results.errors(), std::vector<std::string>{"no version resource"});
  EXPECT_EQ(firestore->openListeners(), 0u);
  EXPECT_EQ(lookup->calls(), 1);
}

// The dismissal through a second checker writes the store but emits nothing. Only the republished
// 2.2.0, now read as dismissed, gives upToDate.
TEST_F(UpdateCheck, ADismissalTakesEffectFromTheNextSnapshotAndCausesNoResult) {
  publish(releaseDoc("2.2.0"));
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  ASSERT_EQ(results.last(), result(updateAvailable, "2.2.0"));

  auto dismissal = checker().dismissOptionalUpdate("2.2.0");
  loop.runUntilIdle();
  EXPECT_NO_THROW(dismissal.get());
  EXPECT_EQ(store->value(kDismissed), "2.2.0");
  EXPECT_EQ(results.values().size(), 1u);

  Json republished = releaseDoc("2.2.0");
  republished["notes"] = "the same release, edited";
  publish(republished);
  EXPECT_EQ(results.last(), result(upToDate));
}

// A write failure reaches the dismissal task's caller, and no value is stored.
TEST_F(UpdateCheck, AFailedDismissalPassesToTheCaller) {
  store->failWrites("disk full");
  auto dismissal = checker().dismissOptionalUpdate("2.2.0");
  loop.runUntilIdle();
  EXPECT_THROW(dismissal.get(), std::runtime_error);
  EXPECT_FALSE(store->value(kDismissed).has_value());
}

// The watch is cancelled while 2.2.0's read is held. Cancelling completes and closes every
// listener. Releasing the read afterwards adds nothing to the single initial upToDate and leaves
// no unhandled failure.
TEST_F(UpdateCheck, CancellingClosesTheCatalogueListenerEvenWhileAReadWaits) {
  store->holdReads(true);
  StreamRecorder<AppUpdateCheckResult> results(checker().watch());
  loop.runUntilIdle();
  publish(releaseDoc("2.2.0"));
  EXPECT_EQ(firestore->openListeners(kCatalogue), 1u);

  auto cancel = results.cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(cancel.done());
  EXPECT_EQ(firestore->openListeners(), 0u);
  store->releaseNextRead();
  loop.runUntilIdle();
  EXPECT_EQ(results.values().size(), 1u);
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

}  // namespace
}  // namespace tevano
