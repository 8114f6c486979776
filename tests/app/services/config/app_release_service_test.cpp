/*
 * Tests AppReleaseService. Its static `_latestFor` picks the newest active Windows release from a
 * list of document snapshots, and `watch` repeats that choice for each snapshot of the catalogue
 * in a fake document database. The cases cover the document id standing in for the platform,
 * versions compared part by part as numbers rather than as text, and null fields taking defaults.
 * They also check that only the fields of documents the choice reaches are type-checked. In the
 * stream test, a snapshot with a bad field gives an error and the stream goes on.
 */
#include "app/services/app_release_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_document_database.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeDocumentDatabase;
using testing::StreamRecorder;

// Every snapshot built here has its middle field set to true.
DocumentSnapshot doc(std::string id, Json data) {
  return DocumentSnapshot{std::move(id), true, std::move(data)};
}

Json windows(const std::string& version) {
  return {{"platform", "windows"}, {"version", version}};
}

// Returns a changed copy, so calls can nest to set several keys.
Json with(Json data, const std::string& key, Json value) {
  data[key] = std::move(value);
  return data;
}

// The defaults (not mandatory, empty URL) match what the service gives when those fields are null,
// as a case below shows.
AppReleaseInfo release(std::string version, bool mandatory = false, std::string url = "") {
  return AppReleaseInfo{std::move(version), mandatory, std::move(url)};
}

TEST(LatestRelease, PicksTheNewestActiveWindowsRelease) {
  struct Case {
    const char* name;
    std::vector<DocumentSnapshot> documents;
    std::optional<AppReleaseInfo> expected;
  };
  // In the last case, the bad fields of a (android), b (inactive), d (1.5.0 loses to 2.0.0) and e
  // (empty version) throw nothing. A document dropped by platform, activity, version or a lost
  // comparison is never read further, so the winner's isMandatory and downloadUrl are the only
  // ones read.
  const std::vector<Case> cases = {
      {"empty catalogue", {}, std::nullopt},
      {"the document id stands in for a missing platform",
       {doc("windows", {{"version", "2.0.0"}})},
       release("2.0.0")},
      {"and for a null one",
       {doc("windows", {{"platform", nullptr}, {"version", "2.0.0"}})},
       release("2.0.0")},
      {"a platform of another case",
       {doc("a", {{"platform", "Windows"}, {"version", "9.0.0"}})},
       std::nullopt},
      {"a platform that differs from the id wins over it",
       {doc("windows", {{"platform", "android"}, {"version", "9.0.0"}})},
       std::nullopt},
      {"equal versions: the first in the database's order, with its own fields",
       {doc("a", with(with(windows("2.1.0"), "isMandatory", true), "downloadUrl", "https://a")),
        doc("b", with(windows("2.1.0"), "downloadUrl", "https://b"))},
       release("2.1.0", true, "https://a")},
      {"2.10.0 after 2.9.5",
       {doc("a", windows("2.9.5")), doc("b", windows("2.10.0"))},
       release("2.10.0")},
      {"2.10.0 before 2.9.5",
       {doc("a", windows("2.10.0")), doc("b", windows("2.9.5"))},
       release("2.10.0")},
      {"the highest is inactive",
       {doc("a", windows("2.1.0")), doc("b", with(windows("3.0.0"), "isActive", false)),
        doc("c", with(windows("2.5.0"), "isActive", true))},
       release("2.5.0")},
      {"null isActive counts as active",
       {doc("a", with(windows("2.0.0"), "isActive", nullptr))},
       release("2.0.0")},
      {"a missing, null or empty version is ignored",
       {doc("a", {{"platform", "windows"}}), doc("b", windows("")),
        doc("c", with(windows(""), "version", nullptr))},
       std::nullopt},
      {"null isMandatory and downloadUrl take their defaults",
       {doc("a", with(with(windows("2.0.0"), "isMandatory", nullptr), "downloadUrl", nullptr))},
       release("2.0.0")},
      {"fields of skipped documents are never looked at",
       {doc("a", {{"platform", "android"}, {"version", 5}, {"isActive", "no"}}),
        doc("b", with(with(windows("1.0.0"), "isActive", false), "isMandatory", "x")),
        doc("c", windows("2.0.0")),
        doc("d", with(with(windows("1.5.0"), "isMandatory", "x"), "downloadUrl", 3)),
        doc("e", with(windows(""), "isMandatory", 1))},
       release("2.0.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppReleaseService::_latestFor(c.documents), c.expected);
  }
}

// Each bad document carries 2.0.0 next to a valid 1.0.0. It is therefore reached, or would win,
// and its wrong-typed field must raise TypeError instead of being skipped.
TEST(LatestRelease, AReachedFieldOfTheWrongKindIsATypeError) {
  const std::vector<Json> documents = {
      {{"platform", 1}, {"version", "2.0.0"}},
      with(windows("2.0.0"), "isActive", "true"),
      {{"platform", "windows"}, {"version", 2}},
      with(windows("2.0.0"), "isMandatory", "false"),
      with(windows("2.0.0"), "downloadUrl", Json::array()),
  };
  for (const auto& data : documents) {
    SCOPED_TRACE(data.dump());
    EXPECT_THROW(AppReleaseService::_latestFor({doc("a", windows("1.0.0")), doc("b", data)}),
                 TypeError);
  }
}

// In the order string, v is a value and e is an error. The empty catalogue gives nullopt, then
// 2.0.0, then an error, then 2.1.0 mandatory, then the listener's failure: "vveve".
TEST(ReleaseCatalogue, FollowsEverySnapshotAndGoesOnAfterABadOne) {
  TestLoop loop;
  auto firestore = std::make_shared<FakeDocumentDatabase>();
  AppReleaseService service(firestore);
  StreamRecorder<std::optional<AppReleaseInfo>> latest(service.watch());
  loop.runUntilIdle();

  // The document has no platform, so its id "windows" stands in for it.
  firestore->set({"appManager", "windows"}, {{"version", "2.0.0"}, {"downloadUrl", "https://x"}});
  loop.runUntilIdle();
  // 2.1.0 outranks 2.0.0, so its text isMandatory is reached and becomes an error. The next
  // snapshot still yields a value.
  firestore->set({"appManager", "next"}, with(windows("2.1.0"), "isMandatory", "yes"));
  loop.runUntilIdle();
  firestore->set({"appManager", "next"}, with(windows("2.1.0"), "isMandatory", true));
  loop.runUntilIdle();
  firestore->failListeners({"appManager"}, "unavailable");
  loop.runUntilIdle();

  EXPECT_EQ(latest.order(), "vveve");
  EXPECT_EQ(latest.values(),
            (std::vector<std::optional<AppReleaseInfo>>{
                std::nullopt, release("2.0.0", false, "https://x"), release("2.1.0", true)}));
  EXPECT_EQ(latest.errors().back(), "unavailable");
}

}  // namespace
}  // namespace tevano
