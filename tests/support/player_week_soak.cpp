/*
 * Soaks the playback engine through several virtual days, one second at a time, and tallies
 * silence per cause. Seeded outages take down one peer at a time and, optionally, the PC's clock
 * is stepped wrong. planOutages fixes the whole schedule up front. soakPlayerWeek applies each
 * outage through setPeer, which flips failure switches on the fakes, and checks every second
 * whether music sounds inside an open window. Silence is split into unavoidable (the media and
 * functions peers out and nothing of the window cached) and avoidable, and the longest avoidable
 * stretch, the slowest return and the silence after clock steps are kept. describe renders the
 * figures as a text table.
 */
#include "support/player_week_soak.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"
#include "base/log.h"
#include "base/time/time_zone.h"
#include "platform/http_client.h"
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

// The PC's clock runs this much behind the network's; without network time the engine takes
// the PC's clock.
constexpr Duration kPcBehind = 1500ms;
// How long a source tries to load from an unreachable media server before it fails.
constexpr Duration kLoadTimeout = 15s;

// The six network peers come before peerCount, so the random peer draw picks only them. pcClock
// lies beyond it and is placed only by the separate clock draw; kPeerNames is indexed by the first
// six.
enum Peer { documents, realtime, functions, media, networkTime, network, peerCount, pcClock };
const char* const kPeerNames[] = {"document database", "realtime database", "functions",
                                  "media",             "network time",      "whole network"};

// The PC's clock faults, in turn: how far the clock is set wrong (and, at the fault's end,
// set back right).
struct ClockStep {
  Duration by;
  const char* name;
};
// Clock fault d uses step d % 4, so successive days go back 1 h, on 1 h, back a day, on a day,
// then repeat.
const ClockStep kClockSteps[] = {
    {std::chrono::hours(-1), "PC clock back 1 h"},
    {std::chrono::hours(1), "PC clock on 1 h"},
    {std::chrono::hours(-24), "PC clock back 1 day"},
    {std::chrono::hours(24), "PC clock on 1 day"},
};

struct Outage {
  std::int64_t from;  // seconds since the start of the week
  std::int64_t to;
  Peer peer;
  // Only read when peer is pcClock.
  int step = 0;  // of kClockSteps, for the PC's clock
};

const char* causeOf(const Outage& outage) {
  // Clock faults are named by their step and other outages by peer, so each kind of clock step
  // gets its own row in the table.
  return outage.peer == pcClock ? kClockSteps[outage.step].name : kPeerNames[outage.peer];
}

PlaylistMediaItem item(std::string id, Duration length, PlaylistItemType type) {
  return simulatedItem(std::move(id), length, type);
}

// Bounded, seeded and apart from each other: one peer is out at a time, so every second of
// silence has one cause.
std::vector<Outage> planOutages(const PlayerWeekSetup& setup) {
  std::mt19937 random(setup.seed);
  const auto day = std::chrono::duration_cast<std::chrono::seconds>(24h).count();
  const auto shortest = std::chrono::duration_cast<std::chrono::seconds>(setup.shortestOutage);
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(setup.longestOutage);
  std::vector<Outage> planned;
  for (int d = 0; d < setup.days; ++d) {
    for (int k = 0; k < setup.outagesPerDay; ++k) {
      // Starts are drawn from the tenth minute of the day to its last second; an outage may still
      // run past the day's end.
      std::uniform_int_distribution<std::int64_t> at(d * day + 600, (d + 1) * day - 1);
      std::uniform_int_distribution<std::int64_t> length(shortest.count(), longest.count());
      std::uniform_int_distribution<int> peer(0, peerCount - 1);
      const std::int64_t from = at(random);
      // The length is drawn between shortestOutage and longestOutage, both inclusive.
      planned.push_back(Outage{from, from + length(random), static_cast<Peer>(peer(random))});
    }
  }
  std::sort(planned.begin(), planned.end(),
            [](const Outage& a, const Outage& b) { return a.from < b.from; });
  std::vector<Outage> apart;
  for (const auto& outage : planned) {
    // Keeps an outage only when it starts at least 60 s after the last kept one ends. With one
    // ending at 5000, a start at 5050 is dropped and one at 5060 kept; sorting first makes this a
    // single pass.
    if (!apart.empty() && outage.from < apart.back().to + 60) continue;
    apart.push_back(outage);
  }
  if (!setup.pcClockSteps) return apart;
  // One clock fault a day, from its own draw so the outages stay as they were, where it keeps
  // a minute apart from every outage.
  std::mt19937 clockRandom(setup.seed + 1);
  for (int d = 0; d < setup.days; ++d) {
    std::uniform_int_distribution<std::int64_t> at(d * day + 600, (d + 1) * day - 1);
    std::uniform_int_distribution<std::int64_t> length(shortest.count(), longest.count());
    // Up to 20 tries; a day on which none keeps the 60 s margin on both sides gets no clock fault.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::int64_t from = at(clockRandom);
      const Outage fault{from, from + length(clockRandom), pcClock,
                         d % static_cast<int>(std::size(kClockSteps))};
      const bool clear = std::none_of(apart.begin(), apart.end(), [&](const Outage& other) {
        return fault.from < other.to + 60 && other.from < fault.to + 60;
      });
      if (!clear) continue;
      apart.push_back(fault);
      break;
    }
  }
  // Re-sorted by start so the main loop can walk the list with one index.
  std::sort(apart.begin(), apart.end(),
            [](const Outage& a, const Outage& b) { return a.from < b.from; });
  return apart;
}

}  // namespace

PlayerWeekOutcome soakPlayerWeek(const PlayerWeekSetup& setup) {
  PlayerWeekOutcome outcome;
  TestLoop loop;
  ScopedLocalTimeZone zone{TimeZone::fixed(3h)};
  auto previousSink = setDebugLogSink([](std::string_view) {});

  DeviceIdentity::resetForTesting();
  DeviceIdentity::configure(std::make_shared<FakeKeyValueStore>(std::map<std::string, std::string>{
                                {DeviceIdentity::kStorageKey, "device"}}),
                            std::make_shared<FakeSecureRandom>());

  auto source = std::make_shared<FakeAudioSource>();
  auto players = std::make_shared<FakeAudioPlayerFactory>();
  auto cache = std::make_shared<FakeMediaCache>();
  auto lock = std::make_shared<FakeKeepAwake>();
  source->setStreamUrlDelay(50ms);
  source->setServerTimeOffset(kPcBehind);
  cache->setDownloadDelay(2s);
  // The cache never holds every other window nor every fourth track of the rest, so outages
  // also meet windows with nothing cached.
  cache->refuseKeys([](const std::string& key) {
    const auto window = key.find('s', key.find(':'));
    const auto under = key.find('_');
    if (window == std::string::npos || under == std::string::npos) return false;
    const int w = std::stoi(key.substr(window + 1, under - window - 1));
    const int t = std::stoi(key.substr(under + 1));
    return w % 2 == 1 || t % 4 == 3;
  });

  // Windows of an hour spread over the day; track lengths from 2:00 to 4:59.
  auto lengths = std::make_shared<std::map<std::string, Duration>>();
  const Duration slot = Duration(24h) / std::max(1, setup.windows);
  std::vector<PlaylistSegment> full;
  std::vector<std::vector<std::string>> keys;  // cache keys by window
  for (int w = 0; w < setup.windows; ++w) {
    // The window is capped at one hour, so a longer slot leaves a silent gap after it.
    PlaylistSegment segment{.start = slot * w, .duration = std::min(slot, Duration(60min)),
                            .tracks = {}};
    keys.emplace_back();
    for (int t = 0; t < setup.tracksPerWindow; ++t) {
      const Duration length = 120s + std::chrono::seconds((w * 37 + t * 53) % 180);
      segment.tracks.push_back(
          item("s" + std::to_string(w) + "_" + std::to_string(t), length, PlaylistItemType::song));
      // Keys are taken in the engine's own format so the silence check below can ask whether the
      // cache holds any track of the open window.
      keys.back().push_back(PlayerVm::_cacheKey(segment.tracks.back()));
    }
    full.push_back(std::move(segment));
  }
  std::vector<PlaylistSegment> reduced = full;
  for (auto& segment : reduced) {
    std::vector<PlaylistMediaItem> kept;
    for (std::size_t t = 0; t < segment.tracks.size(); ++t) {
      if (t % 3 != 2) kept.push_back(segment.tracks[t]);
    }
    segment.tracks = std::move(kept);
  }
  std::vector<ResolvedScheduledAnnouncement> announcements;
  const Duration every = Duration(24h) / std::max(1, setup.announcementsPerDay);
  for (int a = 0; a < setup.announcementsPerDay; ++a) {
    announcements.push_back(ResolvedScheduledAnnouncement{
        .fireTime = every * a + 20min,
        .mode = a % 2 == 0 ? AnnouncementInterruptMode::stopAndResume
                           : AnnouncementInterruptMode::duckAndPlay,
        .item =
            item("a" + std::to_string(a), a % 6 == 5 ? 0s : 30s, PlaylistItemType::announcement)});
  }
  recordMediaLengths(*lengths, full, announcements);
  players->defaults().playingAfter = 100ms;
  players->defaults().positionInterval = 5s;
  // While playFailure returns an exception, play fails only after the load timeout, as with an
  // unreachable media server.
  players->defaults().playFailureAfter = kLoadTimeout;
  players->defaults().lengthOf = [lengths](const MediaSource& media) -> std::optional<Duration> {
    auto it = lengths->find(media.location);
    if (it == lengths->end()) return std::nullopt;
    return it->second;
  };

  const auto outages = planOutages(setup);
  bool documentsDown = false;
  bool reachable = true;
  // Only url sources fail, so a locally cached file still plays during a media outage.
  const std::function<std::exception_ptr(const MediaSource&)> unloadable =
      [](const MediaSource& media) -> std::exception_ptr {
    if (media.kind != MediaSource::Kind::url) return nullptr;
    return std::make_exception_ptr(std::runtime_error("the source did not load in time"));
  };
  // Applies (down) or lifts one outage; a whole-network outage sets every switch at once.
  auto setPeer = [&](const Outage& outage, bool down) {
    const Peer peer = outage.peer;
    if (peer == pcClock) {
      const Duration by = kClockSteps[outage.step].by;
      // Lifting a clock fault steps the wall clock back by the same amount, so the clock ends
      // right again.
      loop.stepWallClock(down ? by : -by);
      ++outcome.clockSteps;
      return;
    }
    const bool all = peer == network;
    if (all || peer == documents) documentsDown = down;
    if (all || peer == realtime) {
      source->setDefaultClaim(down ? ClaimResult::unreachableFailure("Bağlantı kurulamadı.")
                                   : ClaimResult::success());
    }
    if (all || peer == functions) {
      source->failAllStreamUrls(
          down ? std::make_exception_ptr(HttpTransportError("Connection refused")) : nullptr);
    }
    if (all || peer == media) {
      cache->failDownloads(
          down ? std::make_exception_ptr(std::runtime_error("the download stalled")) : nullptr);
      // Set on each existing player's script as well as on the defaults.
      players->defaults().playFailure =
          down ? unloadable : std::function<std::exception_ptr(const MediaSource&)>();
      for (const auto& player : players->players()) {
        player->script().playFailure = players->defaults().playFailure;
      }
    }
    if (all || peer == networkTime) source->setServerTimeOffset(down ? 0s : kPcBehind);
    // Cleared during a functions, media or whole-network outage; it decides below whether silence
    // counts as unavoidable.
    if (all || peer == functions || peer == media) {
      reachable = !down;
    }
  };

  // Loop time starts kPcBehind before local midnight, so loop.now() + kPcBehind, used for the time
  // of day below, reads midnight at the start.
  const Instant weekStart =
      DateTime::local(2026, 1, 2, 0, 0, 0, 0, 0, TimeZone::fixed(3h)).instant() - kPcBehind;
  loop.advanceTo(weekStart);
  {
    auto vm = PlayerVm::create(source, {players, cache, lock});
    const Venue venue{.code = "K", .userId = "u", .branchId = "b", .branchName = "Şube"};
    vm->start(venue, full, "plan", announcements).detach();

    const auto total = std::chrono::duration_cast<std::chrono::seconds>(24h).count() * setup.days;
    const auto updateEvery = std::chrono::duration_cast<std::chrono::seconds>(30min).count();
    std::size_t next = 0;
    // Plain values, not optionals: g++ 12 takes an engaged optional here for uninitialised.
    const Outage* current = nullptr;
    std::int64_t stretch = 0;
    std::int64_t resumeFrom = -1;  // none
    std::int64_t steppedAt = -1;   // the last step of the PC's clock, until music sounds after it
    for (std::int64_t second = 1; second <= total; ++second) {
      // The current outage is lifted before a new one may start, and resumeFrom begins timing the
      // return from that second.
      if (current && second == current->to) {
        setPeer(*current, false);
        resumeFrom = second;
        if (current->peer == pcClock) steppedAt = second;
        current = nullptr;
      }
      if (!current && next < outages.size() && second == outages[next].from) {
        current = &outages[next++];
        setPeer(*current, true);
        ++outcome.causes[causeOf(*current)].outages;
        outcome.causes[causeOf(*current)].outageMinutes +=
            static_cast<double>(current->to - current->from) / 60.0;
        // A new outage cancels timing of the previous return.
        resumeFrom = -1;
        if (current->peer == pcClock) steppedAt = second;
      }
      loop.advance(1s);
      // Updates come every 1800 s and are skipped while the document database is down. Second 1800
      // hands in the reduced programme and 3600 the full one.
      if (second % updateEvery == 0 && !documentsDown) {
        // The screen hands in the programme at every change: the selection flips each time.
        vm->updateSegments((second / updateEvery) % 2 == 0 ? full : reduced, "plan").detach();
        vm->updateScheduledAnnouncements(announcements);
      }

      if (!vm->isRunning()) ++outcome.secondsNotRunning;
      // Windows are matched against the PC's local time of day, not the loop's.
      const Duration t = DateTime::fromInstant(loop.now() + kPcBehind).timeOfDay();
      const PlaylistSegment* open = nullptr;
      std::size_t openIndex = 0;
      for (std::size_t w = 0; w < full.size(); ++w) {
        if (full[w].start <= t && t < full[w].endTime()) {
          open = &full[w];
          openIndex = w;
          break;
        }
      }
      const auto& main = *players->player(0);
      // The main player counts only while playing above zero volume, so ducking it to silence is
      // not sound; any other player counts whenever it plays.
      bool sounding = main.state() == AudioPlayerState::playing && main.volume() > 0;
      for (std::size_t p = 1; p < players->players().size(); ++p) {
        sounding = sounding || players->player(p)->state() == AudioPlayerState::playing;
      }
      const std::string cause = current ? causeOf(*current) : "none";
      // Outside every window silence is expected, so all running measures reset.
      if (!open) {
        stretch = 0;
        resumeFrom = -1;
        steppedAt = -1;
        continue;
      }
      // steppedAt is set both when a clock fault starts and when it ends; silence is measured from
      // there until the first sounding second.
      if (steppedAt >= 0) {
        // A clock fault keeps apart from every outage: a silence after its step is the step's.
        if (sounding) {
          steppedAt = -1;
        } else {
          outcome.longestSilenceAfterClockStep =
              std::max(outcome.longestSilenceAfterClockStep,
                       Duration(std::chrono::seconds(second - steppedAt)));
        }
      }
      if (sounding) {
        stretch = 0;
        if (resumeFrom >= 0) {
          // Example: an outage ending at second 1000 with music at 1012 gives a 12 s return.
          outcome.longestResume =
              std::max(outcome.longestResume, Duration(std::chrono::seconds(second - resumeFrom)));
          resumeFrom = -1;
        }
        continue;
      }
      // Each silent second adds 1/60 min to the current cause, "none" when no outage is on.
      outcome.causes[cause].silenceMinutes += 1.0 / 60.0;
      const bool cached =
          std::any_of(keys[openIndex].begin(), keys[openIndex].end(),
                      [&](const std::string& key) { return cache->holds(key); });
      // With these peers out and none of the window's tracks cached, nothing could play: the
      // second is not avoidable and breaks the stretch.
      if (!reachable && !cached) {
        stretch = 0;
        continue;
      }
      outcome.causes[cause].avoidableSilenceMinutes += 1.0 / 60.0;
      ++stretch;
      if (Duration(std::chrono::seconds(stretch)) > outcome.longestAvoidableSilence) {
        outcome.longestAvoidableSilence = std::chrono::seconds(stretch);
        // second / 86400 + 1 gives the day, so second 90000 is day 2.
        outcome.longestAvoidableSilenceAt = "day " + std::to_string(second / 86400 + 1) + " at " +
                                            PlayerVm::_offsetText(t) + " (" + cause + ")";
      }
    }
    loop.advance(1s);
    vm->stop().detach();
    // runUntilIdle lets the stop finish before dispose; the ten minutes after it let armed timers
    // fire so only leftovers remain.
    loop.runUntilIdle();
    vm->dispose();
    loop.advance(10min);

    outcome.engineListeners = vm->listenerCount();
    outcome.engineWaits = vm->pendingWaits();
  }

  for (const auto& player : players->players()) {
    for (const auto& call : player->callsOf(FakeAudioPlayer::Op::play)) {
      ++outcome.plays;
      if (call.source.location.find("announcement") != std::string::npos) {
        ++outcome.announcementPlays;
      }
    }
  }
  outcome.claims = source->claims().size();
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

std::string describe(const PlayerWeekOutcome& outcome) {
  std::string text;
  // snprintf truncates each row to 199 characters.
  char line[200];
  std::snprintf(line, sizeof line, "%-18s %8s %12s %14s %18s\n", "cause", "outages",
                "out (min)", "silence (min)", "avoidable (min)");
  text += line;
  // One row per cause with its outage count, outage minutes, silent minutes and avoidable silent
  // minutes.
  for (const auto& [cause, figures] : outcome.causes) {
    std::snprintf(line, sizeof line, "%-18s %8d %12.1f %14.2f %18.2f\n", cause.c_str(),
                  figures.outages, figures.outageMinutes, figures.silenceMinutes,
                  figures.avoidableSilenceMinutes);
    text += line;
  }
  std::snprintf(line, sizeof line,
                "longest avoidable silence %lld s (%s); longest resume after a return %lld s; "
                "%d steps of the PC's clock, longest silence after one %lld s\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(outcome.longestAvoidableSilence)
                        .count()),
                outcome.longestAvoidableSilenceAt.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(outcome.longestResume).count()),
                outcome.clockSteps,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           outcome.longestSilenceAfterClockStep)
                                           .count()));
  text += line;
  return text;
}

}  // namespace tevano::testing
