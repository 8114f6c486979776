/*
 * Shared fixture for the engine tests: builders for songs, announcements, playlist windows and
 * scheduled announcements, plus a test class that runs one engine on a virtual-time loop with a
 * fake audio source, player factory, media cache and keep-awake lock. SetUp pins the device
 * identity and routes each player's media length through a shared map that lasts() fills, so a
 * registered track ends exactly after its duration text. TearDown disposes the engine, lets ten
 * virtual minutes pass and, unless expectClean is cleared, checks that no player, timer, listener,
 * wait, loop timer or unhandled failure is left. Tests move the clock with advanceTo or
 * loop.advance and await tasks with run.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"
#include "base/log.h"
#include "base/time/time_zone.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_source.h"
#include "support/fake_keep_awake.h"
#include "support/fake_key_value_store.h"
#include "support/fake_media_cache.h"
#include "support/fake_secure_random.h"
#include "support/test_loop.h"
#include "support/test_time_zones.h"

namespace tevano {

using namespace std::chrono_literals;
using Op = testing::FakeAudioPlayer::Op;

// The duration is text; it only sets when the media ends if the item is also passed to lasts().
inline PlaylistMediaItem song(const std::string& id, const std::string& duration = "3:00") {
  return PlaylistMediaItem{.id = id, .title = "Şarkı " + id, .duration = duration};
}

inline PlaylistMediaItem announcementItem(const std::string& id, const std::string& duration) {
  return PlaylistMediaItem{.id = id,
                           .title = "Anons " + id,
                           .duration = duration,
                           .type = PlaylistItemType::announcement};
}

inline PlaylistSegment window(Duration start, Duration length,
                              std::vector<PlaylistMediaItem> tracks) {
  return PlaylistSegment{.start = start, .duration = length, .tracks = std::move(tracks)};
}

inline ResolvedScheduledAnnouncement announcementAt(Duration fireTime,
                                                    AnnouncementInterruptMode mode,
                                                    PlaylistMediaItem item) {
  return ResolvedScheduledAnnouncement{.fireTime = fireTime, .mode = mode, .item = std::move(item)};
}

inline void PrintTo(const MediaSource& media, std::ostream* out) {
  *out << (media.kind == MediaSource::Kind::url ? "url " : "file ") << media.location;
}

// Gives the location the fake source hands out for the item's stream, so tests can compare played
// sources against it.
inline MediaSource urlOf(const PlaylistMediaItem& item) {
  return MediaSource::url(testing::FakeAudioSource::defaultUrl(item));
}

// The engine on the virtual-time loop with every facility faked. The PC's zone is UTC+3 and its
// clock is right, so the schedule clock reads the PC's clock; the day is 2026-01-02.
class PlayerVmTest : public ::testing::Test {
 protected:
  TestLoop loop;
  ScopedLocalTimeZone zone{TimeZone::fixed(3h)};
  ScopedDebugLogCapture log;
  std::shared_ptr<testing::FakeAudioSource> source = std::make_shared<testing::FakeAudioSource>();
  std::shared_ptr<testing::FakeAudioPlayerFactory> players =
      std::make_shared<testing::FakeAudioPlayerFactory>();
  std::shared_ptr<testing::FakeMediaCache> cache = std::make_shared<testing::FakeMediaCache>();
  std::shared_ptr<testing::FakeKeepAwake> lock = std::make_shared<testing::FakeKeepAwake>();
  // Shared with the length callback set up in SetUp, so entries that lasts() adds later are seen
  // by players already created.
  std::shared_ptr<std::map<std::string, Duration>> lengths =
      std::make_shared<std::map<std::string, Duration>>();
  std::shared_ptr<PlayerVm> vm;
  Venue venue{.code = "K1", .userId = "u", .branchId = "b1", .branchName = "Şube"};
  int notifications = 0;
  // When false, TearDown skips all its leftover checks.
  bool expectClean = true;

  void SetUp() override {
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(
        std::make_shared<testing::FakeKeyValueStore>(
            std::map<std::string, std::string>{{DeviceIdentity::kStorageKey, "dev1"}}),
        std::make_shared<testing::FakeSecureRandom>());
    // The callback captures the shared map rather than this, so it keeps the map alive for as long
    // as the factory holds the callback.
    auto known = lengths;
    players->defaults().lengthOf = [known](const MediaSource& media) -> std::optional<Duration> {
      auto it = known->find(media.location);
      // Media not registered through lasts() reports no length.
      if (it == known->end()) return std::nullopt;
      return it->second;
    };
    vm = PlayerVm::create(source, {players, cache, lock});
    vm->addListener([this] { ++notifications; });
  }

  void TearDown() override {
    vm->dispose();
    // Ten virtual minutes let the disposed engine's delayed callbacks fire before the checks.
    loop.advance(10min);
    if (expectClean) {
      EXPECT_TRUE(players->allReleased());
      EXPECT_EQ(players->activeTimers(), 0);
      EXPECT_EQ(players->activeListeners(), 0u);
      EXPECT_EQ(players->callsAfterRelease(), 0);
      EXPECT_FALSE(lock->isOn());
      EXPECT_EQ(vm->pendingWaits(), 0u);
      // Checks the whole loop, not only the players' timers: no timer of any kind may still be
      // due.
      EXPECT_FALSE(loop.nextTimerDue().has_value());
      EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
    }
    // Resets again, so the next test's configure starts from an empty identity.
    DeviceIdentity::resetForTesting();
  }

  // The next case of a table: the engine disposed and a new one on new players of the same
  // script; the loop's clock, the backend and the cache stay as they are.
  void renew() {
    vm->dispose();
    loop.runUntilIdle();
    // The script is copied before the factory is replaced, so the new players keep lengthOf and
    // any other defaults the case set.
    const auto script = players->defaults();
    players = std::make_shared<testing::FakeAudioPlayerFactory>();
    players->defaults() = script;
    vm = PlayerVm::create(source, {players, cache, lock});
  }

  // Midnight of the test day on the schedule clock.
  static Instant day() {
    return DateTime::local(2026, 1, 2, 0, 0, 0, 0, 0, TimeZone::fixed(3h)).instant();
  }
  // Takes a time of day, not a span: advanceTo(10h) moves the loop to 10:00 on the test day, and
  // 34h moves it to 10:00 the day after.
  void advanceTo(Duration timeOfDay) { loop.advanceTo(day() + timeOfDay); }
  // Works as the inverse of advanceTo, measuring from the same midnight; a clock half a second
  // past 10:00 gives 10h + 500ms.
  Duration timeOfDay() const { return loop.now() - day(); }

  testing::FakeAudioPlayer& mainPlayer() { return *players->player(0); }

  // The media of `item` ends after its duration text, streamed or from the cache.
  void lasts(const PlaylistMediaItem& item) {
    // Registers the same length under both the stream URL and the cache path, so the item ends
    // after the same time whichever way it plays.
    const Duration length = PlaylistTimeUtils::parseDuration(item.duration);
    (*lengths)[testing::FakeAudioSource::defaultUrl(item)] = length;
    (*lengths)[testing::FakeMediaCache::pathFor(PlayerVm::_cacheKey(item))] = length;
  }

  template <class T>
  T run(Task<T> task) {
    // Runs the loop until idle, then expects the task to be done before taking its result; a task
    // that still needs virtual time fails the expectation.
    loop.runUntilIdle();
    EXPECT_TRUE(task.done());
    return task.get();
  }

  void start(std::vector<PlaylistSegment> segments,
             std::vector<ResolvedScheduledAnnouncement> announcements = {},
             std::string planId = "p1") {
    run(vm->start(venue, std::move(segments), std::move(planId), std::move(announcements)));
  }

  std::vector<MediaSource> playedSources(testing::FakeAudioPlayer& player) {
    std::vector<MediaSource> result;
    for (const auto& call : player.callsOf(Op::play)) result.push_back(call.source);
    return result;
  }

  // The item id of every play, streamed or from the cache.
  std::vector<std::string> playedIds(testing::FakeAudioPlayer& player) {
    std::vector<std::string> result;
    for (const auto& call : player.callsOf(Op::play)) {
      const auto& location = call.source.location;
      // Keeps what follows the last '/' or ':', so a stream URL and a cache path of the same item
      // both give its id; "/cache/song:b" gives "b".
      result.push_back(location.substr(location.find_last_of("/:") + 1));
    }
    return result;
  }

  Task<void> begin(std::vector<PlaylistSegment> segments,
                   std::vector<ResolvedScheduledAnnouncement> announcements = {}) {
    // Unlike start(), returns the task without running the loop, for tests that step the clock
    // while it runs.
    return vm->start(venue, std::move(segments), "p1", std::move(announcements));
  }

  // With from, only the ops recorded after a known call index are returned.
  std::vector<Op> ops(testing::FakeAudioPlayer& player, std::size_t from = 0) {
    std::vector<Op> result;
    const auto& calls = player.calls();
    for (std::size_t i = from; i < calls.size(); ++i) result.push_back(calls[i].op);
    return result;
  }

  std::size_t linesWith(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(
        log.lines().begin(), log.lines().end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
};

}  // namespace tevano
