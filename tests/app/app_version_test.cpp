#include "app/app_version.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_loop.h"

namespace tevano {
namespace {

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
  ScriptedLookup installed("2.1.1");
  auto init = initAppVersion(installed);
  loop.runUntilIdle();
  init.get();
  EXPECT_EQ(appVersionLabel(), "v2.1.1");

  ScriptedLookup broken("", true);
  auto failed = initAppVersion(broken);
  loop.runUntilIdle();
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(appVersionLabel(), "v2.1.1");

  ScriptedLookup empty("");
  auto emptyInit = initAppVersion(empty);
  loop.runUntilIdle();
  emptyInit.get();
  EXPECT_EQ(appVersionLabel(), "v");
}

}  // namespace
}  // namespace tevano
