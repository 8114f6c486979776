/*
 * Tests the version lookup: reading the product version of the running executable or of a named
 * file, and cutting that text at the first plus.
 */
#include "platform/win/executable_version.h"
#include "platform/product_version.h"

#include <gtest/gtest.h>

#include "host_test_support.h"

namespace tevano {
namespace {

// The test executable carries the host's version block, product version "2.1.1+0".
TEST(VersionLookupTest, ReadsTheRunningExecutablesVersionBeforeThePlus) {
  EXPECT_EQ(readInstalledVersion(), "2.1.1");
}

TEST(VersionLookupTest, ReadsTheProductVersionOfAFile) {
  EXPECT_EQ(readProductVersion(host::testing::ExecutableDirectory() + L"\\Tevano.exe"), "2.1.1+0");
}

TEST(VersionLookupTest, CutsAtTheFirstPlus) {
  struct Case {
    const char* productVersion;
    const char* version;
  };
  // Each case cuts at the first '+'. "1.0+2+3" keeps "1.0", a leading plus leaves "", and text
  // without a plus comes back whole.
  for (Case c : {Case{"2.1.1+0", "2.1.1"}, Case{"2.1.1", "2.1.1"}, Case{"", ""}, Case{"+7", ""},
                 Case{"1.0+2+3", "1.0"}}) {
    EXPECT_EQ(versionFromProductVersion(c.productVersion), c.version) << c.productVersion;
  }
}

TEST(VersionLookupTest, AFileWithoutVersionResourceIsAFailure) {
  // The test engine's DLL has no version block.
  EXPECT_THROW(
      readProductVersion(host::testing::ExecutableDirectory() + L"\\tevano_test_engine.dll"),
      VersionLookupError);
  // A file that does not exist throws the same error as one without a version block.
  EXPECT_THROW(readProductVersion(host::testing::ExecutableDirectory() + L"\\missing.exe"),
               VersionLookupError);
}

}  // namespace
}  // namespace tevano
