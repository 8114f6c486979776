/*
 * Drives PlayerPageState through the PlayerPageTest fixture's fake source, players, store and
 * event loop, and checks what the page offers its screen. Each test restores or emits state
 * through the fixture, lets the loop run until idle or advances its clock, then reads the page and
 * the view-models it sits over (venueVm, musicVm, playerVm). The tests cover when the
 * playback-state watch starts relative to drawn frames and blocks, how programme updates reach the
 * player in scheduled and manual mode, the change-branch dialog, the clock, the track list, the
 * status panel and the manual controls. Order matters: work the page queues only takes effect
 * after loop.runUntilIdle() or loop.advance().
 */
#include "app/view/player_page/player_page_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/view/player_page/manual_controls_state.h"
#include "player_page_fixture.h"

namespace tevano {
namespace {

using Op = testing::FakeAudioPlayer::Op;

// The page is built by hand rather than through show(), so the test can check the state between
// construction and the first frameDrawn() call. Constructing it already makes the music view-model
// once.
TEST_F(PlayerPageTest, TheFirstUnblockedDrawingWatchesOnceAfterItsFrame) {
  restore(branch());
  page = std::make_unique<PlayerPageState>(scope());
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 0);  // not before the frame is shown
  EXPECT_EQ(musicMade, 1);
  // Only the first frame drawn after construction starts the watch, and by then the venue is known
  // with branch id b1.
  page->frameDrawn();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
  ASSERT_TRUE(musicVm->venue());
  EXPECT_EQ(musicVm->venue()->branchId, "b1");

  // Further drawings and frames of the same unblocked period watch no more.
  emitProgramme({allDay({songItem("a")})});
  // Advancing 5s also lets any delayed or repeated work run, so a second watch would show up here
  // if programmes or later frames started one.
  loop.advance(5s);
  page->frameDrawn();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
  EXPECT_EQ(page->view(), "normal");
}

// The count is cumulative. A blocked start watches nothing, the first claim plus a frame brings it
// to 1, and the takeover plus the second claim brings it to 2.
TEST_F(PlayerPageTest, EachEndOfABlockWatchesExactlyOnceMore) {
  restore(branch(), "Bu şube başka bir cihazda açık.");
  show();
  EXPECT_EQ(page->view(), "blocked");
  EXPECT_EQ(page->blockedMessage(), "Bu şube başka bir cihazda açık.");
  EXPECT_EQ(source->playbackStateWatches(), 0);

  run(venueVm->retryClaim());  // the claim succeeds
  EXPECT_EQ(page->view(), "normal");
  EXPECT_EQ(source->playbackStateWatches(), 0);
  // Two frames in one idle period still count as one watch.
  page->frameDrawn();
  page->frameDrawn();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);

  // Taken over, then claimed back: one more watch.
  source->emitConnection(ConnectionStatus::takenOver);
  loop.runUntilIdle();
  ASSERT_TRUE(venueVm->isBlocked());
  // A takeover clears watchStarted, which lets the next unblocked frame watch again. A frame drawn
  // while still blocked does not watch.
  EXPECT_FALSE(page->watchStarted());
  page->frameDrawn();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
  run(venueVm->retryClaim());
  page->frameDrawn();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 2);
}

TEST_F(PlayerPageTest, ABlockWithoutAMessageShowsTheFallbackText) {
  // The branch is written to the store directly and the only scripted claim fails without a
  // message, so loadPersisted ends blocked. The page then shows its own fallback text because the
  // view-model has none.
  store->put(VenueVm::kStorageKey, branch().toJson().dump());
  source->scriptClaims({ClaimResult{false, std::nullopt}});
  run(venueVm->loadPersisted());
  show();
  ASSERT_EQ(page->view(), "blocked");
  ASSERT_FALSE(venueVm->blockedMessage());
  EXPECT_EQ(page->blockedMessage(), "Bu şube başka bir cihazda aktif.");
}

// Stopping is not a one-off reaction to the takeover. Any later venue notification that still
// reports blocked stops a player that was restarted behind the page's back.
TEST_F(PlayerPageTest, EveryNotificationWhileBlockedStopsPlaybackAgain) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());

  source->emitConnection(ConnectionStatus::takenOver);
  loop.runUntilIdle();
  ASSERT_TRUE(venueVm->isBlocked());
  EXPECT_FALSE(playerVm->isRunning());

  // Playback started again while still blocked is stopped by the next notification.
  run(playerVm->start(branch(), musicVm->activeSegments(), "p1", {}));
  ASSERT_TRUE(playerVm->isRunning());
  source->scriptClaims({ClaimResult::failure("Hâlâ başka cihazda.")});
  run(venueVm->retryClaim());
  ASSERT_TRUE(venueVm->isBlocked());
  EXPECT_FALSE(playerVm->isRunning());
}

// A programme update while stopped hands the player only the scheduled announcements. Segments
// stay empty and the plan id stays empty even though the update carried p2.
TEST_F(PlayerPageTest, StoppedScheduledPlaybackTakesOnlyTheAnnouncements) {
  restore(branch());
  show();
  const std::vector<ResolvedScheduledAnnouncement> announcements = {
      {.fireTime = 10h, .item = announcementItem("n1", "0:30")}};
  // The arguments are segments, announcements, whether the branch may change songs, and a plan id.
  emitProgramme({allDay({songItem("a")})}, announcements, true, "p2");
  ASSERT_EQ(playerVm->scheduledAnnouncements().size(), 1u);
  EXPECT_EQ(playerVm->scheduledAnnouncements()[0].item.id, "n1");
  EXPECT_TRUE(playerVm->segments().empty());
  EXPECT_EQ(playerVm->planId(), "");
}

// While running, the same kind of update also replaces the segments and the plan. The three-track
// day becomes one segment with a, b and c, under plan p9.
TEST_F(PlayerPageTest, RunningScheduledPlaybackAlsoTakesTheActiveSegmentsAndPlan) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());

  const std::vector<ResolvedScheduledAnnouncement> announcements = {
      {.fireTime = 20h, .item = announcementItem("n2", "0:30")}};
  emitProgramme({allDay({songItem("a"), songItem("b"), songItem("c")})}, announcements, true, "p9");
  EXPECT_EQ(playerVm->planId(), "p9");
  ASSERT_EQ(playerVm->segments().size(), 1u);
  EXPECT_EQ(idsOf(playerVm->segments()[0].tracks), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(playerVm->scheduledAnnouncements().size(), 1u);
  EXPECT_EQ(playerVm->scheduledAnnouncements()[0].item.id, "n2");
}

TEST_F(PlayerPageTest, InManualModeTheAnnouncementsArriveBeforeTheQueue) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->setMode("manual");
  loop.runUntilIdle();
  ASSERT_EQ(playerVm->mode(), PlayerMode::manual);

  std::vector<std::string> announcementsSeenWithQueue;
  // Earlier programmes carried no announcements. If the queue were set first, this listener would
  // see a queue of three with an empty announcement list and record nothing. A recorded n3
  // therefore shows the announcements were already in place when the queue changed.
  playerVm->addListener([&] {
    if (playerVm->manualQueue().size() == 3 && !playerVm->scheduledAnnouncements().empty()) {
      announcementsSeenWithQueue.push_back(playerVm->scheduledAnnouncements()[0].item.id);
    }
  });
  emitProgramme({allDay({songItem("a"), songItem("b"), songItem("c")})},
                {{.fireTime = 20h, .item = announcementItem("n3", "0:30")}});
  EXPECT_EQ(idsOf(playerVm->manualQueue()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(announcementsSeenWithQueue.empty());
  EXPECT_EQ(announcementsSeenWithQueue[0], "n3");
}

// Losing the right to change songs hides the mode toggle and forces the player back to scheduled
// mode.
TEST_F(PlayerPageTest, ABranchThatMayNoLongerChangeSongsLeavesManualMode) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  EXPECT_TRUE(page->showsModeToggle());
  page->setMode("manual");
  loop.runUntilIdle();
  ASSERT_TRUE(page->manual());

  emitProgramme({allDay({songItem("a")})}, {}, false);
  EXPECT_FALSE(page->showsModeToggle());
  EXPECT_EQ(playerVm->mode(), PlayerMode::scheduled);
}

TEST_F(PlayerPageTest, TheChangeBranchDialogHasThreeWaysOut) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());

  // "Vazgeç" and a tap outside change nothing.
  for (const QVariant& result : {QVariant(false), QVariant()}) {
    page->confirmChangeBranch();
    EXPECT_TRUE(page->changeBranchDialogOpen());
    page->closeChangeBranchDialog(result);
    loop.runUntilIdle();
    EXPECT_FALSE(page->changeBranchDialogOpen());
    EXPECT_TRUE(playerVm->isRunning());
    EXPECT_TRUE(venueVm->venue());
    EXPECT_TRUE(source->releases().empty());
  }

  // "Evet, Değiştir" stops playback, then unregisters.
  page->confirmChangeBranch();
  // Only true unregisters. The player stops first, then exactly one release is sent, the venue and
  // its stored key are removed, and the page shows no view.
  page->closeChangeBranchDialog(QVariant(true));
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_FALSE(venueVm->venue());
  EXPECT_EQ(source->releases().size(), 1u);
  EXPECT_EQ(page->view(), "none");
  EXPECT_FALSE(store->value(VenueVm::kStorageKey).has_value());
}

TEST_F(PlayerPageTest, APlayerThatFailsToStopStillLetsTheBranchGo) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  page->start();
  loop.runUntilIdle();
  // The first fake player is made to throw on stop. The failure is logged (the test looks for a
  // line containing durdurma), and unregistering still goes ahead.
  players->player(0)->failCalls(Op::stop, std::make_exception_ptr(std::runtime_error("ses")));
  page->confirmChangeBranch();
  page->closeChangeBranchDialog(QVariant(true));
  loop.runUntilIdle();
  EXPECT_FALSE(venueVm->venue());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().find("durdurma"), std::string::npos);
}

TEST_F(PlayerPageTest, ADialogAnsweredAfterTheScreenWentDoesNothing) {
  restore(branch());
  show();
  page->confirmChangeBranch();
  // An answer that arrives after dispose() is ignored: the venue stays and nothing is released.
  page->dispose();
  page->closeChangeBranchDialog(QVariant(true));
  loop.runUntilIdle();
  EXPECT_TRUE(venueVm->venue());
  EXPECT_TRUE(source->releases().empty());
}

TEST_F(PlayerPageTest, TheClockTicksEverySecondAndTheDateStaysWithTheDay) {
  restore(branch(false, ""));
  show();
  EXPECT_EQ(page->title(), "Çalar");
  // The loop starts at 03:00:00 local time on 2026-01-01; go to one second before midnight.
  loop.advance(20h + 59min + 59s);
  EXPECT_EQ(page->dateTimeText(), "01.01.2026 • 23:59:59");
  int ticks = 0;
  // clockChanged is counted from here, so only the tick across midnight is seen.
  QObject::connect(page.get(), &PlayerPageState::clockChanged, [&] { ++ticks; });
  // One more second crosses midnight and emits exactly one clockChanged. The time then reads
  // 00:00:00, but the date comes from musicVm's day rather than the wall clock.
  loop.advance(1s);
  EXPECT_EQ(ticks, 1);
  // The clock turns over; the date is the programme's day, whatever the clock says.
  EXPECT_EQ(page->dateTimeText().toStdString(),
            player_page::formatDate(musicVm->day()) + " • 00:00:00");
  // After dispose() three more seconds pass without a tick, so the page's timer no longer fires.
  page->dispose();
  loop.advance(3s);
  EXPECT_EQ(ticks, 1);
}

TEST_F(PlayerPageTest, WidthThresholdFollowsTheWindow) {
  restore(branch());
  show();
  // The threshold is 1000: exactly 1000 counts as wide, and a fractional 999.5 does not.
  page->setWindowWidth(1000);
  EXPECT_TRUE(page->wide());
  page->setWindowWidth(999.5);
  EXPECT_FALSE(page->wide());
}

// --- the track list

TEST_F(PlayerPageTest, TheListShowsTheSpinnerTheErrorOrTheEmptyText) {
  restore(branch());
  show();
  // The list moves from loading to error to empty. An error clears the rows and disables start.
  EXPECT_EQ(page->listState(), "loading");  // watched, nothing arrived yet
  source->emitPlaybackState(PlaybackStateUpdate::failure("Plan bulunamadı."));
  loop.runUntilIdle();
  EXPECT_EQ(page->listState(), "error");
  EXPECT_EQ(page->listError(), "Plan bulunamadı.");
  EXPECT_TRUE(page->trackModel().rows().empty());
  EXPECT_FALSE(page->startEnabled());

  // An empty segment list counts as an empty day, which is distinct from an error, and it stays
  // empty after switching to manual mode.
  emitProgramme({});
  EXPECT_EQ(page->listState(), "empty");
  page->setMode("manual");
  loop.runUntilIdle();
  EXPECT_EQ(page->listState(), "empty");
}

TEST_F(PlayerPageTest, ABranchThatMayNotChangeSongsGetsDimmedRowsThatIgnoreTaps) {
  // branch(false) may not change songs. Its rows are dimmed, show no checkbox and are disabled,
  // and both taps and toggles leave every track active.
  restore(branch(false));
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})}, {}, false);
  ASSERT_EQ(page->trackModel().rows().size(), 2u);
  for (const auto& row : page->trackModel().rows()) {
    EXPECT_TRUE(row.dimmed());
    EXPECT_FALSE(row.showsCheckbox());
    EXPECT_FALSE(row.enabled());
  }
  page->tapTrack(0);
  page->toggleTrack(1);
  EXPECT_TRUE(musicVm->isActive(songItem("a")));
  EXPECT_TRUE(musicVm->isActive(songItem("b")));
  EXPECT_FALSE(page->showsModeToggle());
}

TEST_F(PlayerPageTest, ATrackListedTwiceIsToggledInBothRows) {
  restore(branch());
  show();
  const auto a = songItem("a");
  // Rows are per placement, not per track. a appears in both windows, so rows 0 and 2 share one
  // active flag. Tapping row 2 turns a off in both rows while b in row 1 stays on, and toggling
  // row 0 turns a back on in row 2.
  emitProgramme({PlaylistSegment{.start = 0h, .duration = 12h, .tracks = {a, songItem("b")}},
                 PlaylistSegment{.start = 12h, .duration = 12h, .tracks = {a}}});
  ASSERT_EQ(rowTitles(), (std::vector<std::string>{"Şarkı a", "Şarkı b", "Şarkı a"}));
  EXPECT_TRUE(page->trackModel().rows()[2].isActive);
  page->tapTrack(2);
  EXPECT_FALSE(page->trackModel().rows()[0].isActive);
  EXPECT_FALSE(page->trackModel().rows()[2].isActive);
  EXPECT_TRUE(page->trackModel().rows()[1].isActive);
  page->toggleTrack(0);
  EXPECT_TRUE(page->trackModel().rows()[2].isActive);
}

TEST_F(PlayerPageTest, ManualRowsPlayPauseOrPlayAndOnlyTheCurrentIsMarked) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b"), songItem("c")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->nowPlaying());
  // In scheduled mode no row is marked current, even while a track plays.
  for (const auto& row : page->trackModel().rows()) EXPECT_FALSE(row.isCurrent);

  page->setMode("manual");
  loop.runUntilIdle();
  // In manual mode, tapping a row that is not current plays it, tapping the current row pauses it,
  // and only the current row has isCurrent and the equaliser.
  page->tapTrack(1);
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->manualNowPlaying());
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");
  EXPECT_TRUE(playerVm->isManualPlaying());
  const auto& rows = page->trackModel().rows();
  EXPECT_EQ((std::vector<bool>{rows[0].isCurrent, rows[1].isCurrent, rows[2].isCurrent}),
            (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(rows[1].showsEqualiser());

  page->tapTrack(1);  // the current row pauses
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isManualPlaying());
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");
  page->tapTrack(2);  // another row plays that one
  loop.runUntilIdle();
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "c");
  EXPECT_TRUE(playerVm->isManualPlaying());
}

TEST_F(PlayerPageTest, WithoutAVenueManualRowsAreDisabled) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->setMode("manual");
  loop.runUntilIdle();
  EXPECT_TRUE(page->trackModel().rows()[0].enabled());
  // The moment between unregistering and the move to registration.
  run(venueVm->unregister());
  ASSERT_EQ(page->view(), "none");
  ASSERT_EQ(page->trackModel().rows().size(), 2u);
  for (const auto& row : page->trackModel().rows()) EXPECT_FALSE(row.enabled());
  page->tapTrack(0);
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->manualNowPlaying());
}

TEST_F(PlayerPageTest, MovingTheFirstOfThreeToTheEndReportsZeroAndThree) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b"), songItem("c")})});
  page->setMode("manual");
  loop.runUntilIdle();
  // The target is an index in the list before removal: moving 0 to 3 puts a after c (b, c, a), and
  // moving 2 to 0 brings it back to the front.
  page->moveManual(0, 3);
  EXPECT_EQ(idsOf(musicVm->manualTracks()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Şarkı b", "Şarkı c", "Şarkı a"}));
  page->moveManual(2, 0);
  EXPECT_EQ(idsOf(musicVm->manualTracks()), (std::vector<std::string>{"a", "b", "c"}));
}

// --- the status panel

TEST_F(PlayerPageTest, SilenceBetweenWindowsIsRunningWithNothingPlaying) {
  restore(branch());
  show();
  // Only a window later in the day: started now, the engine waits in silence.
  emitProgramme({PlaylistSegment{.start = 20h, .duration = 1h, .tracks = {songItem("a")}}});
  EXPECT_TRUE(page->startEnabled());
  EXPECT_FALSE(page->stopEnabled());
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());
  EXPECT_EQ(page->statusText(), "Şu an çalmıyor");
  EXPECT_FALSE(page->hasNowPlaying());
  EXPECT_FALSE(page->startEnabled());
  EXPECT_TRUE(page->stopEnabled());
  page->stop();
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isRunning());
}

// A day programme that cannot be read for a while (a restarted database reporting the plan
// absent, the connection lost) must not stop an unattended player for good: it waits, running
// and silent, and plays again when the programme is back. The owner's empty plan still stops.
TEST_F(PlayerPageTest, AnUnreadableProgrammeSilencesRunningPlaybackUntilItIsBack) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_EQ(page->statusText(), "Çalıyor: Şarkı a");
  // The first player is kept so that its state can be checked across the silence.
  auto main = players->player(0);

  // A failure update while running keeps the player running but silent and stops the audio. The
  // failure shows as a list error rather than a player error, and no silence timer is armed.
  source->emitPlaybackState(PlaybackStateUpdate::failure("Yayın planı bulunamadı."));
  loop.runUntilIdle();
  EXPECT_TRUE(playerVm->isRunning());
  EXPECT_TRUE(playerVm->isSilent());
  EXPECT_EQ(main->state(), AudioPlayerState::stopped);
  EXPECT_EQ(page->statusText(), "Şu an çalmıyor");
  EXPECT_TRUE(page->stopEnabled());
  EXPECT_FALSE(page->hasPlayerError());
  EXPECT_EQ(page->listError().toStdString(), "Yayın planı bulunamadı.");
  // Nothing to wake for meanwhile: no retry, no watchdog work while silent.
  EXPECT_FALSE(playerVm->silenceTimer().has_value());
  // An hour later it is still silent, since nothing retries on its own.
  loop.advance(1h);
  EXPECT_TRUE(playerVm->isSilent());

  // The same programme as before still counts as a change: the live position is joined.
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  EXPECT_TRUE(playerVm->isRunning());
  EXPECT_FALSE(playerVm->isSilent());
  EXPECT_EQ(main->state(), AudioPlayerState::playing);
  EXPECT_TRUE(page->hasNowPlaying());
  // The unavailability is logged exactly once.
  EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                          [](const std::string& line) {
                            return line.starts_with("[Player] the day programme is unavailable");
                          }),
            1);

  // The owner's plan read without a window for today is the owner's word: playback stops.
  emitProgramme({});
  // An empty programme, as opposed to a failure, stops the player and shows kNoTracksText.
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_EQ(page->playerError().toStdString(), PlayerVm::kNoTracksText);
}

// A Listen the backend refuses for a while ends the programme stream: the programme is watched
// again, the screen keeps saying it cannot be read, and the player joins the live position as
// soon as the programme comes back.
TEST_F(PlayerPageTest, AProgrammeRefusedForAWhileIsFollowedAgainAndPlaybackRejoins) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->start();
  loop.runUntilIdle();
  ASSERT_EQ(page->statusText(), "Çalıyor: Şarkı a");
  auto main = players->player(0);

  // The refusal arrives as an exception on the watch, not as a failure update. It ends the stream,
  // so the page watches again later.
  const auto refused = std::make_exception_ptr(std::runtime_error("permission denied"));
  source->refusePlaybackState(refused);
  loop.runUntilIdle();
  EXPECT_TRUE(playerVm->isSilent());
  loop.advance(5s);  // watched again, refused again
  EXPECT_EQ(source->playbackStateWatches(), 2);
  // After the second refusal, 10 more seconds are enough for a third watch.
  source->refusePlaybackState(refused);
  loop.advance(10s);
  EXPECT_EQ(source->playbackStateWatches(), 3);
  // While refused, the list shows MusicVm::kGenericError rather than the exception's text.
  EXPECT_EQ(page->listError().toStdString(), MusicVm::kGenericError);
  EXPECT_TRUE(playerVm->isRunning());
  EXPECT_TRUE(playerVm->isSilent());

  // A programme coming back ends the silence, resumes playing and clears the list error.
  emitProgramme({allDay({songItem("a"), songItem("c")})});
  EXPECT_FALSE(playerVm->isSilent());
  EXPECT_EQ(main->state(), AudioPlayerState::playing);
  EXPECT_TRUE(page->hasNowPlaying());
  EXPECT_EQ(page->listError().toStdString(), "");
}

TEST_F(PlayerPageTest, AnUnreadableProgrammeLeavesManualModeAndItsTrackAlone) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->setMode("manual");
  loop.runUntilIdle();
  ASSERT_EQ(playerVm->mode(), PlayerMode::manual);
  page->tapTrack(1);
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isManualPlaying());

  // In manual mode a failure update changes neither the mode, the playing track nor the queue. The
  // next programme extends the queue to a, b, c and keeps b current.
  source->emitPlaybackState(PlaybackStateUpdate::failure("Bağlantı hatası."));
  loop.runUntilIdle();
  EXPECT_EQ(playerVm->mode(), PlayerMode::manual);
  EXPECT_TRUE(playerVm->isManualPlaying());
  EXPECT_EQ(idsOf(playerVm->manualQueue()), (std::vector<std::string>{"a", "b"}));

  emitProgramme({allDay({songItem("a"), songItem("b"), songItem("c")})});
  EXPECT_EQ(playerVm->mode(), PlayerMode::manual);
  EXPECT_EQ(idsOf(playerVm->manualQueue()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(playerVm->manualNowPlaying().has_value());
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");
}

TEST_F(PlayerPageTest, WhileBusyBothButtonsAreOff) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  // A 5s delay on the stream URL keeps the start busy. Both buttons are off and a second press is
  // ignored, so after 6s exactly one stream URL was requested.
  source->setStreamUrlDelay(5s);
  page->start();
  loop.runUntilIdle();
  ASSERT_TRUE(page->isBusy());
  EXPECT_FALSE(page->startEnabled());
  EXPECT_FALSE(page->stopEnabled());
  page->start();  // a second press while busy starts nothing
  loop.advance(6s);
  EXPECT_FALSE(page->isBusy());
  EXPECT_EQ(page->statusText(), "Çalıyor: Şarkı a");
  EXPECT_EQ(source->streamUrlRequests().size(), 1u);
}

TEST_F(PlayerPageTest, AllTracksDeselectedStillStartsAndShowsTheEnginesText) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  // With its only track toggled off, start is still on offer. Pressing it leaves the player
  // stopped, with kNoTracksText as the player error.
  page->toggleTrack(0);
  EXPECT_TRUE(page->startEnabled());
  page->start();
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_TRUE(page->hasPlayerError());
  EXPECT_EQ(page->playerError().toStdString(), PlayerVm::kNoTracksText);
}

// Windows that all last no time: "Başlat" says why nothing plays and stays on offer, rather
// than a running engine that shows only "Şu an çalmıyor".
TEST_F(PlayerPageTest, ADayOfWindowsThatLastNoTimeSaysThereIsNothingToPlay) {
  restore(branch());
  show();
  // Two windows of zero length still list their tracks. Start nevertheless fails, reports that
  // nothing can be played and stays enabled, while stop stays off.
  emitProgramme({PlaylistSegment{.start = 0h, .duration = 0h, .tracks = {songItem("a")}},
                 PlaylistSegment{.start = 12h, .duration = 0h, .tracks = {songItem("b")}}});
  ASSERT_EQ(page->listState().toStdString(), "tracks");
  page->start();
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_EQ(page->statusText(), "Şu an çalmıyor");
  EXPECT_TRUE(page->hasPlayerError());
  EXPECT_EQ(page->playerError().toStdString(), "Çalınacak parça bulunamadı.");
  EXPECT_TRUE(page->startEnabled());
  EXPECT_FALSE(page->stopEnabled());
}

TEST_F(PlayerPageTest, ProgressFollowsTheEnginesPositionAndDuration) {
  restore(branch());
  // Every media source reports 200s, so the duration reads 3:20. After 3s the progress fraction
  // lies above 0 and at most 1.
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> { return 200s; };
  show();
  emitProgramme({allDay({songItem("a", "3:20")})});
  page->start();
  loop.runUntilIdle();
  loop.advance(3s);
  ASSERT_TRUE(page->hasNowPlaying());
  EXPECT_EQ(page->durationText(), "3:20");
  EXPECT_GT(page->progressFraction(), 0.0);
  EXPECT_LE(page->progressFraction(), 1.0);
}

// The engine reports a position every 100 ms; the screen redraws its progress only when the
// shown time moves (once a second) and the rest only when something else changes.
TEST_F(PlayerPageTest, PositionEventsRedrawOnlyWhatTheyChange) {
  restore(branch());
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> { return 200s; };
  // From 1.5s, advancing 4s to 5.5s crosses the second marks 2, 3, 4 and 5. That gives about four
  // progressChanged out of some forty position events, with a tolerance of 3 to 5, and no
  // playerChanged.
  players->defaults().positionInterval = 100ms;
  show();
  emitProgramme({allDay({songItem("a", "3:20")})});
  page->start();
  loop.runUntilIdle();
  loop.advance(1500ms);
  ASSERT_TRUE(page->hasNowPlaying());
  int playerChanges = 0;
  int progressChanges = 0;
  QObject::connect(page.get(), &PlayerPageState::playerChanged, [&] { ++playerChanges; });
  QObject::connect(page.get(), &PlayerPageState::progressChanged, [&] { ++progressChanges; });
  const QString shownBefore = page->positionText();
  loop.advance(4s);
  EXPECT_EQ(playerChanges, 0);
  EXPECT_GE(progressChanges, 3);
  EXPECT_LE(progressChanges, 5);
  EXPECT_NE(page->positionText(), shownBefore);
}

// --- the manual controls

TEST_F(PlayerPageTest, ManualControlsWithoutATrackAreOff) {
  restore(branch());
  show();
  emitProgramme({allDay({songItem("a")})});
  page->setMode("manual");
  loop.runUntilIdle();
  // ManualControlsState reads from the page given to setPage. With no track it shows a prompt and
  // a 0 to 1 slider, ignores drag, and next, previous and play-pause start nothing.
  ManualControlsState controls;
  controls.setPage(page.get());
  EXPECT_FALSE(controls.hasTrack());
  EXPECT_EQ(controls.title(), "Listeden bir parça seçin");
  EXPECT_EQ(controls.sliderMax(), 1.0);
  EXPECT_EQ(controls.sliderValue(), 0.0);
  controls.drag(0.5);
  EXPECT_FALSE(controls.dragging());
  controls.next();
  controls.previous();
  controls.playPause();
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->manualNowPlaying());
}

TEST_F(PlayerPageTest, DraggingShowsTheThumbAndReleasingSeeksToTheRoundedValue) {
  restore(branch());
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> { return 180s; };
  show();
  emitProgramme({allDay({songItem("a"), songItem("b")})});
  page->setMode("manual");
  loop.runUntilIdle();
  page->tapTrack(0);
  loop.runUntilIdle();
  loop.advance(2s);
  ManualControlsState controls;
  controls.setPage(page.get());
  ASSERT_TRUE(controls.hasTrack());
  EXPECT_EQ(controls.title(), "Şarkı a");
  EXPECT_TRUE(controls.isPlaying());
  // Slider units are milliseconds, so a 180s track gives a maximum of 180000.
  EXPECT_EQ(controls.sliderMax(), 180000.0);

  int changes = 0;
  QObject::connect(&controls, &ManualControlsState::changed, [&] { ++changes; });
  // A drag emits changed once and freezes the thumb and its label at 61000, which reads 1:01,
  // while the engine moves on.
  controls.drag(61000);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(controls.dragging());
  loop.advance(2s);  // the engine moves on; the thumb and its label stay where dragged
  EXPECT_EQ(controls.sliderValue(), 61000.0);
  EXPECT_EQ(controls.positionText(), "1:01");

  auto& player = *players->player(0);
  const auto seeksBefore = player.callsOf(Op::seek).size();
  // Releasing ends the drag and seeks exactly once, to 812.5 rounded to 813ms.
  controls.release(812.5);
  EXPECT_FALSE(controls.dragging());
  loop.runUntilIdle();
  const auto seeks = player.callsOf(Op::seek);
  ASSERT_EQ(seeks.size(), seeksBefore + 1);
  EXPECT_EQ(seeks.back().position, 813ms);
}

TEST_F(PlayerPageTest, ThePlayerIsMadeOnlyWhenTheScreenFirstNeedsIt) {
  // Without restore() there is no branch, so nothing is drawn. The music view-model is made but
  // the player view-model is not.
  show();  // no branch: nothing drawn
  EXPECT_EQ(page->view(), "none");
  EXPECT_EQ(musicMade, 1);
  EXPECT_EQ(playerMade, 0);
}

}  // namespace
}  // namespace tevano
