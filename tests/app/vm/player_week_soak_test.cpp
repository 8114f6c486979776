#include <gtest/gtest.h>

#include <cstdio>

#include "support/player_week_soak.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

// An unattended week with outages of every peer and the PC's clock set wrong and right again:
// playback never stops, music sounds whenever a window is open and something of it is cached or
// reachable, it is back within a minute of a peer's return and of every step of the PC's clock,
// and once the engine is disposed nothing is left behind.
TEST(PlayerWeekSoakTest, AWeekWithOutagesOfEveryPeerPlaysOnAndLeavesNothingBehind) {
  const auto week = testing::soakPlayerWeek();
  std::printf("%s", testing::describe(week).c_str());
  EXPECT_EQ(week.secondsNotRunning, 0u);
  EXPECT_LE(week.longestAvoidableSilence, 60s) << week.longestAvoidableSilenceAt;
  EXPECT_LE(week.longestResume, 60s);
  EXPECT_LE(week.longestSilenceAfterClockStep, 60s);
  EXPECT_GE(week.clockSteps, 8);
  for (const char* peer : {"document database", "realtime database", "functions", "media",
                           "network time", "whole network", "PC clock back 1 h", "PC clock on 1 h",
                           "PC clock back 1 day", "PC clock on 1 day"}) {
    EXPECT_GT(week.causes.count(peer) ? week.causes.at(peer).outages : 0, 0) << peer;
  }
  EXPECT_GT(week.plays, 2000u);
  EXPECT_GT(week.announcementPlays, 100u);
  EXPECT_GT(week.claims, 1000u);
  EXPECT_EQ(week.playerTimers, 0);
  EXPECT_EQ(week.playerListeners, 0u);
  EXPECT_EQ(week.engineListeners, 0u);
  EXPECT_EQ(week.engineWaits, 0u);
  EXPECT_EQ(week.callsAfterRelease, 0);
  EXPECT_FALSE(week.loopTimersLeft);
  EXPECT_FALSE(week.lockOn);
  EXPECT_TRUE(week.playersReleased);
  EXPECT_EQ(week.unhandledFailures, 0u) << week.firstUnhandled;
}

}  // namespace
}  // namespace tevano
