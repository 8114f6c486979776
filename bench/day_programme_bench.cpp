// The day programme of a large plan on the in-memory backend: 20 windows of 75 songs each,
// 1,500 distinct songs, so 50 song queries.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/services/firebase_audio_source.h"
#include "base/async/stream_ops.h"
#include "base/time/time_zone.h"
#include "common/large_plan.h"
#include "support/fake_authentication.h"
#include "support/fake_document_database.h"
#include "support/test_loop.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

// Each window of the plan becomes one segment of the programme, so the listener checks every
// update for exactly this many segments.
constexpr int kWindows = 20;
constexpr int kSongsPerWindow = 75;

// Members are built in declaration order: the fixed +3 h zone is in place before `day` is made,
// and `db` and `auth` exist before `source` takes them.
struct LargePlan {
  TestLoop loop;
  ScopedLocalTimeZone zone{TimeZone::fixed(std::chrono::hours(3))};
  std::shared_ptr<testing::FakeDocumentDatabase> db =
      std::make_shared<testing::FakeDocumentDatabase>();
  std::shared_ptr<testing::FakeAuthentication> auth =
      std::make_shared<testing::FakeAuthentication>();
  FirebaseAudioSource source{BackendClients{db, auth, nullptr, nullptr, nullptr},
                             "http://127.0.0.1:1/"};
  Venue venue;
  DateTime day = DateTime::local(2026, 1, 5);

  LargePlan() {
    venue.userId = "u";
    venue.branchId = "b";
    const auto songOf = [](int n) { return "song" + std::to_string(n); };
    // The fake database is filled before any listener exists: 20 windows × 75 songs gives 1,500
    // song documents, plus 20 playlists, 20 announcements, the branch and the plan.
    for (auto& [path, data] : bench::largePlanDocuments("u", kWindows, kSongsPerWindow, songOf)) {
      db->set(path, std::move(data));
    }
  }

  // `updates` is shared with the callback, so the count stays readable after the call returns; an
  // update that is not ok or has another segment count throws from inside the callback.
  StreamSubscription listen(std::shared_ptr<int> updates) {
    return source.watchPlaybackState(venue, day)
        .listen([updates](const PlaybackStateUpdate& update) {
          if (!update.ok || update.segments.size() != kWindows) {
            throw std::logic_error("unexpected programme");
          }
          ++*updates;
        });
  }
};

void BM_FirstUpdate(benchmark::State& state) {
  LargePlan world;
  for (auto _ : state) {
    auto updates = std::make_shared<int>(0);
    // A new subscription each iteration, so every timed pass includes building the programme from
    // scratch; `runUntilIdle` drains the loop so the first update arrives inside the timed region.
    auto subscription = world.listen(updates);
    world.loop.runUntilIdle();
    if (*updates != 1) state.SkipWithError("no first update");
    // The cancel and its drain are left out of the timing, and each iteration still starts with no
    // listener.
    state.PauseTiming();
    subscription.cancel().detach();
    world.loop.runUntilIdle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstUpdate)->Unit(benchmark::kMillisecond);

// The subscription and its first update are set up once, outside the loop; each iteration times
// only the reaction to one song document changing.
void BM_SingleSongChange(benchmark::State& state) {
  LargePlan world;
  auto updates = std::make_shared<int>(0);
  auto subscription = world.listen(updates);
  world.loop.runUntilIdle();
  // Incremented before each write (101, 102, …), so every write carries a new duration.
  int duration = 100;
  for (auto _ : state) {
    const int before = *updates;
    // Song 777 is 10 × 75 + 27, the 28th song of window 10.
    world.db->set({"songs", "song777"}, Json{{"isActive", true}, {"duration", ++duration}});
    world.loop.runUntilIdle();
    if (*updates != before + 1) state.SkipWithError("no update after the change");
  }
  subscription.cancel().detach();
  world.loop.runUntilIdle();
}
BENCHMARK(BM_SingleSongChange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tevano

BENCHMARK_MAIN();
