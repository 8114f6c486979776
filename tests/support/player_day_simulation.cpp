/*
 * Runs the playback engine through one day of virtual time with every facility faked, then reports
 * what it did and what it left behind. The programme is built from the setup, the view model is
 * started at local midnight, and the loop advances in updateEvery steps. Each step hands in the
 * programme again with the track selection flipped and, at chosen steps, stalls the first player.
 * After stop and dispose the loop keeps running, so leftover timers, listeners, the keep-awake
 * lock and unhandled failures can be read from the fakes. The device identity and debug log sink
 * are process-wide, and both are reset before returning.
 */
#include "support/player_day_simulation.h"

#include <algorithm>
#include <map>
#include <memory>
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
#include "support/simulated_media.h"
#include "support/fake_secure_random.h"
#include "support/test_loop.h"
#include "support/test_time_zones.h"

namespace tevano::testing {

using namespace std::chrono_literals;

namespace {

PlaylistMediaItem item(std::string id, Duration length, PlaylistItemType type) {
  return simulatedItem(std::move(id), length, type);
}

}  // namespace

PlayerDayOutcome simulatePlayerDay(const PlayerDaySetup& setup) {
  PlayerDayOutcome outcome;
  TestLoop loop;
  // The same fixed +3 h zone builds the midnight instant below, so segment offsets line up with
  // the loop's local time of day.
  ScopedLocalTimeZone zone{TimeZone::fixed(3h)};
  std::size_t watchdogLines = 0;
  // Each debug line holding the watchdog's text counts as one stall recovery; the previous sink is
  // put back before returning.
  auto previousSink = setDebugLogSink([&watchdogLines](std::string_view line) {
    if (line.find("ilerleme durdu") != std::string_view::npos) ++watchdogLines;
  });

  DeviceIdentity::resetForTesting();
  DeviceIdentity::configure(std::make_shared<FakeKeyValueStore>(std::map<std::string, std::string>{
                                {DeviceIdentity::kStorageKey, "device"}}),
                            std::make_shared<FakeSecureRandom>());

  auto source = std::make_shared<FakeAudioSource>();
  auto players = std::make_shared<FakeAudioPlayerFactory>();
  auto cache = std::make_shared<FakeMediaCache>();
  auto lock = std::make_shared<FakeKeepAwake>();
  source->setStreamUrlDelay(50ms);
  cache->setDownloadDelay(2s);

  // Windows spread over the day with a silent gap after each; track lengths from 2:00 to 4:59.
  auto lengths = std::make_shared<std::map<std::string, Duration>>();
  // max(1, …) keeps a zero window count from dividing by zero. With 20 windows a slot is 72 min
  // and a window plays 60 min of it, leaving 12 min silent.
  const Duration slot = Duration(24h) / std::max(1, setup.windows);
  std::vector<PlaylistSegment> full;
  for (int w = 0; w < setup.windows; ++w) {
    PlaylistSegment segment{.start = slot * w, .duration = slot * 5 / 6, .tracks = {}};
    for (int t = 0; t < setup.tracksPerWindow; ++t) {
      // Example: window 1, track 2 gives (37 + 106) % 180 = 143, so 263 s (4:23); the modulo keeps
      // every length below 300 s.
      const Duration length = 120s + std::chrono::seconds((w * 37 + t * 53) % 180);
      segment.tracks.push_back(
          item("s" + std::to_string(w) + "_" + std::to_string(t), length, PlaylistItemType::song));
    }
    full.push_back(std::move(segment));
  }
  // Every third track of each window deselected.
  std::vector<PlaylistSegment> reduced = full;
  for (auto& segment : reduced) {
    std::vector<PlaylistMediaItem> kept;
    for (std::size_t t = 0; t < segment.tracks.size(); ++t) {
      // Drops indices 2, 5, 8, …; a window of 20 tracks keeps 14.
      if (t % 3 != 2) kept.push_back(segment.tracks[t]);
    }
    segment.tracks = std::move(kept);
  }
  std::vector<ResolvedScheduledAnnouncement> announcements;
  // With 48 announcements the spacing is 30 min, so announcement a fires at 30·a + 15 min, halfway
  // through its slot; modes alternate and every eighth one has zero length.
  const Duration every = Duration(24h) / std::max(1, setup.announcements);
  for (int a = 0; a < setup.announcements; ++a) {
    announcements.push_back(ResolvedScheduledAnnouncement{
        .fireTime = every * a + every / 2,
        .mode = a % 2 == 0 ? AnnouncementInterruptMode::stopAndResume
                           : AnnouncementInterruptMode::duckAndPlay,
        .item =
            item("a" + std::to_string(a), a % 8 == 7 ? 0s : 30s, PlaylistItemType::announcement)});
  }
  recordMediaLengths(*lengths, full, announcements);
  players->defaults().playingAfter = 100ms;
  players->defaults().positionInterval = setup.positionInterval;
  // Players learn a track's length by its location; an unknown location gets nullopt.
  players->defaults().lengthOf = [lengths](const MediaSource& media) -> std::optional<Duration> {
    auto it = lengths->find(media.location);
    if (it == lengths->end()) return std::nullopt;
    return it->second;
  };

  {
    const Instant midnight =
        DateTime::local(2026, 1, 2, 0, 0, 0, 0, 0, TimeZone::fixed(3h)).instant();
    loop.advanceTo(midnight);
    auto vm = PlayerVm::create(source, {players, cache, lock});
    std::size_t notifications = 0;
    vm->addListener([&notifications] { ++notifications; });
    const Venue venue{.code = "K", .userId = "u", .branchId = "b", .branchName = "Şube"};
    vm->start(venue, full, "plan", announcements).detach();

    const Duration day = 24h;
    // A 10-minute step gives 144 steps; two stalls land at steps 48 and 96, spread evenly inside
    // the day.
    const auto steps = static_cast<int>(day / setup.updateEvery);
    std::vector<int> stallSteps;
    for (int s = 1; s <= setup.stalls; ++s) stallSteps.push_back(steps * s / (setup.stalls + 1));
    for (int step = 1; step <= steps; ++step) {
      loop.advance(setup.updateEvery);
      if (std::find(stallSteps.begin(), stallSteps.end(), step) != stallSteps.end()) {
        // Only the first player the factory created is stalled.
        players->player(0)->stall();
      }
      // The screen hands in the programme at every change: the selection flips each time.
      vm->updateSegments(step % 2 == 0 ? full : reduced, "plan").detach();
      vm->updateScheduledAnnouncements(announcements);
      ++outcome.updates;
    }
    loop.advance(1s);
    vm->stop().detach();
    // runUntilIdle lets the stop finish before dispose runs.
    loop.runUntilIdle();
    vm->dispose();
    // Ten more virtual minutes give any timer still armed the chance to fire, so whatever remains
    // afterwards counts as left behind.
    loop.advance(10min);

    // Read while vm is alive; the block's end drops vm before the fakes' figures are gathered
    // below.
    outcome.engineListeners = vm->listenerCount();
    outcome.engineWaits = vm->pendingWaits();
  }

  outcome.playerCalls = players->callCount();
  for (const auto& player : players->players()) {
    for (const auto& call : player->callsOf(FakeAudioPlayer::Op::play)) {
      ++outcome.plays;
      // Announcements are told apart from songs only by "announcement" in the source location.
      if (call.source.location.find("announcement") != std::string::npos)
        ++outcome.announcementPlays;
    }
  }
  outcome.urlRequests = source->streamUrlRequests().size();
  outcome.claims = source->claims().size();
  outcome.stallRecoveries = watchdogLines;
  outcome.playerTimers = players->activeTimers();
  outcome.playerListeners = players->activeListeners();
  outcome.callsAfterRelease = players->callsAfterRelease();
  outcome.loopTimersLeft = loop.nextTimerDue().has_value();
  outcome.lockOn = lock->isOn();
  outcome.playersReleased = players->allReleased();
  outcome.unhandledFailures = loop.unhandledFailures().size();
  if (!loop.unhandledFailures().empty()) outcome.firstUnhandled = loop.unhandledFailures().front();

  DeviceIdentity::resetForTesting();
  setDebugLogSink(previousSink);
  return outcome;
}

}  // namespace tevano::testing
