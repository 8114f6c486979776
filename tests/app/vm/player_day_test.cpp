#include <gtest/gtest.h>

#include "support/player_day_simulation.h"

namespace tevano {
namespace {

// The whole simulated day (also run as a benchmark): it plays, announces, recovers from its
// stalls, and once the engine is disposed nothing is left behind.
TEST(PlayerDayTest, ADayOfPlaybackLeavesNothingBehind) {
  const auto day = testing::simulatePlayerDay();
  EXPECT_GT(day.plays, 400u);
  EXPECT_EQ(day.announcementPlays, 48u);
  EXPECT_EQ(day.stallRecoveries, 2u);
  EXPECT_GT(day.claims, 200u);
  EXPECT_EQ(day.playerTimers, 0);
  EXPECT_EQ(day.playerListeners, 0u);
  EXPECT_EQ(day.engineListeners, 0u);
  EXPECT_EQ(day.engineWaits, 0u);
  EXPECT_EQ(day.callsAfterRelease, 0);
  EXPECT_FALSE(day.loopTimersLeft);
  EXPECT_FALSE(day.lockOn);
  EXPECT_TRUE(day.playersReleased);
  EXPECT_EQ(day.unhandledFailures, 0u) << day.firstUnhandled;
}

}  // namespace
}  // namespace tevano
