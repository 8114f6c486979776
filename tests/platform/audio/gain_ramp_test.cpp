/*
 * Checks GainRamp, which moves a gain linearly to a target over the frame count given at
 * construction, starting from the gain reached where the change begins, and scales every channel
 * of interleaved frames by it.
 */
#include "platform/audio/gain_ramp.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevano::testing {
namespace {

TEST(GainRamp, AChangeRampsFromTheGainReachedWhereItStarts) {
  GainRamp ramp(100);
  EXPECT_TRUE(ramp.unity(0));
  // From 1 to 0 over 100 frames, the gain falls by 0.01 per frame: 0.5 at 1050, and 0 from 1100
  // on.
  ramp.set(0.0, 1000);
  EXPECT_DOUBLE_EQ(ramp.at(1000), 1.0);
  EXPECT_DOUBLE_EQ(ramp.at(1050), 0.5);
  EXPECT_DOUBLE_EQ(ramp.at(1100), 0.0);
  EXPECT_DOUBLE_EQ(ramp.at(5000), 0.0);
  // Turned back halfway: from 0.5, not from the old target.
  ramp.set(1.0, 1050);
  EXPECT_DOUBLE_EQ(ramp.at(1050), 0.5);
  EXPECT_DOUBLE_EQ(ramp.at(1100), 0.75);
  EXPECT_DOUBLE_EQ(ramp.at(1150), 1.0);
  EXPECT_FALSE(ramp.unity(1149));
  EXPECT_TRUE(ramp.unity(1150));
  EXPECT_FALSE(ramp.reached(1149));
  EXPECT_TRUE(ramp.reached(1150));
  // A gain of 7 leaves the target at 1.0. Passing true as the third argument jumps to the new gain
  // at once instead of ramping.
  ramp.set(7.0, 2000);
  EXPECT_DOUBLE_EQ(ramp.target(), 1.0);
  ramp.set(0.25, 2000, true);
  EXPECT_DOUBLE_EQ(ramp.at(2000), 0.25);
}

TEST(GainRamp, AppliesToEveryChannelOfAFrameAlike) {
  GainRamp ramp(4);
  ramp.set(0.0, 10);
  std::vector<float> samples(12, 1.0f);  // frames 10 to 15, two channels
  // Each frame's gain applies to both of its channels: 4 frames from 1 to 0 give 1, 0.75, 0.5 and
  // 0.25, then 0.
  ramp.apply(samples.data(), 6, 2, 10);
  const std::vector<float> expected{1, 1, 0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0, 0, 0};
  EXPECT_EQ(samples, expected);
}

}  // namespace
}  // namespace tevano::testing
