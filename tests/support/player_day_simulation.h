#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/time/duration.h"

namespace tevano::testing {

// A simulated day of the playback engine on virtual time, with every facility faked: windows
// of tracks, announcements in both modes, programme updates, the watchdog and player stalls.
struct PlayerDaySetup {
  int windows = 20;
  int tracksPerWindow = 20;
  int announcements = 48;
  Duration updateEvery = std::chrono::minutes(10);
  int stalls = 2;
  Duration positionInterval = std::chrono::seconds(1);
};

struct PlayerDayOutcome {
  std::size_t playerCalls = 0;
  std::size_t plays = 0;              // play calls of both players
  std::size_t announcementPlays = 0;  // of those, announcements
  std::size_t urlRequests = 0;
  std::size_t claims = 0;
  std::size_t stallRecoveries = 0;  // watchdog lines
  std::size_t updates = 0;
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

PlayerDayOutcome simulatePlayerDay(const PlayerDaySetup& setup = {});

}  // namespace tevano::testing
