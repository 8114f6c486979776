// A simulated 24-hour day of the playback engine on virtual time: 20 windows of 20 tracks,
// 48 announcements alternating stop and duck mode, a programme update every 10 minutes, the
// watchdog every 5 minutes and two player stalls. Counters say what the day did and what it
// left behind (all of the "left_" counters should be zero).

#include <benchmark/benchmark.h>

#include "support/player_day_simulation.h"

namespace tevano {
namespace {

void BM_PlayerDay(benchmark::State& state) {
  testing::PlayerDayOutcome outcome;
  for (auto _ : state) {
    outcome = testing::simulatePlayerDay();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["player_calls"] = static_cast<double>(outcome.playerCalls);
  state.counters["plays"] = static_cast<double>(outcome.plays);
  state.counters["announcement_plays"] = static_cast<double>(outcome.announcementPlays);
  state.counters["url_requests"] = static_cast<double>(outcome.urlRequests);
  state.counters["claims"] = static_cast<double>(outcome.claims);
  state.counters["stall_recoveries"] = static_cast<double>(outcome.stallRecoveries);
  state.counters["left_player_timers"] = outcome.playerTimers;
  state.counters["left_player_listeners"] = static_cast<double>(outcome.playerListeners);
  state.counters["left_engine_listeners"] = static_cast<double>(outcome.engineListeners);
  state.counters["left_engine_waits"] = static_cast<double>(outcome.engineWaits);
  state.counters["left_loop_timers"] = outcome.loopTimersLeft ? 1 : 0;
  state.counters["left_lock_on"] = outcome.lockOn ? 1 : 0;
  state.counters["calls_after_release"] = outcome.callsAfterRelease;
  state.counters["unhandled_failures"] = static_cast<double>(outcome.unhandledFailures);
}
BENCHMARK(BM_PlayerDay)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tevano

BENCHMARK_MAIN();
