/*
 * Checks that BuildVersionLookup reports the product version cut at its first "+": the default
 * build gives "2.1.1", "1.0+2+3" gives "1.0", and "+7" or an empty version gives an empty string.
 */
#include "platform/build_version_lookup.h"

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace tevano {
namespace {

TEST(BuildVersionLookupTest, TheInstalledVersionIsTheProductVersionUpToItsBuildNumber) {
  TestLoop loop;
  EXPECT_EQ(BuildVersionLookup().installedVersion().get(), "2.1.1");
  struct Case {
    const char* productVersion;
    const char* version;
  };
  for (const Case& c : {Case{"2.3.0+41", "2.3.0"}, Case{"2.1.1", "2.1.1"}, Case{"+7", ""},
                        Case{"", ""}, Case{"1.0+2+3", "1.0"}}) {
    EXPECT_EQ(BuildVersionLookup(c.productVersion).installedVersion().get(), c.version)
        << c.productVersion;
  }
}

}  // namespace
}  // namespace tevano
