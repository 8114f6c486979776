// Operations of the engine that overlap at their waits: the newest one decides what sounds, and
// what the engine reports agrees with what the players do.

#include <gtest/gtest.h>

#include <functional>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

const PlaylistMediaItem kA = song("a", "3:00");
const PlaylistMediaItem kB = song("b", "2:00");
const PlaylistMediaItem kC = song("c", "4:00");
const PlaylistMediaItem kD = song("d", "5:00");
constexpr auto kStop = AnnouncementInterruptMode::stopAndResume;
constexpr auto kDuck = AnnouncementInterruptMode::duckAndPlay;

std::vector<PlaylistSegment> morning() {
  return {window(10h, 60min, {kA, kB})};
}

TEST_F(PlayerVmTest, AStopWhileStartWaitsForTheClockLeavesNothingPlaying) {
  const struct {
    const char* name;
    std::function<Task<void>(PlayerVm&)> stop;
    PlayerMode mode;
  } cases[] = {
      {"Durdur", [](PlayerVm& engine) { return engine.stop(); }, PlayerMode::scheduled},
      {"the switch to manual", [](PlayerVm& engine) { return engine.setMode(PlayerMode::manual); },
       PlayerMode::manual},
      {"the blocked branch's stop", [](PlayerVm& engine) { return engine.stopPlayback(); },
       PlayerMode::scheduled},
  };
  Duration day = 0h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (vm->mode() != PlayerMode::scheduled) run(vm->setMode(PlayerMode::scheduled));
    advanceTo(day + 10h);
    day += 24h;
    const auto plays = mainPlayer().callsOf(Op::play).size();
    source->setDelay(2s);
    auto starting = begin(morning());
    loop.advance(1s);  // waiting for the schedule clock
    auto stopping = c.stop(*vm);
    loop.advance(10s);
    ASSERT_TRUE(starting.done());
    ASSERT_TRUE(stopping.done());
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_FALSE(vm->nowPlaying());
    EXPECT_FALSE(vm->watchdogTimer());
    EXPECT_FALSE(lock->isOn());
    EXPECT_EQ(vm->mode(), c.mode);
    EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), plays);
    source->setDelay(0s);
  }
}

TEST_F(PlayerVmTest, AnEmptyUpdateFollowedByAFullOneInOneTurnEndsStoppedAndSilent) {
  advanceTo(10h);
  start(morning());
  ASSERT_TRUE(vm->nowPlaying());
  mainPlayer().script().callDelay = 100ms;
  const std::size_t before = mainPlayer().calls().size();
  vm->updateSegments({}, "p1").detach();
  vm->updateSegments({window(10h, 60min, {kC})}, "p1").detach();
  loop.advance(10s);
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(lock->isOn());
  EXPECT_NE(mainPlayer().state(), AudioPlayerState::playing);
  EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), 1u);
  // Nothing asked of the player after the stop but the stop itself.
  for (const auto& op : ops(mainPlayer(), before)) EXPECT_EQ(op, Op::stop);
}

TEST_F(PlayerVmTest, AnUnreadableProgrammeOvertakesAPlayAndTheNextListPlaysAgain) {
  advanceTo(10h);
  start(morning());
  ASSERT_EQ(vm->nowPlaying()->id, "a");
  // A re-synchronisation still waiting for its link when the programme becomes unreadable.
  source->setStreamUrlDelay(2s);
  vm->updateSegments({window(10h, 60min, {kC, kD})}, "p2").detach();
  loop.advance(500ms);
  vm->awaitProgramme().detach();
  loop.advance(10s);
  EXPECT_TRUE(vm->isRunning());
  EXPECT_TRUE(vm->isSilent());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_NE(mainPlayer().state(), AudioPlayerState::playing);
  EXPECT_FALSE(vm->silenceTimer());
  EXPECT_TRUE(vm->segments().empty());
  // While silent the watchdog neither claims nor re-synchronises.
  const auto claims = source->claims().size();
  loop.advance(10min);
  EXPECT_EQ(source->claims().size(), claims);
  EXPECT_NE(mainPlayer().state(), AudioPlayerState::playing);

  source->setStreamUrlDelay(0s);
  vm->updateSegments({window(10h, 60min, {kC, kD})}, "p2").detach();
  loop.advance(1s);
  EXPECT_FALSE(vm->isSilent());
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
  EXPECT_TRUE(vm->watchdogTimer());
  EXPECT_TRUE(lock->isOn());
}

TEST_F(PlayerVmTest, AStopAnnouncementDuringTheFirstManualPickReplaysThePickWithTheLockOn) {
  const auto n = announcementItem("n", "0:05");
  lasts(n);
  advanceTo(11h + 59min);
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, n)});
  run(vm->setMode(PlayerMode::manual));
  source->setStreamUrlDelay(2s);
  advanceTo(11h + 59min + 59s);
  vm->playManualAt(venue, {kA, kB}, 0).detach();  // still waits for its link at 12:00
  loop.advance(30s);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"n", "a"}));
  EXPECT_EQ(vm->nowPlaying()->id, "a");
  EXPECT_TRUE(vm->isManualPlaying());
  EXPECT_TRUE(lock->isOn());
}

TEST_F(PlayerVmTest, AnAbandonedSkipChainDoesNotSilenceANewerPlay) {
  for (const auto& id : {"a", "b", "c"}) source->setMissing(id);
  mainPlayer().script().callDelay = 100ms;
  advanceTo(10h);
  auto starting = begin({window(10h, 60min, {kA, kB, kC})});
  loop.runUntilIdle();  // the chain has run out and stops the player to go silent
  ASSERT_EQ(source->streamUrlRequests().size(), 3u);
  vm->updateSegments({window(10h, 60min, {kD})}, "p1").detach();
  loop.advance(2s);
  ASSERT_TRUE(starting.done());
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(vm->nowPlaying()->id, "d");
  EXPECT_FALSE(vm->isSilent());
  EXPECT_FALSE(vm->silenceTimer());
  advanceTo(10h + 5min + 1s);
  EXPECT_EQ(source->claims().size(), 1u);  // the watchdog still watches
}

TEST_F(PlayerVmTest, ADeselectAndReselectInOneTurnKeepsTheWindowsOrder) {
  for (const auto& track : {kA, kB, kC}) lasts(track);
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB, kC})});
  source->setStreamUrlDelay(1s);
  vm->updateSegments({window(10h, 60min, {kB, kC})}, "p1").detach();
  vm->updateSegments({window(10h, 60min, {kA, kB, kC})}, "p1").detach();
  advanceTo(10h + 1s + 2min + 5s);  // b from 10:00:01 for 2:00, then what follows it
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PlayerVmTest, ACompletionBeforeThePlayTakesEffectIsFollowedByTheNextTrack) {
  // The media ends at 1:00 although its text says 3:00; the live offset lies past its end.
  (*lengths)[testing::FakeAudioSource::defaultUrl(kA)] = 1min;
  lasts(kB);
  mainPlayer().script().callDelay = 100ms;
  advanceTo(10h + 2min);
  auto starting = begin(morning());
  loop.advance(5s);
  ASSERT_TRUE(starting.done());
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(vm->nowPlaying()->id, "b");
}

TEST_F(PlayerVmTest, AnEndedManualQueueIsNotReplayedByAStopAnnouncement) {
  const auto n = announcementItem("n", "0:05");
  lasts(n);
  lasts(kB);
  advanceTo(11h);
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, n)});
  run(vm->setMode(PlayerMode::manual));
  run(vm->playManualAt(venue, {kA, kB}, 1));
  advanceTo(11h + 5min);  // b has played to its end: the queue has ended
  ASSERT_FALSE(vm->isManualPlaying());
  advanceTo(12h + 1min);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"b", "n"}));
  EXPECT_FALSE(vm->isManualPlaying());
}

TEST_F(PlayerVmTest, ADuckAnnouncementStillPreparingEndsAtAStop) {
  const auto n = announcementItem("n", "0:10");
  lasts(n);
  const struct {
    const char* name;
    Duration stopAfter;  // from the fire time: 0.2 s fades down, 1 s waits for the link
    bool toManual;
  } cases[] = {
      {"Durdur while fading down", 200ms, false},
      {"Durdur while fetching the link", 1s, false},
      {"manual while fetching the link", 1s, true},
  };
  Duration base = 0h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (vm->mode() != PlayerMode::scheduled) run(vm->setMode(PlayerMode::scheduled));
    advanceTo(base + 11h + 59min);
    start({window(11h, 2h, {song("long", "60:00")})}, {announcementAt(12h, kDuck, n)});
    source->setStreamUrlDelay(2s);
    advanceTo(base + 12h + c.stopAfter);
    if (c.toManual) {
      vm->setMode(PlayerMode::manual).detach();
    } else {
      vm->stop().detach();
    }
    advanceTo(base + 12h + 1min);
    for (std::size_t i = 1; i < players->players().size(); ++i) {
      EXPECT_TRUE(players->player(i)->callsOf(Op::play).empty());
    }
    EXPECT_FALSE(vm->isAnnouncementActive());
    source->setStreamUrlDelay(0s);
    base += 24h;
  }
}

TEST_F(PlayerVmTest, ManualAnnouncementsFollowTheScheduleClockWithoutAStart) {
  // The PC keeps UTC: its wall clock reads three hours behind the schedule clock.
  ScopedLocalTimeZone pc(TimeZone::utc());
  const auto n = announcementItem("n", "0:05");
  lasts(n);
  advanceTo(11h + 58min);
  run(vm->setMode(PlayerMode::manual));
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, n)});
  run(vm->playManualAt(venue, {song("long", "60:00")}, 0));
  advanceTo(12h + 2s);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"long", "n"}));
}

TEST_F(PlayerVmTest, TheNewDaysAnnouncementsAreArmedWhenTheProgrammeRollsOverFirst) {
  const auto n = announcementItem("n", "0:05");
  lasts(n);
  advanceTo(23h + 50min);
  start({window(10h, 60min, {kA})});  // silent until tomorrow's window
  // The day programme's clock runs 5 s ahead of the engine's: it hands in the new day's
  // announcements while the engine still reads the old date.
  advanceTo(23h + 59min + 56s);
  vm->updateScheduledAnnouncements(
      {announcementAt(30s, kStop, n), announcementAt(8h, kStop, announcementItem("m", "0:05"))});
  advanceTo(24h + 10s);
  EXPECT_EQ(vm->announcementTimers().size(), 2u);
  advanceTo(24h + 1min);
  EXPECT_EQ(playedIds(mainPlayer()), std::vector<std::string>{"n"});
  EXPECT_EQ(mainPlayer().callsOf(Op::play).back().at, day() + 24h + 30s);
}

}  // namespace
}  // namespace tevano
