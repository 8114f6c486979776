#include "platform/qt/os_secure_random.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace tevano {
namespace {

TEST(OsSecureRandomTest, DrawsStayInRangeAndCoverIt) {
  OsSecureRandom random;
  std::set<unsigned> seen;
  for (int i = 0; i < 2000; ++i) {
    auto value = random.nextInt(16);
    ASSERT_LT(value, 16u);
    seen.insert(value);
  }
  // Missing one of 16 values in 2000 fair draws has a chance below 1e-110.
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(random.nextInt(1), 0u);
  // Bounds that do not divide 2^32 and the whole 32-bit range are allowed.
  EXPECT_LT(random.nextInt(3'000'000'001ULL), 3'000'000'001ULL);
  random.nextInt(1ULL << 32);
}

TEST(OsSecureRandomTest, BoundsOutsideTheRangeAreRefused) {
  OsSecureRandom random;
  EXPECT_THROW(random.nextInt(0), std::invalid_argument);
  EXPECT_THROW(random.nextInt((1ULL << 32) + 1), std::invalid_argument);
}

}  // namespace
}  // namespace tevano
