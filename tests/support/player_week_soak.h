#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/time/duration.h"

namespace tevano::testing {

// An unattended week of the playback engine on virtual time, every facility faked, with outages
// of the backend's peers at random instants and of random lengths (seeded, bounded).
struct PlayerWeekSetup {
  int days = 7;
  int windows = 20;
  int tracksPerWindow = 20;
  int announcementsPerDay = 24;
  int outagesPerDay = 5;
  // Besides the outages: the PC's clock set wrong (on or back by an hour or a day, in turn)
  // once a day, and set right again when the fault ends, as a user or a time sync would.
  bool pcClockSteps = true;
  Duration shortestOutage = std::chrono::seconds(10);
  Duration longestOutage = std::chrono::minutes(20);
  std::uint32_t seed = 20261216;
};

// Silence is counted while a window is open on the schedule clock and neither player sounds;
// it is avoidable while the window has a track that is cached or reachable.
struct PlayerWeekCause {
  int outages = 0;
  double outageMinutes = 0;
  double silenceMinutes = 0;
  double avoidableSilenceMinutes = 0;
};

struct PlayerWeekOutcome {
  // By cause: the peer that was out ("none" when every peer was there).
  std::map<std::string, PlayerWeekCause> causes;
  Duration longestAvoidableSilence{0};
  std::string longestAvoidableSilenceAt;
  // From a peer's return, with a window open and nothing sounding, until music sounds again.
  Duration longestResume{0};
  // The PC's clock set (wrong, then right again): how often, and the longest a window open at
  // a step stayed silent after it.
  int clockSteps = 0;
  Duration longestSilenceAfterClockStep{0};
  std::size_t secondsNotRunning = 0;
  std::size_t plays = 0;
  std::size_t announcementPlays = 0;
  std::size_t claims = 0;
  // Left behind once the engine is stopped and disposed (all should be zero).
  int playerTimers = 0;
  std::size_t playerListeners = 0;
  std::size_t engineListeners = 0;
  std::size_t engineWaits = 0;
  int callsAfterRelease = 0;
  bool loopTimersLeft = false;
  bool lockOn = false;
  bool playersReleased = false;
  std::size_t unhandledFailures = 0;
  std::string firstUnhandled;
};

PlayerWeekOutcome soakPlayerWeek(const PlayerWeekSetup& setup = {});

// The figures, one line per cause.
std::string describe(const PlayerWeekOutcome& outcome);

}  // namespace tevano::testing
