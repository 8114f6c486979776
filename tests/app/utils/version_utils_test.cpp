/*
 * Checks compareVersions against a table of version-string pairs. Each pair runs in both argument
 * orders, so the expected sign has to flip.
 */
#include "app/utils/version_utils.h"

#include <gtest/gtest.h>

namespace tevano {
namespace {

TEST(VersionUtilsTest, CompareVersions) {
  const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2.1.1", "2.1.1.5", -1},
      {"2.0", "2", 0},
      {"", "0.0", 0},
      {"1. 2", "1.2", 0},
      {"1.2-beta", "1.2.0", -1},
      {"1.2-beta", "1.0", 0},
      {"v2.0", "1.0", -1},
      {"+1.-1", "1.0", -1},
      {"1.99999999999999999999", "1.0", 0},
      {"2.1.1", "2.1.1", 0},
      {"3", "2.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result. A case expecting 1 therefore expects -1 the
    // other way, and a case expecting 0 expects 0 both ways.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tevano
