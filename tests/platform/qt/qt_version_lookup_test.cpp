/*
 * Checks that QtVersionLookup reports the installed version with any "+build" suffix cut off, and
 * that a version with nothing before the "+" fails its task.
 */
#include "platform/qt/qt_version_lookup.h"

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace tevano {
namespace {

TEST(QtVersionLookupTest, TheInstalledVersionIsTheProductVersionUpToItsBuildNumber) {
  TestLoop loop;
  EXPECT_EQ(QtVersionLookup().installedVersion().get(), "2.1.1");
  EXPECT_EQ(QtVersionLookup("2.3.0+41").installedVersion().get(), "2.3.0");
  // Nothing precedes the "+", so the version is empty and the task fails; get then throws.
  auto none = QtVersionLookup("+7").installedVersion();
  EXPECT_TRUE(none.failed());
  EXPECT_THROW(none.get(), std::runtime_error);
}

}  // namespace
}  // namespace tevano
