/*
 * Tests manual mode. Before each test, a four-song queue has its lengths registered, the clock is
 * set to 9:00 and the engine is switched to manual. playManualAt starts the queue at an index, and
 * the queue then plays once to its end. Next, previous, play/pause, seek and queue updates move
 * within the queue. The tests also check what failed or missing tracks, overlapping picks, mode
 * switches and stopPlayback leave playing, and what the lock and the state flags report.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

class ManualModeTest : public PlayerVmTest {
 protected:
  // The songs last 3, 2, 4 and 1 minutes, so the clock steps in the tests land on known track
  // ends.
  const std::vector<PlaylistMediaItem> queue{song("m1", "3:00"), song("m2", "2:00"),
                                             song("m3", "4:00"), song("m4", "1:00")};

  void SetUp() override {
    PlayerVmTest::SetUp();
    for (const auto& item : queue) lasts(item);
    advanceTo(9h);
    run(vm->setMode(PlayerMode::manual));
  }
};

TEST_F(ManualModeTest, AnIndexOutsideTheQueueDoesNothing) {
  const int before = notifications;
  const auto calls = mainPlayer().calls().size();
  // -1 and 4 lie just outside the four-track queue; neither changes the notifications, the index
  // or the player's calls.
  for (const int index : {-1, 4}) run(vm->playManualAt(venue, queue, index));
  EXPECT_EQ(notifications, before);
  EXPECT_FALSE(vm->manualIndex());
  EXPECT_EQ(mainPlayer().calls().size(), calls);
}

TEST_F(ManualModeTest, TheQueuePlaysOnceFromThePickedTrackToItsEnd) {
  const std::vector<PlaylistMediaItem> three(queue.begin(), queue.begin() + 3);
  run(vm->playManualAt(venue, three, 1));
  EXPECT_TRUE(lock->isOn());
  EXPECT_TRUE(vm->isManualPlaying());
  EXPECT_FALSE(vm->isBusy());
  // m2 lasts 2 minutes, so at this point it has ended and m3 is current.
  loop.advance(2min);
  EXPECT_EQ(vm->manualIndex(), 2);
  // Ten more minutes pass m3's end; the queue does not wrap back to m1, and the lock stays on with
  // nothing playing.
  loop.advance(10min);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(vm->isManualPlaying());
  EXPECT_EQ(vm->manualNowPlaying()->id, "m3");
  EXPECT_TRUE(lock->isOn());
  EXPECT_TRUE(mainPlayer().callsOf(Op::setVolume).empty());
}

TEST_F(ManualModeTest, NextOnTheLastAndPreviousOnTheFirstDoNothing) {
  run(vm->playManualAt(venue, queue, 3));
  // Index 3 is the last track, so next changes neither the index nor the plays; previous at index
  // 0 behaves the same.
  run(vm->manualNext());
  EXPECT_EQ(vm->manualIndex(), 3);
  run(vm->playManualAt(venue, queue, 0));
  run(vm->manualPrevious());
  EXPECT_EQ(vm->manualIndex(), 0);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"m4", "m1"}));
  // Away from the ends, next and previous each start a track: m2, then m1 again.
  run(vm->manualNext());
  run(vm->manualPrevious());
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"m4", "m1", "m2", "m1"}));
}

TEST_F(ManualModeTest, PlayPauseFollowsTheCurrentTrackAndTheLockFollowsIt) {
  const auto calls = mainPlayer().calls().size();
  // With nothing picked yet, play/pause makes no player call at all.
  run(vm->manualPlayPause());
  EXPECT_EQ(mainPlayer().calls().size(), calls);

  run(vm->playManualAt(venue, queue, 2));
  loop.advance(1min);
  run(vm->manualPlayPause());
  EXPECT_FALSE(vm->isManualPlaying());
  EXPECT_FALSE(lock->isOn());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::paused);
  // Ten paused minutes do not move the position, so the resume continues at 1 minute into m3.
  loop.advance(10min);
  run(vm->manualPlayPause());
  EXPECT_TRUE(vm->isManualPlaying());
  EXPECT_TRUE(lock->isOn());
  EXPECT_EQ(mainPlayer().position(), 1min);
  loop.advance(3min);  // the rest of m3, then m4
  EXPECT_EQ(vm->manualNowPlaying()->id, "m4");
}

TEST_F(ManualModeTest, PlayAfterTheQueueEndedOrAFailedPickStartsTheHighlightedTrack) {
  run(vm->playManualAt(venue, queue, 3));
  // m4 lasts 1 minute, so the queue has ended after 2; play/pause then replays the highlighted m4
  // instead of doing nothing.
  loop.advance(2min);
  ASSERT_FALSE(vm->nowPlaying());
  run(vm->manualPlayPause());
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"m4", "m4"}));
  EXPECT_TRUE(vm->isManualPlaying());

  // The failed pick still highlights m1, so once the failure is cleared, play/pause starts m1 and
  // clears the message.
  source->failStreamUrl("m1", std::make_exception_ptr(AudioSourceException("Geçici hata.")));
  run(vm->playManualAt(venue, queue, 0));
  ASSERT_EQ(vm->errorMessage(), "Geçici hata.");
  source->failStreamUrl("m1", nullptr);
  run(vm->manualPlayPause());
  EXPECT_EQ(playedIds(mainPlayer()).back(), "m1");
  EXPECT_EQ(vm->nowPlaying()->id, "m1");
  EXPECT_FALSE(vm->errorMessage());
}

TEST_F(ManualModeTest, ASeekPastTheEndEndsTheTrackAndTheNextFollows) {
  run(vm->playManualAt(venue, queue, 0));
  // One hour is far past m1's 3 minutes, so the seek ends the track and the queue moves on to m2.
  run(vm->manualSeek(1h));
  loop.runUntilIdle();
  EXPECT_EQ(vm->nowPlaying()->id, "m2");
}

TEST_F(ManualModeTest, TheCurrentTrackIsFollowedByItsIdThroughAReorder) {
  const std::vector<PlaylistMediaItem> abc(queue.begin(), queue.begin() + 3);
  run(vm->playManualAt(venue, abc, 1));
  // The reorder puts m2 first; the index follows its id to 0 without a new play, and next then
  // goes to the new index 1, which is m1.
  vm->updateManualQueue({abc[1], abc[0], abc[2]});
  EXPECT_EQ(vm->manualIndex(), 0);
  EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), 1u);
  run(vm->manualNext());
  EXPECT_EQ(vm->nowPlaying()->id, "m1");
}

TEST_F(ManualModeTest, ATrackThatLeftTheQueuePlaysToItsEndAndNothingFollows) {
  run(vm->playManualAt(venue, queue, 1));
  // m2 is dropped from the queue: it has no index but plays on for its 2 minutes, and nothing
  // follows it.
  vm->updateManualQueue({queue[0], queue[2]});
  EXPECT_FALSE(vm->manualIndex());
  EXPECT_TRUE(vm->isManualPlaying());
  loop.advance(10min);
  EXPECT_EQ(playedIds(mainPlayer()), std::vector<std::string>{"m2"});
  EXPECT_EQ(vm->nowPlaying()->id, "m2");
}

TEST_F(ManualModeTest, MissingTracksAreSkippedWithoutAMessage) {
  source->setMissing("m1");
  source->setMissing("m2");
  run(vm->playManualAt(venue, queue, 0));
  // Missing tracks are asked for and skipped in order until m3 plays, with no error shown.
  EXPECT_EQ(source->streamUrlRequests(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(vm->nowPlaying()->id, "m3");
  EXPECT_EQ(vm->manualIndex(), 2);
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_FALSE(vm->isBusy());
}

TEST_F(ManualModeTest, AFailedPickShowsItsMessageAndThePreviousTrackPlaysOn) {
  // An AudioSourceException shows its own message; any other exception shows its what() after a
  // fixed prefix.
  const struct {
    std::exception_ptr failure;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(AudioSourceException("Yetkisiz erişim.")), "Yetkisiz erişim."},
      {std::make_exception_ptr(std::runtime_error("reset")), "Çalma hatası: reset"},
  };
  for (const auto& c : cases) {
    // Each case starts from m1 playing, so the failed pick of m3 must leave m1 sounding while the
    // index already points at 2.
    run(vm->playManualAt(venue, queue, 0));
    source->failStreamUrl("m3", c.failure);
    run(vm->playManualAt(venue, queue, 2));
    EXPECT_EQ(vm->errorMessage(), c.message);
    EXPECT_EQ(vm->manualIndex(), 2);
    EXPECT_FALSE(vm->isManualPlaying());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_EQ(vm->nowPlaying()->id, "m1");
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    source->failStreamUrl("m3", nullptr);
  }
}

TEST_F(ManualModeTest, OverlappingPicksLetOnlyTheLatestSoundAndStepOnceAtItsEnd) {
  // Links take 1 s, so the first pick, m2, is still loading when the second, m3, arrives 300 ms
  // later; only m3 is ever played.
  source->setStreamUrlDelay(1s);
  auto first = vm->playManualAt(venue, queue, 1);
  loop.advance(300ms);
  auto second = vm->playManualAt(venue, queue, 2);
  loop.advance(2s);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_EQ(playedIds(mainPlayer()), std::vector<std::string>{"m3"});
  EXPECT_EQ(vm->manualNowPlaying()->id, "m3");
  EXPECT_EQ(vm->nowPlaying()->id, "m3");
  EXPECT_FALSE(vm->isBusy());
  // position, duration, the playing failures, one completion
  EXPECT_EQ(mainPlayer().activeListeners(), 4u);

  // 4 minutes is m3's length and 2 s is margin; m4 follows exactly once.
  loop.advance(4min + 2s);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(vm->manualNowPlaying()->id, "m4");
}

TEST_F(ManualModeTest, TheModeSwitchStopsTheOldModeAndRearmsTheAnnouncements) {
  run(vm->setMode(PlayerMode::scheduled));
  advanceTo(10h);
  const int before = notifications;
  // Setting the mode the engine already has sends no notification.
  run(vm->setMode(PlayerMode::scheduled));
  EXPECT_EQ(notifications, before);

  const auto n = announcementItem("n", "0:30");
  start({window(10h, 60min, {song("s1")})},
        {announcementAt(11h, AnnouncementInterruptMode::duckAndPlay, n)});
  ASSERT_TRUE(vm->isRunning());
  // Switching to manual stops the running plan and clears both now-playing values, but the one
  // announcement timer stays armed.
  run(vm->setMode(PlayerMode::manual));
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(lock->isOn());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(vm->manualNowPlaying());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::stopped);
  EXPECT_EQ(vm->announcementTimers().size(), 1u);

  run(vm->playManualAt(venue, queue, 0));
  // Switching back while a manual track plays stops it; with no plan running, no announcement
  // timer is left.
  run(vm->setMode(PlayerMode::scheduled));
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::stopped);
  EXPECT_FALSE(vm->isRunning());
  EXPECT_TRUE(vm->announcementTimers().empty());
}

TEST_F(ManualModeTest, StopPlaybackEndsTheTrackButKeepsModeQueueAndVenue) {
  run(vm->playManualAt(venue, queue, 1));
  run(vm->stopPlayback());
  EXPECT_FALSE(vm->manualNowPlaying());
  EXPECT_FALSE(lock->isOn());
  EXPECT_EQ(vm->position(), 0us);
  // After stopPlayback, next and previous play nothing, while the mode, the four-track queue and
  // the venue remain.
  run(vm->manualNext());
  run(vm->manualPrevious());
  EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), 1u);
  EXPECT_EQ(vm->mode(), PlayerMode::manual);
  EXPECT_EQ(vm->manualQueue().size(), 4u);
  EXPECT_TRUE(vm->venue());
}

TEST_F(ManualModeTest, APickEndsScheduledPlaybackAndAPlayStillLoadingForIt) {
  run(vm->setMode(PlayerMode::scheduled));
  advanceTo(10h);
  start({window(10h, 60min, {song("s1"), song("s2")})});
  source->setStreamUrlDelay(1s);
  // Starts another scheduled play that waits on the 1 s link delay; the pick arrives during that
  // wait, and the check below shows that only s1 and m1 are played.
  vm->_playAt(PlaybackPosition{0, 1, 0us}).detach();
  auto pick = vm->playManualAt(venue, queue, 0);
  loop.advance(3s);
  ASSERT_TRUE(pick.done());
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"s1", "m1"}));
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->watchdogTimer());
  EXPECT_FALSE(vm->completionSubscription());
}

}  // namespace
}  // namespace tevano
