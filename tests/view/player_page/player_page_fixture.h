/*
 * Provides the player screen's test fixture and two item builders. SetUp stores a device identity
 * and builds the VenueVm. Tests then call restore, show and emitProgramme, and each of these runs
 * the loop until idle, so its effects are visible at once. The scope builds MusicVm and PlayerVm
 * only on first read and counts each build. TearDown drops the page, disposes the view-models and
 * advances ten virtual minutes before checking for unhandled failures.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/player_page/player_page_state.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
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

inline PlaylistMediaItem songItem(const std::string& id, const std::string& duration = "3:00") {
  return PlaylistMediaItem{.id = id, .title = "Şarkı " + id, .duration = duration};
}

inline PlaylistMediaItem announcementItem(const std::string& id, const std::string& duration) {
  return PlaylistMediaItem{.id = id,
                           .title = "Anons " + id,
                           .duration = duration,
                           .type = PlaylistItemType::announcement};
}

// The player route on the virtual-time loop: a real VenueVm, MusicVm and PlayerVm over the
// fake adapter and fake players. The PC's zone is UTC+3; the loop starts on 2026-01-01 at
// 03:00 local time. The route scope makes each view-model on first read.
class PlayerPageTest : public ::testing::Test {
 protected:
  // Declared first, so the loop is made before every other member and destroyed after them all,
  // and it stays the thread's current loop while they live.
  TestLoop loop;
  // A fixed +3 h zone with no summer shift, so local times in every test are UTC plus three hours
  // all year.
  ScopedLocalTimeZone zone{TimeZone::fixed(3h)};
  ScopedDebugLogCapture log;
  std::shared_ptr<testing::FakeAudioSource> source = std::make_shared<testing::FakeAudioSource>();
  std::shared_ptr<testing::FakeKeyValueStore> store =
      std::make_shared<testing::FakeKeyValueStore>();
  std::shared_ptr<testing::FakeAudioPlayerFactory> players =
      std::make_shared<testing::FakeAudioPlayerFactory>();
  std::shared_ptr<testing::FakeMediaCache> cache = std::make_shared<testing::FakeMediaCache>();
  std::shared_ptr<testing::FakeKeepAwake> lock = std::make_shared<testing::FakeKeepAwake>();
  std::shared_ptr<VenueVm> venueVm;
  std::shared_ptr<MusicVm> musicVm;
  std::shared_ptr<PlayerVm> playerVm;
  // Raised only inside the scope's factories, when a view-model is actually built, so a test can
  // check that each is built once.
  int musicMade = 0;
  int playerMade = 0;
  std::unique_ptr<PlayerPageState> page;

  static Venue branch(bool canChange = true, std::string name = "Kadıköy Şubesi") {
    return Venue{.code = "K1",
                 .userId = "u1",
                 .branchId = "b1",
                 .branchName = std::move(name),
                 .planId = "p1",
                 .canChangePlaylistSongs = canChange};
  }

  void SetUp() override {
    DeviceIdentity::resetForTesting();
    // The identity store is preloaded with a value under the identity's storage key.
    DeviceIdentity::configure(
        std::make_shared<testing::FakeKeyValueStore>(
            std::map<std::string, std::string>{{DeviceIdentity::kStorageKey, "dev1"}}),
        std::make_shared<testing::FakeSecureRandom>());
    venueVm = std::make_shared<VenueVm>(source, store);
  }

  void TearDown() override {
    // The page is released before the view-models it was given are disposed.
    page.reset();
    if (playerVm) playerVm->dispose();
    if (musicVm) musicVm->dispose();
    venueVm->dispose();
    // Ten virtual minutes let pending timers fire, so failures they raise are caught by the check
    // below.
    loop.advance(10min);
    EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
    DeviceIdentity::resetForTesting();
  }

  // A stored branch, restored and claimed (or refused with `refusal`).
  void restore(Venue venue, std::optional<std::string> refusal = std::nullopt) {
    store->put(VenueVm::kStorageKey, venue.toJson().dump());
    // A refusal is scripted as the next claim result. Without one, nothing is scripted here.
    if (refusal) source->scriptClaims({ClaimResult::failure(*refusal)});
    auto restoring = venueVm->loadPersisted();
    loop.runUntilIdle();
  }

  // Each call builds a new scope, but its factories fill the fixture's own members, so a second
  // page gets the same view-models.
  PlayerPageState::Scope scope() {
    return {.venueVm = venueVm,
            .musicVm =
                [this] {
                  if (!musicVm) {
                    ++musicMade;
                    musicVm = std::make_shared<MusicVm>(source);
                  }
                  return musicVm;
                },
            .playerVm =
                [this] {
                  if (!playerVm) {
                    ++playerMade;
                    playerVm = PlayerVm::create(source, {players, cache, lock});
                  }
                  return playerVm;
                }};
  }

  // The screen, shown for the first time: its first frame has been drawn.
  void show() {
    page = std::make_unique<PlayerPageState>(scope());
    // The first frame is reported before the loop runs, so anything queued by it runs in the
    // runUntilIdle below.
    page->frameDrawn();
    loop.runUntilIdle();
  }

  void emitProgramme(std::vector<PlaylistSegment> segments,
                     std::vector<ResolvedScheduledAnnouncement> announcements = {},
                     bool canChange = true, std::string planId = "p1") {
    source->emitPlaybackState(PlaybackStateUpdate::success(
        std::move(segments), std::move(announcements), std::move(planId), canChange));
    loop.runUntilIdle();
  }

  // A window from midnight to the end of the day on the schedule clock.
  static PlaylistSegment allDay(std::vector<PlaylistMediaItem> tracks) {
    return PlaylistSegment{.start = 0h, .duration = 24h, .tracks = std::move(tracks)};
  }

  template <class T>
  void run(Task<T> task) {
    loop.runUntilIdle();
    // ASSERT_TRUE leaves run on failure, so get() is never reached for a task still pending after
    // the loop idles.
    ASSERT_TRUE(task.done());
    task.get();
  }

  std::vector<std::string> rowTitles() const {
    std::vector<std::string> titles;
    for (const auto& row : page->trackModel().rows()) titles.push_back(row.item.title);
    return titles;
  }
  static std::vector<std::string> idsOf(const std::vector<PlaylistMediaItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
  }
};

}  // namespace tevano
