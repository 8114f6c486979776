/*
 * Checks the version label: "v" followed by what the lookup returns, kept from the last success
 * when a lookup fails, and, through BuildVersionLookup, taken from a product version up to its
 * first "+".
 */
#include "app/app_version.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/build_version_lookup.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

// A lookup that answers at once with a fixed text, or fails when told to.
class ScriptedLookup : public VersionLookup {
 public:
  explicit ScriptedLookup(std::string version, bool fail = false)
      : version_(std::move(version)), fail_(fail) {}
  Task<std::string> installedVersion() override {
    if (fail_)
      return Task<std::string>::failure(std::make_exception_ptr(std::runtime_error("no version")));
    return Task<std::string>::ready(version_);
  }

 private:
  std::string version_;
  bool fail_;
};

TEST(AppVersion, LabelIsVFollowedByTheInstalledVersionAndSurvivesAFailedLookup) {
  TestLoop loop;
  auto init = initAppVersion(std::make_shared<ScriptedLookup>("2.1.1"));
  loop.runUntilIdle();
  init.get();
  EXPECT_EQ(appVersionLabel(), "v2.1.1");

  // A failed lookup fails its init but leaves the earlier label, v2.1.1, in place.
  auto failed = initAppVersion(std::make_shared<ScriptedLookup>("", true));
  loop.runUntilIdle();
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(appVersionLabel(), "v2.1.1");

  // An empty version counts as a success and gives the bare label "v".
  auto emptyInit = initAppVersion(std::make_shared<ScriptedLookup>(""));
  loop.runUntilIdle();
  emptyInit.get();
  EXPECT_EQ(appVersionLabel(), "v");
}

TEST(AppVersion, TheLabelFollowsTheProductVersionUpToItsFirstPlus) {
  TestLoop loop;
  for (auto [productVersion, label] : {std::pair{"2.1.1+0", "v2.1.1"}, std::pair{"2.1.1", "v2.1.1"},
                                       std::pair{"+7", "v"}, std::pair{"", "v"}}) {
    auto init = initAppVersion(std::make_shared<BuildVersionLookup>(productVersion));
    loop.runUntilIdle();
    init.get();
    EXPECT_EQ(appVersionLabel(), label) << productVersion;
  }
}

}  // namespace
}  // namespace tevano
