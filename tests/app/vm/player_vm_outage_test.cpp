// Playback while peers of the backend or the media cannot be reached: only another device's
// record stops it; otherwise the cache plays on and the live position is tried again soon.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/services/firebase_audio_source.h"
#include "app/vm/player_vm_fixture.h"
#include "platform/http_client.h"

namespace tevano {
namespace {

const PlaylistMediaItem kA = song("a", "3:00");
const PlaylistMediaItem kB = song("b", "2:00");
const PlaylistMediaItem kC = song("c", "4:00");

const std::string kNoConnection =
    "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";

std::exception_ptr refused() {
  return std::make_exception_ptr(HttpTransportError("Connection refused"));
}

std::vector<double> secondsBetween(const std::vector<Instant>& times) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  }
  return gaps;
}

TEST_F(PlayerVmTest, AClaimWithoutAnAnswerLeavesPlaybackAloneAndIsTriedAgainNextTick) {
  advanceTo(10h);
  start({window(10h, 60min, {song("long", "60:00")})});
  source->scriptClaims({ClaimResult::unreachableFailure(kNoConnection)});
  advanceTo(10h + 5min + 1s);
  EXPECT_TRUE(vm->isRunning());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_TRUE(lock->isOn());
  advanceTo(10h + 10min + 1s);
  EXPECT_EQ(source->claims().size(), 2u);
  EXPECT_TRUE(vm->isRunning());
}

TEST_F(PlayerVmTest, ALinkThatCannotBeFetchedPlaysWhatTheCacheHolds) {
  const struct {
    const char* name;
    std::vector<std::string> cached;  // besides a, which played before the outage
    std::string plays;                // after a
  } cases[] = {
      // In this order: the cache keeps what a case puts there.
      {"the window's next cached track", {"c"}, "c"},
      {"the item itself", {"b", "c"}, "b"},
  };
  Duration base = 0h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(vm->stop());
    source->failAllStreamUrls(nullptr);
    cache->failDownloads(std::make_exception_ptr(std::runtime_error("no room")));
    for (const auto& track : {kA, kB, kC}) lasts(track);
    for (const auto& id : c.cached) cache->put("song:" + id);
    advanceTo(base + 10h);
    start({window(10h, 60min, {kA, kB, kC})});
    source->failAllStreamUrls(refused());
    advanceTo(base + 10h + 3min + 1s);  // a has ended
    ASSERT_TRUE(vm->nowPlaying());
    EXPECT_EQ(vm->nowPlaying()->id, c.plays);
    EXPECT_EQ(mainPlayer().callsOf(Op::play).back().source,
              MediaSource::file(testing::FakeMediaCache::pathFor("song:" + c.plays)));
    EXPECT_FALSE(vm->errorMessage());
    EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
    base += 24h;
  }
  run(vm->stop());
  source->failAllStreamUrls(nullptr);
}

TEST_F(PlayerVmTest, WithNothingCachedTheLivePositionIsTriedAgainWithABoundedBackOff) {
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("no room")));
  lasts(kA);
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB})});
  source->failAllStreamUrls(refused());
  advanceTo(10h + 7min);
  EXPECT_TRUE(vm->isRunning());
  EXPECT_TRUE(vm->isSilent());
  EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
  // a's link, the prefetch of b, then b's at a's end; from there the live position's again.
  const auto times = source->streamUrlRequestTimes();
  ASSERT_GE(times.size(), 9u);
  const std::vector<double> gaps = secondsBetween({times.begin() + 2, times.begin() + 9});
  EXPECT_EQ(gaps, (std::vector<double>{5, 10, 20, 40, 40, 40}));

  source->failAllStreamUrls(nullptr);
  const Instant back = loop.now();
  loop.advance(60s);
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_FALSE(vm->isSilent());
  EXPECT_LE(mainPlayer().callsOf(Op::play).back().at - back, 60s);
}

// A link call that hangs is waited for only a short while when the window's next cached track
// can play instead: that track plays while the call runs on to its own bound, and an answer
// that comes later changes nothing. With nothing cached the call is waited out.
TEST_F(PlayerVmTest, ALinkThatDoesNotComeSoonGivesWayToTheWindowsNextCachedTrack) {
  const struct {
    const char* name;
    Duration linkAfter;   // b's link answers this long after the call
    bool linkTimesOut;    // the call then fails as a request at its time limit
    bool nextCached;      // the cache holds the track after b
    const char* plays;    // after a: "b" or "c"
    Duration playsAfter;  // from a's end
  } cases[] = {
      {"a link within the short wait", 1s, false, true, "b", 1s},
      {"a hung call", FirebaseAudioSource::kHttpsTimeout, true, true, "c", PlayerVm::kLinkPatience},
      {"a slow link", 5s, false, true, "c", PlayerVm::kLinkPatience},
      {"a slow link with nothing cached", 5s, false, false, "b", 5s},
  };
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("no room")));
  Duration base = 0h;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    const std::string n = std::to_string(i);
    const auto a = song("a" + n, "3:00");
    const auto b = song("b" + n, "2:00");
    const auto next = song("c" + n, "4:00");
    for (const auto& track : {a, b, next}) lasts(track);
    if (c.nextCached) cache->put(PlayerVm::_cacheKey(next));
    advanceTo(base + 10h);
    start({window(10h, 60min, {a, b, next})});
    ASSERT_EQ(vm->nowPlaying()->id, a.id);
    source->setStreamUrlDelay(c.linkAfter);
    if (c.linkTimesOut) {
      source->failAllStreamUrls(std::make_exception_ptr(HttpTimeoutError("no reply in time")));
    }
    const std::string played = std::string(c.plays) + n;
    advanceTo(base + 10h + 3min + c.playsAfter - 1ms);
    EXPECT_EQ(playedIds(mainPlayer()), std::vector<std::string>{a.id});
    advanceTo(base + 10h + 3min + c.playsAfter);
    EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{a.id, played}));
    advanceTo(base + 10h + 3min + FirebaseAudioSource::kHttpsTimeout + 5s);
    EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{a.id, played}));
    ASSERT_TRUE(vm->nowPlaying());
    EXPECT_EQ(vm->nowPlaying()->id, played);
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    EXPECT_FALSE(vm->errorMessage());
    source->setStreamUrlDelay(0s);
    source->failAllStreamUrls(nullptr);
    base += 24h;
  }
}

// The back-off bounds what a peer that fails is asked, not how soon the music comes back: a
// link fetched is a success, and the pause after it starts from its first step again. So while
// the media server is slow every attempt costs the same, and once it is back the music is
// within one attempt of it.
TEST_F(PlayerVmTest, ALinkFetchedShortensTheNextRetryPauseToItsFirstStep) {
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("no room")));
  lasts(kA);
  lasts(kB);
  // Streams do not load: each play tries for the player's load time, then fails.
  auto slow = std::make_shared<bool>(true);
  mainPlayer().script().playFailureAfter = 15s;
  mainPlayer().script().playFailure = [slow](const MediaSource& media) -> std::exception_ptr {
    if (!*slow || media.kind != MediaSource::Kind::url) return nullptr;
    return std::make_exception_ptr(std::runtime_error("no sample in time"));
  };
  advanceTo(10h);
  auto started = begin({window(10h, 60min, {kA, kB})});
  // Short of the watchdog's first check for progress, which would try once more of its own.
  advanceTo(10h + 4min + 50s);
  EXPECT_TRUE(started.done());
  const auto attempts = mainPlayer().callsOf(Op::play);
  ASSERT_GE(attempts.size(), 4u);
  std::vector<Instant> times;
  for (const auto& call : attempts) times.push_back(call.at);
  const std::vector<double> gaps = secondsBetween(times);
  for (double gap : gaps) EXPECT_EQ(gap, gaps.front());

  *slow = false;
  const Instant back = loop.now();
  advanceTo(10h + 6min);
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
  const auto sounded = mainPlayer().callsOf(Op::play).back().at;
  EXPECT_LE(std::chrono::duration<double>(sounded - back).count(), gaps.front());
  EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
}

TEST_F(PlayerVmTest, ASourceThatDoesNotLoadCountsAsAFailedTrack) {
  for (const auto& track : {kA, kB, kC}) lasts(track);
  cache->put("song:c");
  players->player(0)->script().playFailure = [](const MediaSource& media) -> std::exception_ptr {
    if (media.location != testing::FakeAudioSource::defaultUrl(kB)) return nullptr;
    return std::make_exception_ptr(std::runtime_error("the source did not load in time"));
  };
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("no room")));
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB, kC})});
  advanceTo(10h + 3min + 1s);  // b failed at a's end
  EXPECT_EQ(vm->errorMessage(), "Çalma hatası: the source did not load in time");
  advanceTo(10h + 3min + 10s);
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(vm->nowPlaying()->id, "c");
  EXPECT_FALSE(vm->errorMessage());
}

TEST_F(PlayerVmTest, ABackendFailureAtATrackChangeIsShownAndTriedAgainSoon) {
  lasts(kA);
  // The cache holds nothing: b's prefetch fails too.
  cache->failDownloads(std::make_exception_ptr(std::runtime_error("disk full")));
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB})});
  source->failStreamUrl("b", std::make_exception_ptr(AudioSourceException("Oynatma linki alınamadı.")));
  advanceTo(10h + 3min + 1s);  // a has ended; b's link was refused
  EXPECT_EQ(vm->errorMessage(), "Oynatma linki alınamadı.");
  EXPECT_TRUE(vm->isRunning());
  source->failStreamUrl("b", nullptr);
  advanceTo(10h + 3min + 6s);
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(vm->nowPlaying()->id, "b");
  EXPECT_FALSE(vm->errorMessage());
}

TEST_F(PlayerVmTest, ABackendFailureAtATrackChangeLeavesTheCachedFilePlaying) {
  lasts(kA);
  cache->put("song:b");
  advanceTo(10h);
  start({window(10h, 60min, {kA, kB})});
  source->failStreamUrl("b", std::make_exception_ptr(AudioSourceException("Oynatma linki alınamadı.")));
  const std::size_t before = linesWith("[Player] URL check failed");
  advanceTo(10h + 3min + 1s);
  ASSERT_TRUE(vm->nowPlaying());
  EXPECT_EQ(vm->nowPlaying()->id, "b");
  EXPECT_EQ(playedSources(mainPlayer()).back(), MediaSource::file("/cache/song:b"));
  EXPECT_FALSE(vm->errorMessage());
  EXPECT_EQ(linesWith("[Player] URL check failed") - before, 1u);
  advanceTo(10h + 4min);
  EXPECT_EQ(vm->nowPlaying()->id, "b");
  EXPECT_TRUE(vm->isRunning());
}

}  // namespace
}  // namespace tevano
