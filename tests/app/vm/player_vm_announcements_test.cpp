/*
 * Tests how the player view model arms, queues and plays fixed announcements over a midday window
 * that loops one 30-minute song. Stop mode stops the music, plays the announcement on the main
 * player and rejoins the live position afterwards. Duck mode fades the main player down while a
 * second player sounds the announcement, then fades it back up. Further cases cover failed links,
 * cache fallback, the cut-off for one that never ends, and what a stop, a manual pick or a
 * programme update does to an announcement under way. Each test moves the fixture's fake clock
 * with advanceTo or loop.advance and then reads the fake players' recorded calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

// A 30-minute song that the two-hour window loops; the helpers drop the id "long" so that only
// announcements remain.
const PlaylistMediaItem kLong = song("long", "30:00");
constexpr auto kStop = AnnouncementInterruptMode::stopAndResume;
constexpr auto kDuck = AnnouncementInterruptMode::duckAndPlay;

// One window from 11:00 lasting 120 minutes, so it ends at 13:00, holding only kLong.
std::vector<PlaylistSegment> midday() {
  return {window(11h, 120min, {kLong})};
}

// Adds helpers that pull announcement ids out of the fake players' recorded play calls.
class AnnouncementTest : public PlayerVmTest {
 protected:
  // The ids of the announcements that the main player played, in order.
  // The announcements played on either player, in the order of their play calls, from the
  // last play of `first` on.
  std::vector<std::string> announcementsSince(const std::string& first) {
    // Each entry is (call time, collection index, id), so sorting orders by time and keeps
    // collection order for plays at the same instant.
    std::vector<std::tuple<Instant, std::size_t, std::string>> plays;
    for (const auto& player : players->players()) {
      for (const auto& call : player->callsOf(Op::play)) {
        const auto& location = call.source.location;
        // The id is whatever follows the last '/' or ':' in the location; with neither, npos + 1
        // wraps to 0 and the whole location is kept.
        const auto id = location.substr(location.find_last_of("/:") + 1);
        if (id != "long") plays.emplace_back(call.at, plays.size(), id);
      }
    }
    std::sort(plays.begin(), plays.end());
    std::vector<std::string> result;
    for (const auto& [at, order, id] : plays) {
      // Cases that run one after another in a single test leave their plays behind, so restarting
      // the list at each play of `first` keeps only the latest case.
      if (id == first) result.clear();
      result.push_back(id);
    }
    return result;
  }

  // Ids in the order playedIds gives them for one player, without the looped song.
  std::vector<std::string> announcementsPlayed(testing::FakeAudioPlayer& player) {
    std::vector<std::string> result;
    for (const auto& id : playedIds(player)) {
      if (id != "long") result.push_back(id);
    }
    return result;
  }
};

TEST_F(AnnouncementTest, ARearmArmsWhatIsStillAheadToTheMicrosecond) {
  advanceTo(12h - 1ms);
  const auto n0 = announcementItem("n0", "0:10");
  const auto n1 = announcementItem("n1", "0:10");
  const auto n2 = announcementItem("n2", "0:10");
  start(midday(), {announcementAt(12h - 2ms, kStop, n0), announcementAt(12h - 1ms, kStop, n2),
                   announcementAt(12h, kStop, n1)});
  // Of the three, only the one set 2 ms before now has passed and gets no timer: the one due at
  // this very instant and the one 1 ms ahead are both armed.
  EXPECT_EQ(vm->announcementTimers().size(), 2u);
  // n2 is due now: it fires at once; n1 comes 1 ms later and waits for it.
  EXPECT_EQ(source->streamUrlRequests().back(), "n2");
  // n1 comes due while n2 still plays, so it is queued instead of interrupting.
  loop.advance(1ms);
  ASSERT_EQ(vm->pendingAnnouncements().size(), 1u);
  EXPECT_EQ(vm->pendingAnnouncements()[0].item.id, "n1");
  loop.advance(2min);
  EXPECT_EQ(announcementsPlayed(mainPlayer()), (std::vector<std::string>{"n2", "n1"}));
}

TEST_F(AnnouncementTest, NothingIsArmedBeforeStartAndAnnouncementsThatPassedNeverPlay) {
  advanceTo(11h);
  // Before start, the list is only stored and no timer is armed.
  vm->updateScheduledAnnouncements(
      {announcementAt(11h + 30min, kStop, announcementItem("n0", "0:10")),
       announcementAt(13h, kStop, announcementItem("n1", "0:10"))});
  EXPECT_TRUE(vm->announcementTimers().empty());
  advanceTo(12h);
  // Start takes the stored list; at 12:00 the 11:30 one has passed and only the 13:00 one is
  // armed.
  start(midday(), vm->scheduledAnnouncements());
  EXPECT_EQ(vm->announcementTimers().size(), 1u);
  // 13:00 is exactly the window's end, and n1 still plays there.
  advanceTo(13h + 1min);
  EXPECT_EQ(announcementsPlayed(mainPlayer()), std::vector<std::string>{"n1"});
}

TEST_F(AnnouncementTest, AStopModeAnnouncementInterruptsTheMusicAndTheLoopRejoinsTheLivePosition) {
  const auto n = announcementItem("n", "0:30");
  lasts(n);
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kStop, n)});
  // Only the calls made after this count, so the start's own calls are left out of the check
  // below.
  const auto before = mainPlayer().calls().size();
  advanceTo(12h);
  EXPECT_EQ(vm->nowPlaying()->id, "n");
  EXPECT_FALSE(vm->currentPosition());
  EXPECT_TRUE(vm->isAnnouncementActive());
  // The music is stopped and the volume is set back to full before the announcement's play.
  EXPECT_EQ(ops(mainPlayer(), before), (std::vector<Op>{Op::stop, Op::setVolume, Op::play}));
  EXPECT_EQ(mainPlayer().volume(), 1.0);
  // The watchdog neither claims nor asks for server time while an announcement plays.
  const int queries = source->serverTimeQueries();
  run(vm->_watchdogTick());  // a tick while an announcement plays does nothing
  EXPECT_TRUE(source->claims().empty());
  EXPECT_EQ(source->serverTimeQueries(), queries);

  advanceTo(12h + 30s);
  EXPECT_FALSE(vm->isAnnouncementActive());
  EXPECT_EQ(vm->nowPlaying()->id, "long");
  // 60.5 minutes into the window, 30.5 into the second round of a 30-minute loop.
  EXPECT_EQ(mainPlayer().callsOf(Op::seek).back().position, 30s);
}

// On a player that places a start, an announcement sounds a fixed lead after its set time, the
// same on every device whatever its link took: its play is asked at least the player's load time
// ahead, and in duck mode the fade down ends on that instant. One that waited for another sounds
// at once.
TEST_F(AnnouncementTest, AnAnnouncementSoundsAFixedLeadAfterItsSetTimeWhereThePlayerPlacesIt) {
  constexpr Duration kLoad = 300ms;  // what a play takes from its call to its first sample
  struct Case {
    const char* name;
    AnnouncementInterruptMode mode;
    Duration link;  // what its link takes to come
  } cases[] = {{"stop mode", kStop, 30ms},
               {"stop mode, a slow link", kStop, 250ms},
               {"duck mode", kDuck, 30ms},
               {"duck mode, a slow link", kDuck, 250ms}};
  // Each case runs on its own day (24 h apart), and every case after the first gets a fresh
  // fixture through renew.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    // The defaults govern players created later, such as duck mode's second player; the script
    // governs the main player.
    players->defaults().startsOnTime = true;
    players->defaults().playingAfter = kLoad;
    mainPlayer().script().startsOnTime = true;
    mainPlayer().script().playingAfter = kLoad;
    const auto n = announcementItem("n", "0:10");
    const auto m = announcementItem("m", "0:10");
    lasts(n);
    lasts(m);
    cache->put(PlayerVm::_cacheKey(n));  // a file: only a file's start is placed
    cache->put(PlayerVm::_cacheKey(m));
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 11h + 59min);
    // Detached so the test can move the clock while the start is still under way.
    begin(midday(), {announcementAt(12h, c.mode, n), announcementAt(12h + 1s, c.mode, m)}).detach();
    loop.advance(1s);  // the join reports playing after its load
    // Set after the join, so the delay reaches only the announcements' links.
    source->setStreamUrlDelay(c.link);
    advanceTo(day + 12h + 1min);
    std::vector<testing::FakeAudioPlayer::Call> plays;
    for (const auto& player : players->players()) {
      for (const auto& call : player->callsOf(Op::play)) {
        const auto& location = call.source.location;
        const auto id = location.substr(location.find_last_of("/:") + 1);
        // Both players are searched because stop mode plays on the main player and duck mode on
        // the second one.
        if (id == "n" || id == "m") plays.push_back(call);
      }
    }
    std::sort(plays.begin(), plays.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    ASSERT_EQ(plays.size(), 2u);
    // The instant every device aims for: the case's day plus 12:00 plus the fixed lead, whatever
    // the link delay.
    const Instant placed = PlayerVmTest::day() + day + 12h + PlayerVm::kAnnouncementLead;
    EXPECT_EQ(plays[0].soundAt, placed);
    // The play is asked at least the 300 ms load ahead of the placed instant, so it can sound on
    // time.
    EXPECT_LE(plays[0].at + kLoad, placed);
    if (c.mode == kDuck) {
      const auto volumes = mainPlayer().callsOf(Op::setVolume);
      // The first call at the ducked volume is the last step of the fade down, and it must land on
      // the placed instant.
      auto ducked = std::find_if(volumes.begin(), volumes.end(), [](const auto& call) {
        return call.volume == PlayerVm::kDuckedVolume;
      });
      ASSERT_NE(ducked, volumes.end());
      EXPECT_EQ(ducked->at, placed);
    }
    // m came due while n played: it sounds as soon as it can.
    ASSERT_TRUE(plays[1].soundAt.has_value());
    // m is given a sound time no later than its own call, so nothing holds it back.
    EXPECT_LE(*plays[1].soundAt, plays[1].at);
    // Reset so the next case's join is not slowed.
    source->setStreamUrlDelay(0ms);
  }
}

TEST_F(AnnouncementTest, AnnouncementsDueMeanwhileWaitAndPlayInTheOrderTheyCameDue) {
  const struct {
    const char* name;
    std::vector<ResolvedScheduledAnnouncement> list;
    std::vector<std::string> order;
  } cases[] = {
      {"same fire time",
       {announcementAt(12h, kStop, announcementItem("s1", "0:30")),
        announcementAt(12h, kStop, announcementItem("s2", "0:30"))},
       {"s1", "s2"}},
      {"three during a long one",
       {announcementAt(12h, kStop, announcementItem("l", "5:00")),
        announcementAt(12h + 1min, kStop, announcementItem("x", "0:10")),
        announcementAt(12h + 2min, kDuck, announcementItem("y", "0:10")),
        announcementAt(12h + 3min, kStop, announcementItem("z", "0:10"))},
       {"l", "x", "y", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(vm->stop());
    // The clock only moves forward: a case that finds it already past 11:59 moves to 11:59 on the
    // next day.
    advanceTo(timeOfDay() < 11h + 59min ? 11h + 59min : 24h + 11h + 59min);
    for (const auto& a : c.list) lasts(a.item);
    // In the second case, l lasts 5 minutes, so x, y and z all come due while it plays and queue
    // up; duck-mode y waits in the same queue.
    start(midday(), c.list);
    loop.advance(10min);
    // Ten minutes covers 5:00 plus three 10-second announcements, and the queue must be empty
    // afterwards.
    EXPECT_EQ(announcementsSince(c.list.front().item.id), c.order);
    EXPECT_TRUE(vm->pendingAnnouncements().empty());
    EXPECT_FALSE(vm->isAnnouncementActive());
  }
}

TEST_F(AnnouncementTest, DuckModeFadesTheMusicDownAndUpAndLeavesTheScreenAlone) {
  const auto n = announcementItem("n", "0:10");
  lasts(n);
  advanceTo(11h + 59min);
  mainPlayer().script().positionInterval = 24h;  // no position events in the way
  start(midday(), {announcementAt(12h, kDuck, n)});
  const auto before = mainPlayer().calls().size();
  // The screen's notification count must not move during a duck.
  const int notified = notifications;
  const auto playing = vm->nowPlaying();
  advanceTo(12h);
  loop.runUntilIdle();
  EXPECT_TRUE(vm->isDucked());
  loop.advance(1min);

  std::vector<double> expected;
  // Sixteen steps of 0.046875 fall from 1.0 to 0.25 (16 × 0.046875 = 0.75), and 0.25 is then set
  // once more; the rise mirrors this, ending at 1.0 twice.
  for (int i = 1; i <= 16; ++i) expected.push_back(1.0 - 0.046875 * i);
  expected.push_back(0.25);
  for (int i = 1; i <= 16; ++i) expected.push_back(0.25 + 0.046875 * i);
  expected.push_back(1.0);
  std::vector<testing::FakeAudioPlayer::Call> volumes;
  for (std::size_t i = before; i < mainPlayer().calls().size(); ++i) {
    if (mainPlayer().calls()[i].op == Op::setVolume) volumes.push_back(mainPlayer().calls()[i]);
  }
  ASSERT_EQ(volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_DOUBLE_EQ(volumes[i].volume, expected[i]);
  // The fifteen gaps of the fade down are 25 ms each, 375 ms in all.
  for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(volumes[i].at - volumes[i - 1].at, 25ms);
  EXPECT_EQ(volumes[16].at, volumes[15].at);  // no pause after the last step
  // The first step up comes 10 s after the fade down ends, which is the announcement's 10-second
  // length, since the fade down took 375 ms.
  EXPECT_EQ(volumes[17].at - volumes[0].at, 10s + 375ms);

  // The main player plus the one created for the announcement.
  ASSERT_EQ(players->players().size(), 2u);
  auto& second = *players->player(1);
  // The announcement player is set to full volume and played, and nothing else.
  EXPECT_EQ(ops(second), (std::vector<Op>{Op::setVolume, Op::play}));
  EXPECT_EQ(second.volumes(), std::vector<double>{1.0});
  // The main player received only volume calls: no stop, seek or play.
  EXPECT_EQ(ops(mainPlayer(), before).size(), expected.size());  // only volumes
  EXPECT_EQ(vm->nowPlaying()->id, playing->id);
  EXPECT_EQ(notifications, notified);
  EXPECT_FALSE(vm->isDucked());
}

TEST_F(AnnouncementTest, APlayThatSeeksWhileDuckedRestoresTheDuckedVolume) {
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kDuck, announcementItem("n", "1:00"))});
  advanceTo(12h + 10s);
  ASSERT_TRUE(vm->isDucked());
  // A play at a new position during the duck must keep the music at 0.25 rather than resetting it
  // to full.
  run(vm->_playAt(PlaybackPosition{0, 0, 5min}));
  EXPECT_EQ(mainPlayer().volume(), 0.25);
  EXPECT_EQ(mainPlayer().volumes().back(), 0.25);
}

TEST_F(AnnouncementTest, AnAnnouncementThatCannotBeFetchedIsLoggedAndTheMusicGoesOn) {
  const auto n = announcementItem("n", "0:30");
  // n is reported missing by the backend, while m's link fails by transport with "offline".
  source->setMissing("n", "Anons bulunamadı.");
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kStop, n),
                   announcementAt(12h + 1min, kDuck, announcementItem("m", "0:10"))});
  source->failStreamUrl("m", std::make_exception_ptr(std::runtime_error("offline")));
  advanceTo(12h);
  // The logged line carries the backend's own message.
  EXPECT_EQ(linesWith("[Player] sabit anons çalınamadı: Anons bulunamadı."), 1u);
  EXPECT_EQ(vm->nowPlaying()->id, "long");
  // A failed announcement sets no error message, and the music keeps playing.
  EXPECT_FALSE(vm->errorMessage());
  advanceTo(12h + 2min);
  EXPECT_EQ(linesWith("[Player] sabit anons (sesi kıs) çalınamadı: offline"), 1u);
  // A failed duck leaves the music at full volume.
  EXPECT_EQ(mainPlayer().volume(), 1.0);
}

// A cached announcement plays from its file when its link fails by transport, as a cached track
// does; only the backend's word that it is missing passes it over, when it comes before the
// announcement has begun.
TEST_F(AnnouncementTest, ACachedAnnouncementPlaysFromItsFileUnlessTheBackendReportsItMissing) {
  const struct {
    const char* id;
    AnnouncementInterruptMode mode;
    bool missing;  // else the link fails by transport
    Duration link;
    bool plays;
  } cases[] = {{"n0", kStop, false, 0ms, true}, {"n1", kDuck, false, 0ms, true},
               {"n2", kStop, true, 0ms, false}, {"n3", kDuck, true, 0ms, false},
               {"n4", kStop, false, 30s, true}, {"n5", kDuck, true, 2s, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    if (i > 0) renew();
    const auto n = announcementItem(c.id, "0:10");
    lasts(n);
    cache->put(PlayerVm::_cacheKey(n));
    // Lines already logged are counted so that the check below counts only this case's line.
    const std::size_t said = linesWith(c.missing ? "Anons bulunamadı." : "offline");
    if (c.missing) {
      source->setMissing(c.id, "Anons bulunamadı.");
    } else {
      source->failStreamUrl(c.id, std::make_exception_ptr(std::runtime_error("offline")));
    }
    const Duration day = 24h * static_cast<int>(i);
    advanceTo(day + 11h + 59min);
    start(midday(), {announcementAt(12h, c.mode, n)});
    // Set after start, so only the announcement's link is delayed.
    source->setStreamUrlDelay(c.link);
    advanceTo(day + 12h + 1min);
    source->setStreamUrlDelay(0ms);

    std::vector<MediaSource> plays;
    for (const auto& player : players->players()) {
      for (const auto& source : playedSources(*player)) {
        // Matching on the id's suffix catches plays from a link and plays from a cached file
        // alike.
        if (source.location.ends_with(c.id)) plays.push_back(source);
      }
    }
    if (!c.plays) {
      EXPECT_TRUE(plays.empty());
    } else {
      ASSERT_EQ(plays.size(), 1u);
      EXPECT_EQ(plays[0].kind, MediaSource::Kind::file);
      EXPECT_EQ(plays[0].location, testing::FakeMediaCache::pathFor(PlayerVm::_cacheKey(n)));
    }
    // One line says why, whatever was done.
    EXPECT_EQ(linesWith(c.missing ? "Anons bulunamadı." : "offline") - said, 1u);
    // Whatever happened, the music is back on the main player, playing at full volume.
    EXPECT_EQ(vm->nowPlaying()->id, "long");
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    EXPECT_EQ(mainPlayer().volume(), 1.0);
    EXPECT_FALSE(vm->isAnnouncementActive());
  }
}

TEST_F(AnnouncementTest, AnAnnouncementThatNeverEndsIsCutOff20SecondsAfterItsExpectedLength) {
  advanceTo(11h + 59min);
  // A length of 0:00 and no lasts call, so the announcement never ends on its own.
  start(midday(), {announcementAt(12h, kDuck, announcementItem("n", "0:00"))});
  advanceTo(12h + 1s);
  auto& second = *players->player(1);
  // The play comes after the 375 ms fade down, so the 20-second limit runs out at 12:00:20.375;
  // one microsecond before that, nothing has been stopped.
  advanceTo(12h + 20s + 375ms - 1us);
  EXPECT_TRUE(second.callsOf(Op::stop).empty());
  advanceTo(12h + 30s);
  EXPECT_EQ(linesWith("[Player] sabit anons zamanında bitmedi, devam ediliyor"), 1u);
  ASSERT_EQ(second.callsOf(Op::stop).size(), 1u);
  // The fade down took 375 ms plus the volume calls; the limit counts from the play.
  EXPECT_EQ(second.callsOf(Op::stop)[0].at - second.callsOf(Op::play)[0].at, 20s);
  EXPECT_FALSE(vm->isAnnouncementActive());
}

TEST_F(AnnouncementTest, AnEmptyListCancelsTheTimersButNotTheQueue) {
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kStop, announcementItem("n1", "1:00")),
                   announcementAt(12h + 10s, kStop, announcementItem("n2", "0:10")),
                   announcementAt(12h + 20s, kStop, announcementItem("n3", "0:10"))});
  // At 12:00:15, n1 plays, n2 (due 12:00:10) is queued and n3's timer for 12:00:20 is still armed.
  advanceTo(12h + 15s);
  ASSERT_EQ(vm->pendingAnnouncements().size(), 1u);
  // This cancels only n3's timer; queued n2 still plays after n1.
  vm->updateScheduledAnnouncements({});
  EXPECT_TRUE(vm->announcementTimers().empty());
  EXPECT_TRUE(vm->isAnnouncementActive());
  EXPECT_EQ(vm->pendingAnnouncements().size(), 1u);
  advanceTo(12h + 5min);
  EXPECT_EQ(announcementsPlayed(mainPlayer()), (std::vector<std::string>{"n1", "n2"}));
}

TEST_F(AnnouncementTest, AfterStopNeitherTheQueueNorAnOldTimerPlays) {
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kDuck, announcementItem("n1", "1:00")),
                   announcementAt(12h + 10s, kStop, announcementItem("n2", "0:10")),
                   announcementAt(12h + 20min, kStop, announcementItem("n3", "0:10"))});
  // n1 sounds on the second player and n2 waits in the queue.
  advanceTo(12h + 15s);
  ASSERT_EQ(vm->pendingAnnouncements().size(), 1u);
  run(vm->stop());
  EXPECT_TRUE(vm->pendingAnnouncements().empty());
  advanceTo(12h + 30min);
  EXPECT_TRUE(announcementsPlayed(mainPlayer()).empty());
  // Neither the queued n2 nor n3's 12:20 timer plays after the stop.
  EXPECT_EQ(playedIds(*players->player(1)), std::vector<std::string>{"n1"});
}

// --- a stop-mode announcement under way meets a stop, a manual pick or a scheduled play

TEST_F(AnnouncementTest, AStopWhileTheAnnouncementLoadsOrPlaysEndsItWithoutResuming) {
  // At 500 ms the 1-second link is still awaited; at 5 s the announcement is sounding.
  for (const Duration stopAfter : {Duration(500ms), Duration(5s)}) {
    SCOPED_TRACE(stopAfter.count());
    run(vm->stop());
    advanceTo(timeOfDay() < 11h + 59min ? 11h + 59min : 24h + 11h + 59min);
    // Offset of the day this case runs on, as set by the line above.
    const Duration base = timeOfDay() >= 24h ? 24h : 0h;
    start(midday(), {announcementAt(12h, kStop, announcementItem("n", "0:30"))});
    source->setStreamUrlDelay(1s);
    advanceTo(base + 12h + stopAfter);
    const auto plays = mainPlayer().callsOf(Op::play).size();
    run(vm->stop());
    loop.advance(2min);
    EXPECT_FALSE(vm->isAnnouncementActive());
    // No play after the stop: the music is not rejoined.
    EXPECT_EQ(mainPlayer().callsOf(Op::play).size(), plays);
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::stopped);
    EXPECT_FALSE(vm->nowPlaying());
    source->setStreamUrlDelay(0s);
  }
}

TEST_F(AnnouncementTest, AManualPickDuringTheAnnouncementIsNotReplacedNorCutOff) {
  const std::vector<PlaylistMediaItem> queue{song("m1", "4:00"), song("m2", "4:00")};
  advanceTo(11h + 59min);
  run(vm->setMode(PlayerMode::manual));
  run(vm->playManualAt(venue, queue, 0));
  // In manual mode this arms the timer at once.
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, announcementItem("n", "0:30"))});
  advanceTo(12h + 5s);
  ASSERT_EQ(vm->nowPlaying()->id, "n");
  run(vm->playManualAt(venue, queue, 1));
  EXPECT_EQ(vm->nowPlaying()->id, "m2");
  EXPECT_FALSE(vm->isAnnouncementActive());
  const auto calls = mainPlayer().calls().size();
  advanceTo(12h + 2min);
  // No calls at all after the pick: the old announcement neither resumes the music nor cuts the
  // picked track at its time limit.
  EXPECT_EQ(mainPlayer().calls().size(), calls);
  EXPECT_EQ(vm->nowPlaying()->id, "m2");
  EXPECT_EQ(vm->manualNowPlaying()->id, "m2");
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
}

TEST_F(AnnouncementTest, AScheduledPlayThatTakesTheMainPlayerIsNotStoppedAtTheTimeLimit) {
  advanceTo(11h + 59min);
  start(midday(), {announcementAt(12h, kStop, announcementItem("n", "0:30"))});
  advanceTo(12h + 5s);
  ASSERT_EQ(vm->nowPlaying()->id, "n");
  // A new programme "p2" takes the main player during the announcement.
  run(vm->updateSegments({window(11h, 120min, {kLong, song("other")})}, "p2"));
  EXPECT_EQ(vm->nowPlaying()->id, "long");
  EXPECT_FALSE(vm->isAnnouncementActive());
  const auto stops = mainPlayer().callsOf(Op::stop).size();
  advanceTo(12h + 2min);
  EXPECT_EQ(mainPlayer().callsOf(Op::stop).size(), stops);
  // No log line about an announcement overrunning its time.
  EXPECT_EQ(linesWith("zamanında bitmedi"), 0u);
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
}

// A stop-mode announcement that has begun (its link still awaited, or sounding) ends by its own
// end: a programme that becomes unreadable meanwhile silences the music after it.
TEST_F(AnnouncementTest, AnUnreadableProgrammeDuringAStopModeAnnouncementSilencesAfterIt) {
  const struct {
    const char* name;
    Duration link;
    Duration unreadableAt;
  } cases[] = {{"while its link is awaited", 1s, 500ms}, {"while it sounds", 0s, 10s}};
  const auto n = announcementItem("n", "0:30");
  lasts(n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(vm->stop());
    advanceTo(timeOfDay() < 11h + 59min ? 11h + 59min : 24h + 11h + 59min);
    const Duration base = timeOfDay() >= 24h ? 24h : 0h;
    start(midday(), {announcementAt(12h, kStop, n)});
    source->setStreamUrlDelay(c.link);
    advanceTo(base + 12h + c.unreadableAt);
    const auto stops = mainPlayer().callsOf(Op::stop).size();
    // Called at the case's moment, and detached so the clock can move while it waits.
    vm->awaitProgramme().detach();
    // The announcement sounds from 12:00 plus its link delay for 30 s; until 1 ms before its end
    // it plays on, untouched.
    advanceTo(base + 12h + c.link + 30s - 1ms);
    EXPECT_EQ(mainPlayer().callsOf(Op::stop).size(), stops);
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    EXPECT_EQ(playedIds(mainPlayer()).back(), "n");
    EXPECT_EQ(vm->nowPlaying()->id, "n");
    EXPECT_TRUE(vm->isAnnouncementActive());

    advanceTo(base + 12h + c.link + 31s);
    EXPECT_FALSE(vm->isAnnouncementActive());
    EXPECT_TRUE(vm->isRunning());
    // After the announcement ends, the engine stays running but silent, with nothing playing.
    EXPECT_TRUE(vm->isSilent());
    EXPECT_FALSE(vm->nowPlaying());
    EXPECT_EQ(playedIds(mainPlayer()).back(), "n");
    EXPECT_NE(mainPlayer().state(), AudioPlayerState::playing);
    // No silence timer is armed: the music comes back only with the programme update below.
    EXPECT_FALSE(vm->silenceTimer());
    run(vm->updateSegments(midday(), "p1"));
    EXPECT_EQ(vm->nowPlaying()->id, "long");
    source->setStreamUrlDelay(0s);
  }
}

// --- manual mode

TEST_F(AnnouncementTest, InManualModeTheCurrentTrackResumesWhereItStoodPlayingOrPaused) {
  const auto n = announcementItem("n", "0:30");
  lasts(n);
  const std::vector<PlaylistMediaItem> queue{song("m1", "4:00")};
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    // Going through scheduled mode resets manual mode for each case.
    run(vm->setMode(PlayerMode::scheduled));
    run(vm->setMode(PlayerMode::manual));
    // The first case ends past 12:00, so the second runs on the next day.
    const Duration base = timeOfDay() >= 12h ? 24h : 0h;
    // Started 70 s before 12:00, and the announcement follows half a second after 12:00.
    advanceTo(base + 11h + 58min + 50s);
    run(vm->playManualAt(venue, queue, 0));
    vm->updateScheduledAnnouncements({announcementAt(12h + 500ms, kStop, n)});
    advanceTo(base + 12h);  // 1:10 into m1
    // The pause lands before the announcement fires, 500 ms later.
    if (paused) run(vm->manualPlayPause());
    advanceTo(base + 12h + 31s);
    const auto play = mainPlayer().callsOf(Op::play).back();
    EXPECT_EQ(playedIds(mainPlayer()).back(), "m1");
    // Both cases restart m1 at 1:10, and afterwards it is playing even if it was paused before.
    EXPECT_EQ(play.position, 1min + 10s);
    EXPECT_TRUE(vm->isManualPlaying());
    EXPECT_EQ(vm->nowPlaying()->id, "m1");
    EXPECT_TRUE(vm->manualCompletionSubscription());
  }
}

TEST_F(AnnouncementTest, InManualModeWithoutACurrentTrackTheAnnouncementStaysNamed) {
  const auto n = announcementItem("n", "0:30");
  lasts(n);
  advanceTo(11h);
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, n)});
  // Scheduled mode has not started, so nothing is armed.
  EXPECT_TRUE(vm->announcementTimers().empty());
  run(vm->setMode(PlayerMode::manual));  // arms at once, before any track
  EXPECT_EQ(vm->announcementTimers().size(), 1u);
  run(vm->playManualAt(venue, {song("m1")}, 0));
  // Leaves no current track for the announcement to return to.
  run(vm->stopManual());
  vm->updateScheduledAnnouncements({announcementAt(12h, kStop, n)});
  advanceTo(12h + 1min);
  EXPECT_EQ(playedIds(mainPlayer()).back(), "n");
  // After the announcement ends, it is still shown as now playing, and no manual track resumes.
  EXPECT_EQ(vm->nowPlaying()->id, "n");
  EXPECT_FALSE(vm->isManualPlaying());

  run(vm->setMode(PlayerMode::scheduled));
  // Back in scheduled mode without a start, an update arms nothing.
  vm->updateScheduledAnnouncements({announcementAt(13h, kStop, n)});
  EXPECT_TRUE(vm->announcementTimers().empty());
}

}  // namespace
}  // namespace tevano
