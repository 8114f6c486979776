// The real audio player against the needs of keeping devices in step: how soon a play sounds,
// how exactly a seek lands, how the position keeps to the clock, the gap between tracks, and
// what playing costs. GStreamer plays into its null sink (no sound server); the HTTP source is a
// local server with range support. Each benchmark runs once and reports its figures as counters
// (milliseconds, percent of a core, megabytes).

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/figures.h"
#include "platform/qt/qt_audio_player_factory.h"
#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtFor;
using testing::runQtUntil;

double msOf(Duration d) {
  return static_cast<double>(d.count()) / 1000.0;
}

using bench::Figures;

// The media, the server and the loop, made once for the program.
struct Bench {
  QTemporaryDir dir;
  testing::LocalHttpServer server;
  std::string shortWav = testing::wavTone(0.5);
  std::string toneWav = testing::wavTone(2.0);
  std::string longWav = testing::wavTone(160.0);

  Bench() {
    testing::writeFile(path("short.wav"), shortWav);
    testing::writeFile(path("tone.wav"), toneWav);
    testing::writeFile(path("long.wav"), longWav);
    server.setHandler([this](const testing::RecordedHttpRequest& request) {
      const std::string& content = request.target == "/short.wav"  ? shortWav
                                   : request.target == "/tone.wav" ? toneWav
                                                                   : longWav;
      return testing::rangeReply(request, content, "audio/wav");
    });
  }
  std::string path(const std::string& name) const {
    return dir.filePath(QString::fromStdString(name)).toStdString();
  }
  MediaSource source(const std::string& name, bool http) const {
    return http ? MediaSource::url(server.url("/" + name)) : MediaSource::file(path(name));
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// Waits on the Qt loop for the player's next `wanted` state; returns when it came.
struct StateWatch {
  std::optional<Instant> at;
  AudioPlayerState wanted;
  StreamSubscription subscription;
  StateWatch(AudioPlayer& player, AudioPlayerState state) : wanted(state) {
    subscription = player.stateChanges().listen(
        [this](const AudioPlayerState& s) {
          if (s == wanted && !at) at = Scheduler::current().now();
        },
        [](std::exception_ptr e) {
          std::fprintf(stderr, "error: %s\n", describeFailure(e).c_str());
        });
  }
  ~StateWatch() { subscription.cancel().detach(); }
  bool wait(Duration bound = 5s) {
    return runQtUntil([this] { return at.has_value(); }, bound);
  }
};

void startLatency(benchmark::State& state, bool http) {
  Figures toTaken;
  Figures toPlaying;
  for (auto _ : state) {
    auto player = QtAudioPlayer::create();
    for (int i = 0; i < 20; ++i) {
      StateWatch playing(*player, AudioPlayerState::playing);
      const Instant start = Scheduler::current().now();
      auto play = player->play(bench().source("tone.wav", http));
      std::optional<Instant> taken;
      runQtUntil([&] { return play.done(); }, 5s);
      taken = Scheduler::current().now();
      if (!playing.wait()) {
        std::fprintf(stderr, "round %d: play %s, state %d, position %lld\n", i,
                     play.done() ? (play.failed() ? "failed" : "taken") : "pending",
                     static_cast<int>(player->state()),
                     static_cast<long long>(msOf(player->position())));
        state.SkipWithError("no playing state");
        break;
      }
      toTaken.add(msOf(*taken - start));
      toPlaying.add(msOf(*playing.at - start));
      auto stop = player->stop();
      runQtFor(50ms);
    }
    player->release();
  }
  state.counters["to_play_taken_median_ms"] = toTaken.median();
  state.counters["to_play_taken_max_ms"] = toTaken.max();
  state.counters["to_sound_median_ms"] = toPlaying.median();
  state.counters["to_sound_max_ms"] = toPlaying.max();
}

void BM_StartLatencyCachedFile(benchmark::State& state) {
  startLatency(state, false);
}
void BM_StartLatencyHttpStream(benchmark::State& state) {
  startLatency(state, true);
}
BENCHMARK(BM_StartLatencyCachedFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartLatencyHttpStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// After a seek the position reads the target at once; what matters is where the sound is a
// moment later: position now minus (target + time since the seek), i.e. how far behind the
// clock the seek left the track (its stall).
void seekAccuracy(benchmark::State& state, bool http) {
  Figures lag;
  for (auto _ : state) {
    auto player = QtAudioPlayer::create();
    StateWatch playing(*player, AudioPlayerState::playing);
    auto play = player->play(bench().source("long.wav", http));
    if (!playing.wait()) {
      state.SkipWithError("no playing state");
      break;
    }
    for (int round = 0; round < 5; ++round) {
      for (Duration target : {Duration(10s), Duration(60s), Duration(150s)}) {
        auto seek = player->seek(target);
        const Instant at = Scheduler::current().now();
        runQtFor(500ms);
        const Duration expected = target + (Scheduler::current().now() - at);
        lag.add(std::abs(msOf(player->position() - expected)));
      }
    }
    player->release();
  }
  state.counters["seek_error_median_ms"] = lag.median();
  state.counters["seek_error_max_ms"] = lag.max();
}

void BM_SeekAccuracyFile(benchmark::State& state) {
  seekAccuracy(state, false);
}
void BM_SeekAccuracyHttp(benchmark::State& state) {
  seekAccuracy(state, true);
}
BENCHMARK(BM_SeekAccuracyFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekAccuracyHttp)->Iterations(1)->Unit(benchmark::kMillisecond);

// The gap from one track's completion to the next one's sound. With `prepared` the next source
// is loaded ahead while the first plays, as the engine can ask of the player.
void gap(benchmark::State& state, bool http, bool prepared = false) {
  Figures gaps;
  for (auto _ : state) {
    auto player = QtAudioPlayer::create();
    for (int i = 0; i < 20; ++i) {
      StateWatch completed(*player, AudioPlayerState::completed);
      StateWatch playing(*player, AudioPlayerState::playing);
      auto first = player->play(bench().source("short.wav", false));
      if (prepared) player->prepare(bench().source("short.wav", http));
      if (!completed.wait()) {
        state.SkipWithError("no completion");
        break;
      }
      // The next track on the same player, as the engine does on completion.
      StateWatch nextPlaying(*player, AudioPlayerState::playing);
      auto next = player->play(bench().source("short.wav", http));
      if (!nextPlaying.wait()) {
        state.SkipWithError("no playing state");
        break;
      }
      gaps.add(msOf(*nextPlaying.at - *completed.at));
      auto stop = player->stop();
    }
    player->release();
  }
  state.counters["gap_median_ms"] = gaps.median();
  state.counters["gap_max_ms"] = gaps.max();
}

void BM_TrackGapCachedNext(benchmark::State& state) {
  gap(state, false);
}
void BM_TrackGapStreamedNext(benchmark::State& state) {
  gap(state, true);
}
void BM_TrackGapPreparedNext(benchmark::State& state) {
  gap(state, false, true);
}
BENCHMARK(BM_TrackGapCachedNext)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackGapStreamedNext)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackGapPreparedNext)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return NAN;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// 120 track changes on one player, each next track loaded ahead: what the process keeps of
// them (resident memory and threads after the first 20 against after the last).
void BM_TrackChangesKeepNothing(benchmark::State& state) {
  double rssFrom = NAN;
  double rssTo = NAN;
  int threadsFrom = 0;
  int threadsTo = 0;
  for (auto _ : state) {
    auto player = QtAudioPlayer::create();
    for (int i = 0; i < 120; ++i) {
      StateWatch completed(*player, AudioPlayerState::completed);
      auto play = player->play(bench().source("short.wav", false));
      player->prepare(bench().source("short.wav", false));
      if (!completed.wait()) {
        state.SkipWithError("no completion");
        break;
      }
      if (i == 19) {
        runQtFor(200ms);
        rssFrom = residentMegabytes();
        threadsFrom = threadCount();
      }
    }
    runQtFor(200ms);
    rssTo = residentMegabytes();
    threadsTo = threadCount();
    player->release();
  }
  state.counters["resident_growth_mb"] = rssTo - rssFrom;
  state.counters["resident_mb"] = rssTo;
  state.counters["thread_growth"] = threadsTo - threadsFrom;
}
BENCHMARK(BM_TrackChangesKeepNothing)->Iterations(1)->Unit(benchmark::kMillisecond);

// 60 s of playing a cached file: "position now" against the clock every second, and the
// process's CPU and resident memory.
void BM_SixtySecondsOfPlaying(benchmark::State& state) {
  Figures drift;
  double cpuPercent = NAN;
  double rss = NAN;
  for (auto _ : state) {
    auto player = QtAudioPlayer::create();
    StateWatch playing(*player, AudioPlayerState::playing);
    auto play = player->play(bench().source("long.wav", false));
    if (!playing.wait()) {
      state.SkipWithError("no playing state");
      break;
    }
    runQtFor(1s);
    const Instant start = Scheduler::current().now();
    const Duration startPosition = player->position();
    const double cpuStart = cpuSeconds();
    for (int second = 1; second <= 60; ++second) {
      // An idle Qt loop, as in the app: the polling of runQtUntil would cost CPU of its own.
      QEventLoop idle;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + second * 1s -
                                                                     Scheduler::current().now());
      QTimer::singleShot(std::max<int>(0, static_cast<int>(left.count())), Qt::PreciseTimer, &idle,
                         &QEventLoop::quit);
      idle.exec();
      const Duration clock = Scheduler::current().now() - start;
      drift.add(msOf(player->position() - startPosition - clock));
    }
    cpuPercent =
        100.0 * (cpuSeconds() - cpuStart) / msOf(Scheduler::current().now() - start) * 1000.0;
    rss = residentMegabytes();
    player->release();
  }
  state.counters["drift_first_ms"] = drift.values.empty() ? NAN : drift.values.front();
  state.counters["drift_last_ms"] = drift.values.empty() ? NAN : drift.values.back();
  Figures spread = drift;
  state.counters["drift_max_abs_ms"] = [&] {
    double m = 0;
    for (double v : spread.values) m = std::max(m, std::abs(v - spread.values.front()));
    return m;
  }();
  state.counters["cpu_percent_of_core"] = cpuPercent;
  state.counters["resident_mb"] = rss;
}
BENCHMARK(BM_SixtySecondsOfPlaying)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tevano

int main(int argc, char** argv) {
  qputenv("PULSE_SERVER", "unix:/nonexistent/tevano-bench-pulse");
  QCoreApplication app(argc, argv);
  tevano::QtAudioPlayerFactory factory;  // selects the GStreamer backend
  tevano::QtEventLoop loop;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
