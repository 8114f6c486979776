/*
 * Tests PlayerVm's watchdog tick and its handling of programme updates on the PlayerVmTest
 * fixture's simulated clock. Each test moves the loop to a time of day, starts the VM with
 * schedule windows, then reads what the fake main player and fake source recorded: play calls,
 * claims, server-time queries and log lines. Table rows call stop() and start() again, so no row
 * inherits another row's state.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

// Four songs of different lengths (3, 2, 4 and 1 minutes); kD appears only as a replacement in one
// update row.
const PlaylistMediaItem kA = song("a", "3:00");
const PlaylistMediaItem kB = song("b", "2:00");
const PlaylistMediaItem kC = song("c", "4:00");
const PlaylistMediaItem kD = song("d", "1:00");

TEST_F(PlayerVmTest, TheLiveOffsetMovesOnWithTheClockWhileTheTrackIsTheSame) {
  advanceTo(10h);
  start({window(10h, 60min, {song("long", "30:00"), kB})});
  const PlaybackPosition resolved{0, 0, 1min};
  advanceTo(10h + 1min + 2400ms);
  // At 10:01:02.4 the schedule is 1 min 2.4 s into the 30-minute track, and while that track is
  // still the live one the offset follows the clock rather than the stored minute.
  EXPECT_EQ(vm->_liveOffsetFor(resolved), 1min + 2400ms);
  advanceTo(10h + 30min + 1s);  // the loop has moved on to b
  // The live track is now b, no longer the resolved one, so the resolved offset comes back as it
  // stands.
  EXPECT_EQ(vm->_liveOffsetFor(resolved), 1min);
}

TEST_F(PlayerVmTest, TheWatchdogResynchronisesOnlyAfterMoreThan30SecondsWithoutProgress) {
  // The rows straddle the threshold: the tick by 10:05 sees either 30 s or 31 s since the last
  // position event, and only more than 30 s repositions.
  const struct {
    Duration stallAt;  // the last position event comes at the whole second before
    bool resyncs;
  } cases[] = {
      {10h + 4min + 30s + 500ms, false},  // 30 s without progress at the tick
      {10h + 4min + 29s + 500ms, true},   // 31 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resyncs);
    run(vm->stop());
    // The second row runs a day later, so its times lie past where the first row left the clock;
    // base shifts every stall and tick time by that same day.
    advanceTo(c.resyncs ? 24h + 10h : 10h);
    const Duration base = c.resyncs ? 24h : 0h;
    start({window(10h, 60min, {song("long", "30:00")})});
    const auto plays = mainPlayer().callsOf(Op::play).size();
    const auto claims = source->claims().size();
    const int queries = source->serverTimeQueries();
    advanceTo(base + c.stallAt);
    mainPlayer().stall();
    advanceTo(base + 10h + 5min);
    // Every tick re-claims the branch for this device and reads server time once, whether or not
    // it repositions; only the play count and the log line differ between rows.
    EXPECT_EQ(source->claims().size(), claims + 1);
    EXPECT_EQ(source->claims().back().branchId, "b1");
    EXPECT_EQ(source->claims().back().deviceId, "dev1");
    EXPECT_EQ(source->serverTimeQueries(), queries + 1);
    EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), plays + (c.resyncs ? 1 : 0));
    EXPECT_EQ(linesWith("[Player] ilerleme durdu, yeniden konumlanılıyor"), c.resyncs ? 1u : 0u);
  }
}

TEST_F(PlayerVmTest, AFailedPlayIsRetriedByTheFirstTickThatFindsNoProgress) {
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB})});
  mainPlayer().failCalls(Op::play, std::make_exception_ptr(std::runtime_error("device lost")), 1);
  // Plays b directly instead of through a tick; it is detached because the failure is read from
  // errorMessage, not from the task.
  vm->_playAt(PlaybackPosition{0, 1, 0us}).detach();
  loop.runUntilIdle();
  EXPECT_EQ(vm->errorMessage(), "Çalma hatası: device lost");
  // The tick by 10:05 finds no progress because the failed play never started, so it plays again,
  // and the success clears the error.
  advanceTo(10h + 5min);
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_TRUE(vm->nowPlaying());
}

TEST_F(PlayerVmTest, AClaimRefusedAtATickStopsPlaybackWithTheClaimsMessage) {
  const std::string taken =
      "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
      "bağlantısını sonlandırın.";
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB})});
  // Only the next claim is refused, and the tick's claim is that one.
  source->scriptClaims({ClaimResult::failure(taken)});
  advanceTo(10h + 5min);
  EXPECT_EQ(vm->errorMessage(), taken);
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->watchdogTimer());
  EXPECT_FALSE(lock->isOn());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::stopped);
  advanceTo(10h + 20min);
  // Still one claim at 10:20, so no tick ran after the stop.
  EXPECT_EQ(source->claims().size(), 1u);
}

TEST_F(PlayerVmTest, ATickDoesNothingWhileSilentAnnouncingOrStopped) {
  advanceTo(10h);
  start({window(10h, 60min, {kA})});
  run(vm->_goSilentUntilNextSegment(vm->_serverNow()));
  run(vm->_watchdogTick());
  EXPECT_TRUE(source->claims().empty());
  run(vm->stop());
  run(vm->_watchdogTick());
  EXPECT_TRUE(source->claims().empty());
  // Neither tick read server time; the single query counted came before them.
  EXPECT_EQ(source->serverTimeQueries(), 1);
}

TEST_F(PlayerVmTest, AProgrammeUpdateChangesAsLittleAsItMust) {
  // nothing: no change at all; bookkeeping: only the playing track's index moves; successor: the
  // next surviving track starts from 0; resync: the live position is played; stopped: the VM stops
  // with an error.
  enum class Outcome { nothing, bookkeeping, successor, resync, stopped };
  // Keeps the id but changes title and duration; the first row shows that such an update still
  // counts as the same programme.
  const auto titled = [](PlaylistMediaItem item) {
    item.title = "Yeni ad";
    item.duration = "9:59";
    return item;
  };
  const struct Case {
    const char* name;
    std::vector<PlaylistSegment> update;
    std::string planId;
    Outcome outcome;
    std::string playing;  // after the update
    std::size_t trackIndex;
  } cases[] = {
      {"same programme, other titles",
       {window(10h, 60min, {titled(kA), titled(kB), titled(kC)})},
       "p1",
       Outcome::nothing,
       "b",
       1},
      {"a track before the playing one removed",
       {window(10h, 60min, {kB, kC})},
       "p1",
       Outcome::bookkeeping,
       "b",
       0},
      {"the playing track removed",
       {window(10h, 60min, {kA, kC})},
       "p1",
       Outcome::successor,
       "c",
       1},
      {"the playing track and its successor removed",
       {window(10h, 60min, {kA, kD})},
       "p1",
       Outcome::resync,
       "",
       0},
      {"a new plan with the same tracks",
       {window(10h, 60min, {kA, kB, kC})},
       "p2",
       Outcome::resync,
       "",
       0},
      {"a window moved by a second",
       {window(10h + 1s, 60min, {kA, kB, kC})},
       "p1",
       Outcome::resync,
       "",
       0},
      {"no segments left", {}, "p1", Outcome::stopped, "", 0},
      {"every window 0 ms long", {window(10h, 0min, {kA, kB, kC})}, "p1", Outcome::stopped, "",
       0},
  };
  // The clock is set once and each row adds a minute, so each resync row is checked against the
  // live position at its own time.
  advanceTo(10h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(vm->stop());
    start({window(10h, 60min, {kA, kB, kC})});
    run(vm->_playAt(PlaybackPosition{0, 1, 0us}));  // b plays
    const auto plays = mainPlayer().callsOf(Op::play).size();
    // One minute into b, so an offset of 0 shows that the successor started afresh rather than
    // inheriting b's offset.
    loop.advance(1min);

    run(vm->updateSegments(c.update, c.planId));
    const auto newPlays = mainPlayer().callsOf(Op::play).size() - plays;
    switch (c.outcome) {
      case Outcome::nothing:
      case Outcome::bookkeeping:
        EXPECT_EQ(newPlays, 0u);
        EXPECT_EQ(vm->nowPlaying()->id, c.playing);
        EXPECT_EQ(vm->currentPosition()->trackIndex, c.trackIndex);
        break;
      case Outcome::successor:
        EXPECT_EQ(newPlays, 1u);
        EXPECT_EQ(vm->nowPlaying()->id, c.playing);
        EXPECT_EQ(vm->currentPosition()->trackIndex, c.trackIndex);
        EXPECT_EQ(vm->currentPosition()->offset, 0us);
        break;
      case Outcome::resync: {
        EXPECT_EQ(newPlays, 1u);
        // Recomputed from the update at the same server time, so the check holds whichever minute
        // the row runs at.
        auto live = PlayerVm::resolvePlaybackPosition(vm->_serverNow(), c.update);
        ASSERT_TRUE(live);
        EXPECT_EQ(vm->currentPosition()->trackIndex, live->trackIndex);
        EXPECT_EQ(vm->currentPosition()->offset, live->offset);
        break;
      }
      case Outcome::stopped:
        EXPECT_FALSE(vm->isRunning());
        EXPECT_EQ(vm->errorMessage(), "Çalınacak parça bulunamadı.");
        break;
    }
    if (c.outcome != Outcome::stopped) {
      EXPECT_EQ(vm->planId(), c.planId);
      EXPECT_TRUE(vm->isRunning());
    }
  }
}

TEST_F(PlayerVmTest, AfterABookkeepingUpdateTheTrackAfterThePlayingOneInTheNewListFollows) {
  lasts(kA);
  advanceTo(10h);
  start({window(10h, 60min, {kB, kA, kC})});
  run(vm->_playAt(PlaybackPosition{0, 1, 0us}));  // a, 3 minutes
  run(vm->updateSegments({window(10h, 60min, {kA, kC})}, "p1"));
  EXPECT_EQ(vm->currentPosition()->trackIndex, 0u);
  // When a's three minutes end, the next track comes from the new list: c, after index 0.
  advanceTo(10h + 3min);
  EXPECT_EQ(vm->nowPlaying()->id, "c");
}

TEST_F(PlayerVmTest, AnUpdateWhileStoppedIsIgnoredAndOneWhileSilentResynchronises) {
  run(vm->updateSegments({window(10h, 60min, {kA})}, "p1"));
  EXPECT_TRUE(vm->segments().empty());

  advanceTo(9h);
  start({window(10h, 60min, {kA})});
  ASSERT_TRUE(vm->isSilent());
  // The new window covers 8:00 to 10:00, so the update ends the silence and b plays at once.
  run(vm->updateSegments({window(8h, 120min, {kB})}, "p1"));
  EXPECT_FALSE(vm->isSilent());
  EXPECT_EQ(vm->nowPlaying()->id, "b");
}

}  // namespace
}  // namespace tevano
