#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

const PlaylistMediaItem kA = song("a", "3:00");
const PlaylistMediaItem kB = song("b", "2:00");
const PlaylistMediaItem kC = song("c", "4:00");

std::vector<PlaylistSegment> morning() {
  return {window(10h, 60min, {kA, kB})};
}

TEST_F(PlayerVmTest, ANewEngineIsIdleOnThePcsClock) {
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->isBusy());
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_EQ(vm->position(), 0us);
  EXPECT_EQ(vm->duration(), 0us);
  EXPECT_EQ(vm->mode(), PlayerMode::scheduled);
  EXPECT_EQ(vm->_serverNow().instant(), loop.now());
  EXPECT_EQ(players->players().size(), 1u);
  EXPECT_TRUE(mainPlayer().calls().empty());
  EXPECT_EQ(source->serverTimeQueries(), 0);
  EXPECT_TRUE(lock->switches().empty());
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(loop.nextTimerDue().has_value());
}

TEST_F(PlayerVmTest, PositionEventsAreProgressAndDurationEventsOnlyNotify) {
  advanceTo(10h);
  start(morning());
  const int before = notifications;
  const DateTime progressAtPlay = vm->lastProgressAt();
  loop.advance(1s);  // one position event
  EXPECT_EQ(vm->position(), 1s);
  EXPECT_EQ(vm->lastProgressAt().instant(), loop.now());
  EXPECT_GT(vm->lastProgressAt(), progressAtPlay);
  EXPECT_EQ(notifications, before + 1);

  // A known length comes as a duration event when the player plays.
  lasts(kB);
  const DateTime progress = vm->lastProgressAt();
  run(vm->_playAt(PlaybackPosition{0, 1, 0us}));
  const DateTime afterPlay = vm->lastProgressAt();
  EXPECT_EQ(vm->duration(), 2min);
  EXPECT_GE(afterPlay, progress);
}

TEST_F(PlayerVmTest, TheClockOffsetIsTheScheduleClockMinusThePcsLocalClock) {
  struct Case {
    std::shared_ptr<const TimeZone> pcZone;
    Duration networkAhead;
    Duration offset;
  } cases[] = {
      {TimeZone::fixed(3h), 2s, 2s},
      {TimeZone::utc(), 0s, 3h},
  };
  for (const auto& c : cases) {
    ScopedLocalTimeZone pc(c.pcZone);
    source->setServerTimeOffset(c.networkAhead);
    run(vm->_syncClock());
    EXPECT_EQ(vm->serverOffset(), c.offset);
    EXPECT_EQ(vm->_serverNow().instant() - loop.now(), c.offset);
  }
}

TEST_F(PlayerVmTest, CacheKeysNameTheItemsKind) {
  EXPECT_EQ(PlayerVm::_cacheKey(song("x1")), "song:x1");
  EXPECT_EQ(PlayerVm::_cacheKey(announcementItem("x1", "0:30")), "announcement:x1");
}

// A day whose every window lasts no time has nothing to play either: the engine would run
// silent for ever with "Başlat" disabled and no word why.
TEST_F(PlayerVmTest, AStartWithNothingToPlayOnlySetsTheMessage) {
  const struct Case {
    const char* name;
    std::vector<PlaylistSegment> segments;
  } cases[] = {
      {"no segments", {}},
      {"every window 0 ms long", {window(10h, 0min, {kA, kB}), window(12h, 0min, {kC})}},
  };
  advanceTo(10h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifications = 0;
    start(c.segments);
    EXPECT_EQ(vm->errorMessage(), "Çalınacak parça bulunamadı.");
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_FALSE(vm->venue());
    EXPECT_TRUE(vm->segments().empty());
    EXPECT_EQ(source->serverTimeQueries(), 0);
    EXPECT_TRUE(lock->switches().empty());
    EXPECT_TRUE(mainPlayer().calls().empty());
  }
}

TEST_F(PlayerVmTest, AStartWithOneWindowThatLastsStillRuns) {
  advanceTo(10h);
  start({window(9h, 0min, {kC}), window(10h, 60min, {kA, kB})});
  EXPECT_TRUE(vm->isRunning());
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_EQ(vm->nowPlaying()->id, "a");
}

TEST_F(PlayerVmTest, JoiningAt101230StartsMutedAndSeeksToTheLiveOffsetPlusTheLoadingTime) {
  advanceTo(10h + 12min + 30s);
  source->setStreamUrlDelay(400ms);
  players->player(0)->script().playingAfter = 300ms;
  auto started = begin(morning());
  loop.advance(1s);
  ASSERT_TRUE(started.done());

  auto& player = mainPlayer();
  EXPECT_EQ(ops(player),
            (std::vector<Op>{Op::stop, Op::setVolume, Op::play, Op::seek, Op::setVolume}));
  EXPECT_EQ(player.volumes(), (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(playedSources(player), std::vector<MediaSource>{urlOf(kA)});
  EXPECT_EQ(player.callsOf(Op::play)[0].position, 0us);
  EXPECT_EQ(player.callsOf(Op::seek)[0].position, 2min + 30s + 700ms);
  EXPECT_EQ(linesWith("[Player] playback started successfully at offset=0:02:30.000000"), 1u);
  EXPECT_EQ(vm->nowPlaying()->id, "a");
  EXPECT_EQ(vm->currentPosition()->offset, 2min + 30s);
  EXPECT_TRUE(vm->isRunning());
  EXPECT_FALSE(vm->isBusy());
  EXPECT_TRUE(lock->isOn());
  EXPECT_TRUE(vm->watchdogTimer() && vm->watchdogTimer()->isActive());
}

// A join's seek that lands late leaves the track behind the schedule clock by the seek's lag;
// the position the player reports once the seek has settled shows it, and the next join seeks
// ahead by it. A miss within the tolerance, or one no lag explains (a dropped seek), leads
// nothing.
TEST_F(PlayerVmTest, AJoinsMissOfTheLiveOffsetLeadsTheNextJoinsSeek) {
  struct Case {
    const char* name;
    Duration seekLag;
    int dropped;  // seeks the player drops
    Duration behindFirst;  // the live offset less the position, after each join
    Duration behindSecond;
  } cases[] = {
      {"lands", 0ms, 0, 0ms, 0ms},
      {"lands within the tolerance", 15ms, 0, 15ms, 15ms},
      {"lands late", 150ms, 0, 150ms, 0ms},
      {"dropped", 0ms, 1, 2min + 30s + 300ms, 0ms},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    mainPlayer().script().playingAfter = 300ms;
    mainPlayer().script().seekLag = c.seekLag;
    mainPlayer().dropSeeks(c.dropped);
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h + 12min + 30s);
    auto started = begin(morning());
    loop.advance(10s);
    ASSERT_TRUE(started.done());
    EXPECT_EQ(vm->_liveOffsetFor(*vm->currentPosition()) - mainPlayer().position(), c.behindFirst);
    auto again = vm->_resyncToServerTime();
    loop.advance(10s);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(mainPlayer().callsOf(Op::seek).size(), 2u);  // one each
    EXPECT_EQ(vm->_liveOffsetFor(*vm->currentPosition()) - mainPlayer().position(), c.behindSecond);
    EXPECT_EQ(mainPlayer().volume(), 1.0);
    EXPECT_EQ(vm->pendingWaits(), 0u);
  }
}

// A stream and a file are sought by different players: what a stream's seek lagged does not
// lead the seek of a file, whose seek lands.
TEST_F(PlayerVmTest, AStreamsSeekLagDoesNotLeadTheJoinOfAFile) {
  mainPlayer().script().playingAfter = 300ms;
  mainPlayer().script().seekLag = 150ms;
  advanceTo(10h + 12min + 30s);
  auto started = begin(morning());
  loop.advance(10s);
  ASSERT_TRUE(started.done());
  ASSERT_EQ(playedSources(mainPlayer()), std::vector<MediaSource>{urlOf(kA)});
  EXPECT_EQ(vm->_liveOffsetFor(*vm->currentPosition()) - mainPlayer().position(), 150ms);

  cache->put("song:a");
  mainPlayer().script().seekLag = 0ms;
  auto again = vm->_resyncToServerTime();
  loop.advance(10s);
  ASSERT_TRUE(again.done());
  ASSERT_EQ(mainPlayer().callsOf(Op::play).back().source, MediaSource::file("/cache/song:a"));
  EXPECT_EQ(vm->_liveOffsetFor(*vm->currentPosition()) - mainPlayer().position(), 0ms);
}

TEST_F(PlayerVmTest, APlayAtOffsetZeroNeitherMutesNorWaitsNorSeeks) {
  advanceTo(10h);
  mainPlayer().script().playingAfter = std::nullopt;  // never reports playing: nobody waits
  start(morning());
  EXPECT_EQ(ops(mainPlayer()), (std::vector<Op>{Op::stop, Op::play}));
  EXPECT_EQ(linesWith("offset=0:00:00.000000"), 1u);
  EXPECT_EQ(vm->nowPlaying()->id, "a");
}

TEST_F(PlayerVmTest, APlayerThatNeverReportsPlayingIsSoughtAfterThreeSeconds) {
  advanceTo(10h + 12min + 30s);
  mainPlayer().script().playingAfter = std::nullopt;
  auto started = begin(morning());
  loop.advance(2999ms);
  EXPECT_TRUE(mainPlayer().callsOf(Op::seek).empty());
  loop.advance(1ms);
  EXPECT_EQ(linesWith("[Player] playing state timeout, seek yine de denenecek"), 1u);
  ASSERT_EQ(mainPlayer().callsOf(Op::seek).size(), 1u);
  EXPECT_EQ(mainPlayer().callsOf(Op::seek)[0].position, 2min + 33s);
  EXPECT_EQ(mainPlayer().volume(), 1.0);
  EXPECT_EQ(vm->nowPlaying()->id, "a");
  EXPECT_TRUE(started.done());
}

TEST_F(PlayerVmTest, StartingBetweenWindowsIsSilentUntil250MsAfterTheNextWindow) {
  advanceTo(11h + 30min);
  start({window(10h, 60min, {kA}), window(12h, 60min, {kB})});
  EXPECT_TRUE(vm->isRunning());
  EXPECT_TRUE(vm->isSilent());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_TRUE(lock->isOn());
  EXPECT_FALSE(vm->watchdogTimer());
  EXPECT_TRUE(mainPlayer().callsOf(Op::play).empty());

  advanceTo(12h + 249ms);
  EXPECT_TRUE(mainPlayer().callsOf(Op::play).empty());
  advanceTo(12h + 250ms);
  ASSERT_EQ(playedSources(mainPlayer()), std::vector<MediaSource>{urlOf(kB)});
  EXPECT_EQ(mainPlayer().callsOf(Op::seek)[0].position, 250ms);
  EXPECT_FALSE(vm->isSilent());
  EXPECT_TRUE(vm->watchdogTimer());
}

TEST_F(PlayerVmTest, AfterTheLastWindowTheSilenceLastsUntilTheFirstWindowOfTheNextDay) {
  advanceTo(14h);
  start({window(10h, 60min, {kA}), window(12h, 60min, {kB})});
  EXPECT_TRUE(vm->isSilent());
  advanceTo(24h + 10h + 249ms);
  EXPECT_TRUE(mainPlayer().callsOf(Op::play).empty());
  advanceTo(24h + 10h + 250ms);
  EXPECT_EQ(playedSources(mainPlayer()), std::vector<MediaSource>{urlOf(kA)});
}

TEST_F(PlayerVmTest, TracksFollowEachOtherInTheWindowAndTheLastIsFollowedByTheFirst) {
  lasts(kA);
  lasts(kB);
  advanceTo(10h);
  start(morning());
  advanceTo(10h + 3min);
  advanceTo(10h + 5min);
  EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(mainPlayer().callsOf(Op::seek).empty());
  EXPECT_EQ(vm->currentPosition()->trackIndex, 0u);
}

TEST_F(PlayerVmTest, ATrackEndingAfterItsWindowLeadsToTheNextWindowsLivePosition) {
  lasts(kC);
  advanceTo(10h + 58min);
  start({window(10h, 60min, {kC}), window(11h, 60min, {kB})});
  // c was joined 58 minutes into a loop of 4-minute tracks: 2 minutes in, 2 to go.
  advanceTo(11h + 2min);
  ASSERT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(mainPlayer().callsOf(Op::seek).back().position, 2min);
  EXPECT_EQ(vm->currentPosition()->segmentIndex, 1u);
}

TEST_F(PlayerVmTest, AWindowWhoseMediaAreAllMissingIsAskedOnceForEachTrackThenGoesSilent) {
  for (const auto& id : {"a", "b", "c"}) source->setMissing(id);
  advanceTo(10h + 1min);
  start({window(10h, 60min, {kA, kB, kC}), window(12h, 60min, {song("d")})});
  EXPECT_EQ(source->streamUrlRequests(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(linesWith("[Player] parça çalınamadı, atlanıyor: "), 3u);
  EXPECT_EQ(log.lines()[0].substr(0, 9), "[Player] ");
  EXPECT_EQ(linesWith("[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor"), 1u);
  EXPECT_TRUE(vm->isSilent());
  EXPECT_TRUE(mainPlayer().callsOf(Op::play).empty());
  EXPECT_FALSE(vm->errorMessage());
  advanceTo(12h + 250ms);
  EXPECT_EQ(source->streamUrlRequests().back(), "d");
}

TEST_F(PlayerVmTest, OfTwoPlaysBegunBackToBackOnlyTheSecondTakesEffect) {
  advanceTo(10h);
  start(morning());
  const auto callsBefore = mainPlayer().calls().size();
  source->setStreamUrlDelay(1s);
  auto first = vm->_playAt(PlaybackPosition{0, 1, 0us});
  auto second = vm->_playAt(PlaybackPosition{0, 0, 30s});
  loop.advance(2s);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_EQ(ops(mainPlayer(), callsBefore),
            (std::vector<Op>{Op::stop, Op::setVolume, Op::play, Op::seek, Op::setVolume}));
  EXPECT_EQ(playedIds(mainPlayer()).back(), "a");
  EXPECT_EQ(vm->nowPlaying()->id, "a");
  EXPECT_EQ(vm->currentPosition()->offset, 30s);
}

TEST_F(PlayerVmTest, ACachedItemPlaysFromItsFileAndAnUncachedOneStreamsAndIsCached) {
  lasts(kA);
  lasts(kB);
  cache->put("song:a");
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("disk full")));
  advanceTo(10h);
  start(morning());
  EXPECT_EQ(playedSources(mainPlayer())[0], MediaSource::file("/cache/song:a"));
  // The prefetch of b failed, so b streams (and is downloaded again in the background).
  cache->failDownloads(nullptr);
  advanceTo(10h + 3min);
  EXPECT_EQ(playedSources(mainPlayer())[1], urlOf(kB));
  EXPECT_TRUE(cache->holds("song:b"));
  advanceTo(10h + 10min);  // a, then b again: now from the cache
  EXPECT_EQ(playedSources(mainPlayer())[3], MediaSource::file("/cache/song:b"));
  // Cache failures never stop a play; a failed lookup streams.
  cache->failLookups(std::make_exception_ptr(std::runtime_error("unreadable")));
  advanceTo(10h + 13min);
  EXPECT_EQ(playedSources(mainPlayer())[5], urlOf(kB));
  EXPECT_GE(linesWith("[Player] _resolveSource"), 1u);
}

TEST_F(PlayerVmTest, ThePrefetchOfAOneTrackWindowConcernsThatTrack) {
  advanceTo(10h);
  start({window(10h, 60min, {kC})});
  const auto downloads = cache->downloads();
  ASSERT_FALSE(downloads.empty());
  for (const auto& download : downloads) EXPECT_EQ(download.key, "song:c");
}

// The next track is loaded ahead on the player once the play of the current one has taken
// effect, from the cache only, and its play then names that same file.
TEST_F(PlayerVmTest, TheNextTrackIsLoadedAheadWhenTheCacheHoldsIt) {
  struct Case {
    const char* name;
    bool cached;      // before the start
    bool downloaded;  // by the prefetch
  } cases[] = {
      {"cached", true, false},
      {"downloaded meanwhile", false, true},
      {"not cached", false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    // Items of the case's own: the cache keeps what earlier cases put there.
    const auto a = song("a" + std::to_string(i), "3:00");
    const auto b = song("b" + std::to_string(i), "2:00");
    lasts(a);
    lasts(b);
    const std::string keyOfB = PlayerVm::_cacheKey(b);
    if (c.cached) cache->put(keyOfB);
    const bool refused = !c.downloaded;
    cache->refuseKeys(
        [refused, keyOfB](const std::string& key) { return refused && key == keyOfB; });
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h + 1min);  // joined mid-way: prepared all the same
    start({window(10h, 60min, {a, b})});
    ASSERT_EQ(vm->nowPlaying()->id, a.id);
    const auto fileOfB = MediaSource::file(testing::FakeMediaCache::pathFor(keyOfB));
    const bool prepared = c.cached || c.downloaded;
    std::vector<MediaSource> ahead;
    for (const auto& p : mainPlayer().prepared()) ahead.push_back(p.source);
    EXPECT_EQ(ahead, prepared ? std::vector<MediaSource>{fileOfB} : std::vector<MediaSource>{});

    advanceTo(day + 10h + 3min + 1ms);
    ASSERT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(playedSources(mainPlayer()).back(), prepared ? fileOfB : urlOf(b));
  }
  cache->refuseKeys(nullptr);
}

// Nothing is loaded ahead for a play that a newer one has overtaken.
TEST_F(PlayerVmTest, OnlyThePlayThatTookEffectLoadsItsNextTrackAhead) {
  lasts(kA);
  lasts(kB);
  cache->setDownloadDelay(10s);
  advanceTo(10h + 1min);
  start(morning());
  // b's download is under way when a newer play (a resync) takes the player.
  loop.advance(5s);
  run(vm->_resyncToServerTime());
  loop.advance(20s);
  // Both downloads of b finished; only the newer play's loaded it ahead.
  std::size_t downloadsOfB = 0;
  for (const auto& d : cache->downloads()) downloadsOfB += d.key == "song:b" ? 1 : 0;
  ASSERT_EQ(downloadsOfB, 2u);
  EXPECT_EQ(mainPlayer().prepared().size(), 1u);
}

TEST_F(PlayerVmTest, AFailureOfTheFirstPlayLeavesPlaybackStoppedAndTheLockOff) {
  struct Case {
    std::exception_ptr failure;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("timeout")), "Oynatma başlatılamadı."},
  };
  for (const auto& c : cases) {
    source->failStreamUrl("a", c.failure);
    advanceTo(10h);
    start(morning(), {announcementAt(11h, AnnouncementInterruptMode::stopAndResume,
                                     announcementItem("n", "0:30"))});
    EXPECT_EQ(vm->errorMessage(), c.message);
    EXPECT_FALSE(vm->isRunning());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_FALSE(lock->isOn());
    EXPECT_TRUE(vm->announcementTimers().empty());
    EXPECT_EQ(vm->segments().size(), 1u);  // stored all the same
  }
}

TEST_F(PlayerVmTest, ABackendRefusalOfTheFirstPlayKeepsTheEngineRunningWithTheMessage) {
  source->failStreamUrl("a", std::make_exception_ptr(AudioSourceException("Oturum açılamadı.")));
  advanceTo(10h);
  start(morning());
  EXPECT_EQ(vm->errorMessage(), "Oturum açılamadı.");
  EXPECT_TRUE(vm->isRunning());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(vm->watchdogTimer());
  EXPECT_TRUE(lock->isOn());
}

TEST_F(PlayerVmTest, APlayerFailureShowsItsTextAndGivesTheVolumeBack) {
  advanceTo(10h + 12min + 30s);
  mainPlayer().failCalls(Op::play, std::make_exception_ptr(std::runtime_error("no output")), 1);
  start(morning());
  EXPECT_EQ(vm->errorMessage(), "Çalma hatası: no output");
  EXPECT_EQ(linesWith("[Player] play() THREW: no output\n"), 1u);
  EXPECT_EQ(mainPlayer().volumes(), (std::vector<double>{0.0, 1.0}));
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(vm->completionSubscription());
  EXPECT_TRUE(vm->isRunning());
}

TEST_F(PlayerVmTest, StopEndsEverythingButKeepsTheLastErrorUntilTheNextStart) {
  advanceTo(11h + 30min);
  start({window(10h, 60min, {kA}), window(12h, 60min, {kA})});
  ASSERT_TRUE(vm->silenceTimer());
  run(vm->stop());
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->isSilent());
  EXPECT_FALSE(vm->silenceTimer());
  EXPECT_FALSE(lock->isOn());
  advanceTo(12h + 1s);
  EXPECT_TRUE(source->streamUrlRequests().empty());

  source->failStreamUrl("a", std::make_exception_ptr(AudioSourceException("Sunucu hatası.")));
  start({window(12h, 60min, {kA})});
  run(vm->stop());
  EXPECT_EQ(vm->errorMessage(), "Sunucu hatası.");
  start({window(12h, 60min, {kB})});
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_EQ(vm->nowPlaying()->id, "b");
}

TEST_F(PlayerVmTest, APlayStillWaitingForItsUrlWhenPlaybackStopsNeverReachesThePlayer) {
  advanceTo(10h);
  source->setStreamUrlDelay(1s);
  auto started = vm->start(venue, morning(), "p1", {});
  loop.advance(500ms);
  auto stopped = vm->stop();
  loop.advance(2s);
  ASSERT_TRUE(started.done() && stopped.done());
  EXPECT_TRUE(mainPlayer().callsOf(Op::play).empty());
  EXPECT_FALSE(vm->nowPlaying());
  EXPECT_FALSE(vm->isRunning());
  EXPECT_FALSE(vm->watchdogTimer());
  EXPECT_FALSE(lock->isOn());
}

TEST_F(PlayerVmTest, DisposingWhilePlayingReleasesBothPlayersAndTheLock) {
  advanceTo(12h);
  start(morning(), {announcementAt(12h + 1s, AnnouncementInterruptMode::duckAndPlay,
                                   announcementItem("n", "0:10"))});
  advanceTo(12h + 2s);
  ASSERT_EQ(players->players().size(), 2u);
  source->setStreamUrlDelay(1s);
  auto pending = vm->_playAt(PlaybackPosition{0, 1, 0us});
  vm->dispose();
  EXPECT_TRUE(players->allReleased());
  loop.advance(1min);
  EXPECT_TRUE(pending.done());
  EXPECT_FALSE(lock->isOn());
  EXPECT_EQ(players->callsAfterRelease(), 0);
}

// The item id of what the player holds now, streamed or from the cache.
std::string idOf(const std::optional<MediaSource>& media) {
  if (!media) return "";
  return media->location.substr(media->location.find_last_of("/:") + 1);
}

TEST_F(PlayerVmTest, FortyTrackChangesThatEachCostTheirStartStayWithinTheToleranceOfThePlan) {
  std::vector<PlaylistMediaItem> tracks;
  for (int k = 0; k < 40; ++k) {
    const int seconds = 20 + (k * 13) % 71;
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    tracks.push_back(song("t" + std::to_string(k), text));
    lasts(tracks.back());
  }
  enum class Changes { join, mostlyFromTheStart, handOverEarly, onItsInstant };
  struct Case {
    Duration startCost;  // from each play to the player's playing report
    bool cached;         // else nothing is loaded ahead: the cache refuses every download
    Changes changes;
  } cases[] = {
      // First: the cache still holds none of the tracks.
      {300ms, false, Changes::join},
      {0ms, true, Changes::mostlyFromTheStart},
      {5ms, true, Changes::mostlyFromTheStart},  // below the tolerance
      // The next track sounds at its slot, asked that far ahead; only the first play joins.
      {300ms, true, Changes::handOverEarly},
      // A player that places a start on an instant is given the slot's: calls that take 40 ms
      // on the way at one change and none at the next change nothing heard.
      {150ms, true, Changes::onItsInstant},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.startCost.count());
    SCOPED_TRACE(static_cast<int>(c.changes));
    if (i > 0) renew();
    const bool refused = !c.cached;
    cache->refuseKeys([refused](const std::string&) { return refused; });
    mainPlayer().script().playingAfter = c.startCost;
    const bool onTime = c.changes == Changes::onItsInstant;
    mainPlayer().script().startsOnTime = onTime;
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h + 1s);  // joined a second in, so the first track is on the plan too
    auto started = begin({window(10h, 60min, tracks)});

    Duration slot = day + 10h;
    Duration worst{0};
    int changes = 0;
    for (const auto& track : tracks) {
      const Duration length = PlaylistTimeUtils::parseDuration(track.duration);
      advanceTo(slot + length / 2);
      ASSERT_EQ(idOf(mainPlayer().source()), track.id);
      const Duration off = mainPlayer().position() - length / 2;
      worst = std::max(worst, off < 0us ? -off : off);
      slot += length;
      // From the first change on, every other change's calls each take 40 ms on the way.
      if (onTime) mainPlayer().script().callDelay = ++changes % 2 ? 40ms : 0ms;
    }
    EXPECT_TRUE(started.done());
    EXPECT_LE(worst, PlayerVm::kChangeTolerance);
    EXPECT_GE(mainPlayer().callsOf(Op::play).size(), 40u);
    const auto seeks = mainPlayer().callsOf(Op::seek).size();
    switch (c.changes) {
      case Changes::join:
        EXPECT_EQ(seeks, 40u);
        break;
      case Changes::mostlyFromTheStart:
        EXPECT_LT(seeks, 20u);
        break;
      case Changes::handOverEarly:
        EXPECT_EQ(seeks, 1u);
        // Each next play was asked while the track still played, not after a stop.
        EXPECT_EQ(mainPlayer().callsOf(Op::stop).size(), 1u);
        break;
      case Changes::onItsInstant: {
        EXPECT_EQ(seeks, 1u);
        EXPECT_EQ(worst, 0us);  // each change on its very slot
        const auto plays = mainPlayer().callsOf(Op::play);
        Duration at = day + 10h;
        for (std::size_t k = 1; k < plays.size() && k < tracks.size(); ++k) {
          at += PlaylistTimeUtils::parseDuration(tracks[k - 1].duration);
          EXPECT_EQ(plays[k].soundAt, PlayerVmTest::day() + at) << k;
          EXPECT_LT(plays[k].at, PlayerVmTest::day() + at - PlayerVm::kOnTimeLead / 2) << k;
        }
        break;
      }
    }
  }
  cache->refuseKeys(nullptr);
}

// A track whose media ends at its slot hands over to the next one loaded ahead: the next play is
// asked while it still plays, ahead by what the last play took to sound, so the next sounds at
// its slot from its start. Not for a next track the cache does not hold, a start that costs too
// much, or media that run past the slot.
TEST_F(PlayerVmTest, ATrackEndingAtItsSlotHandsOverToTheNextOneAheadByItsStartCost) {
  struct Case {
    const char* name;
    Duration startCost;
    bool cached;
    Duration mediaOfA;  // its text says 3:00
    bool handsOver;
  } cases[] = {
      {"hands over", 150ms, true, 3min, true},
      {"within its reach", 150ms, true, 3min + PlayerVm::kHandoverReach, true},
      {"next not cached", 150ms, false, 3min, false},
      {"too costly a start", PlayerVm::kLongestHandover + 1ms, true, 3min, false},
      {"media run past the slot", 150ms, true, 3min + 500ms, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    const auto a = song("a" + std::to_string(i), "3:00");
    const auto b = song("b" + std::to_string(i), "2:00");
    lasts(b);
    (*lengths)[testing::FakeAudioSource::defaultUrl(a)] = c.mediaOfA;
    (*lengths)[testing::FakeMediaCache::pathFor(PlayerVm::_cacheKey(a))] = c.mediaOfA;
    const bool refused = !c.cached;
    const std::string keyOfB = PlayerVm::_cacheKey(b);
    cache->refuseKeys(
        [refused, keyOfB](const std::string& key) { return refused && key == keyOfB; });
    mainPlayer().script().playingAfter = c.startCost;
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h + 1s);  // a joins, on the plan
    auto started = begin({window(10h, 60min, {a, b})});
    loop.advance(10s);
    ASSERT_TRUE(started.done());
    const std::size_t callsBefore = mainPlayer().calls().size();
    advanceTo(day + 10h + 4min);
    ASSERT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{a.id, b.id}));
    const auto plays = mainPlayer().callsOf(Op::play);
    const auto opsOfChange = ops(mainPlayer(), callsBefore);
    const bool stopped = std::count(opsOfChange.begin(), opsOfChange.end(), Op::stop) > 0;
    if (c.handsOver) {
      EXPECT_EQ(plays[1].at, PlayerVmTest::day() + day + 10h + 3min - c.startCost);
      EXPECT_FALSE(stopped);
      EXPECT_EQ(plays[1].position, 0us);
      EXPECT_EQ(mainPlayer().position(), 1min);  // sounded at its slot
    } else {
      EXPECT_GE(plays[1].at, PlayerVmTest::day() + day + 10h + 3min);
      EXPECT_TRUE(stopped);
    }
  }
  cache->refuseKeys(nullptr);
}

// A change whose instant is known and whose next file the cache holds sounds on the plan
// wherever its slot lies: inside a window, where one window ends and the next begins, where the
// schedule clock passes midnight, and for a start pressed on a slot's very instant. The player
// takes 300 ms to sound a play and places a start on an instant.
TEST_F(PlayerVmTest, EveryChangeWithAKnownInstantAndACachedNextFileSoundsOnThePlan) {
  const auto a = song("a", "3:00");
  const auto b = song("b", "2:00");
  lasts(a);
  lasts(b);
  cache->put(PlayerVm::_cacheKey(a));
  cache->put(PlayerVm::_cacheKey(b));
  struct Case {
    const char* name;
    Duration startedAt;  // time of day "Başlat" is pressed
    std::vector<PlaylistSegment> windows;
    Duration slotOfB;  // from the day's midnight
  } cases[] = {
      {"inside a window", 10h + 1s, {window(10h, 60min, {a, b})}, 10h + 3min},
      {"across a window's end",
       10h + 1s,
       {window(10h, 3min, {a}), window(10h + 3min, 60min, {b})},
       10h + 3min},
      {"across the schedule clock's midnight",
       23h + 57min + 1s,
       {window(0h, 60min, {b}), window(23h + 57min, 3min, {a})},
       24h},
      {"started on the slot's instant", 10h + 3min, {window(10h, 60min, {a, b})}, 10h + 3min},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    mainPlayer().script().playingAfter = 300ms;
    mainPlayer().script().startsOnTime = true;
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + c.startedAt);
    auto started = begin(c.windows);
    advanceTo(day + c.slotOfB + 1min);
    ASSERT_TRUE(started.done());
    ASSERT_EQ(idOf(mainPlayer().source()), "b");
    EXPECT_EQ(mainPlayer().position(), 1min);
    const auto plays = mainPlayer().callsOf(Op::play);
    if (c.startedAt == c.slotOfB) {
      // Nothing to place on an instant already come: b joins, sought to where the plan is.
      ASSERT_EQ(plays.size(), 1u);
      EXPECT_EQ(mainPlayer().callsOf(Op::seek).size(), 1u);
    } else {
      // a joined; b was asked while a still played, for its slot's instant.
      ASSERT_EQ(plays.size(), 2u);
      EXPECT_EQ(plays[1].soundAt, PlayerVmTest::day() + day + c.slotOfB);
      EXPECT_LT(plays[1].at, PlayerVmTest::day() + day + c.slotOfB);
      EXPECT_EQ(mainPlayer().callsOf(Op::stop).size(), 1u);  // only the start's
    }
  }
}

// A start that costs less than the last one sounds a little ahead of its slot; the track still
// hands over to the next at the next slot, by its own start cost.
TEST_F(PlayerVmTest, ATrackThatSoundedAheadOfItsSlotStillHandsOver) {
  lasts(kA);
  lasts(kB);
  lasts(kC);
  mainPlayer().script().playingAfter = 150ms;
  advanceTo(10h + 1s);
  auto started = begin({window(10h, 60min, {kA, kB, kC})});
  loop.advance(10s);
  ASSERT_TRUE(started.done());
  advanceTo(10h + 2min);
  mainPlayer().script().playingAfter = 100ms;  // b sounds 50 ms ahead of its slot
  advanceTo(10h + 5min + 1s);
  ASSERT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "b", "c"}));
  const auto plays = mainPlayer().callsOf(Op::play);
  EXPECT_EQ(plays[1].at, day() + 10h + 3min - 150ms);
  EXPECT_EQ(plays[2].at, day() + 10h + 5min - 100ms);
  EXPECT_EQ(mainPlayer().callsOf(Op::stop).size(), 1u);  // only the start's
}

TEST_F(PlayerVmTest, AChangeLateForTheNextSlotJoinsItsLiveOffsetAndAnEarlyOnePlaysFromTheStart) {
  lasts(kB);
  struct Case {
    Duration mediaOfA;  // its text says 3:00
    std::string next;
    std::optional<Duration> seek;
  } cases[] = {
      {3min + 500ms, "b", 500ms},               // late: b joins where the plan stands
      {3min + 20ms, "b", std::nullopt},         // within the tolerance
      {2min + 59s + 500ms, "b", std::nullopt},  // early: from its start
      {5min + 20s, "a", 20s},                   // b's slot is over too: the live position
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.mediaOfA.count());
    if (i > 0) renew();
    (*lengths)[testing::FakeAudioSource::defaultUrl(kA)] = c.mediaOfA;
    (*lengths)[testing::FakeMediaCache::pathFor("song:a")] = c.mediaOfA;
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h);
    start(morning());
    advanceTo(day + 10h + c.mediaOfA + 1ms);
    ASSERT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", c.next}));
    const auto seeks = mainPlayer().callsOf(Op::seek);
    if (c.seek) {
      ASSERT_EQ(seeks.size(), 1u);
      EXPECT_EQ(seeks[0].position, *c.seek);
      EXPECT_EQ(mainPlayer().volumes(), (std::vector<double>{0.0, 1.0}));
    } else {
      EXPECT_TRUE(seeks.empty());
    }
    EXPECT_EQ(vm->nowPlaying()->id, c.next);
  }
}

TEST_F(PlayerVmTest, ACachedItemPlaysBeforeItsUrlArrivesAndTheBackendsAnswerStillCounts) {
  enum class Answer { url, missing, transportFailure };
  struct Case {
    Answer answer;
    std::vector<std::string> played;
  } cases[] = {
      {Answer::url, {"a"}},
      {Answer::transportFailure, {"a"}},  // the file plays on
      {Answer::missing, {"a", "b"}},      // skipped as if refused before the play
  };
  cache->put("song:a");
  cache->put("song:b");
  source->setStreamUrlDelay(1s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(static_cast<int>(c.answer));
    if (i > 0) renew();
    source->failStreamUrl("a", nullptr);
    if (c.answer == Answer::missing) source->setMissing("a");
    if (c.answer == Answer::transportFailure) {
      source->failStreamUrl("a", std::make_exception_ptr(std::runtime_error("timeout")));
    }
    const std::size_t skipLines = linesWith("[Player] parça çalınamadı, atlanıyor: a");
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 10h);
    auto started = begin(morning());
    loop.runUntilIdle();
    ASSERT_TRUE(started.done());
    EXPECT_EQ(playedSources(mainPlayer()), std::vector<MediaSource>{MediaSource::file("/cache/song:a")});
    EXPECT_EQ(vm->nowPlaying()->id, "a");

    loop.advance(1s);
    EXPECT_EQ(playedIds(mainPlayer()), c.played);
    EXPECT_EQ(vm->nowPlaying()->id, c.played.back());
    EXPECT_EQ(linesWith("[Player] parça çalınamadı, atlanıyor: a") - skipLines,
              c.answer == Answer::missing ? 1u : 0u);
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_TRUE(vm->isRunning());
  }
}

}  // namespace
}  // namespace tevano
