// The cost of one decode step of the MP3 player: Mp3Decoder giving 500 ms of audio (the most a
// loop turn decodes) from a 128 kbps 44.1 kHz stereo MP3 made with sox when the program starts,
// to 48 kHz stereo (mpg123 and soxr HQ) and to 44.1 kHz stereo (mpg123 alone). The whole file
// is fed first, as for a cached file. Two sources: the bench songs' kind (two tones under a
// tremolo) and pink noise (every band busy, the decoder's heaviest).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/mp3_decoder.h"

namespace tevano {
namespace {

constexpr int kSourceSeconds = 60;

// The MP3 of one recipe, made once for the program.
const std::string& media(const std::string& recipe) {
  static std::map<std::string, std::string> made;
  auto it = made.find(recipe);
  if (it != made.end()) return it->second;
  char dir[] = "/tmp/mp3_decoder_bench.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string file = std::string(dir) + "/source.mp3";
  const std::string command = "sox -n -r 44100 -c 2 -C 128 " + file + " synth " +
                              std::to_string(kSourceSeconds) + " " + recipe;
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  rmdir(dir);
  if (bytes.empty()) std::abort();
  return made.emplace(recipe, std::move(bytes)).first->second;
}

const char* const kTones = "sine 262 sine 277 tremolo 3 30 gain -9";
const char* const kNoise = "pinknoise gain -6";

std::unique_ptr<Mp3Decoder> fedDecoder(const std::string& bytes, int rate) {
  auto decoder = std::make_unique<Mp3Decoder>(rate, 2);
  decoder->feed(bytes.data(), bytes.size());
  decoder->setSourceLength(static_cast<std::int64_t>(bytes.size()));
  decoder->endOfInput();
  std::vector<float> none;
  decoder->decode(none, 0);  // the head, as the player reads it before the first step
  return decoder;
}

// One iteration is one step: 500 ms of output frames appended to a cleared queue. A decoder
// that reaches the source's end is replaced outside the timing.
void decodeStep(benchmark::State& state, const char* recipe, int rate) {
  const std::string& bytes = media(recipe);
  const std::int64_t step = rate / 2;
  auto decoder = fedDecoder(bytes, rate);
  std::vector<float> queue;
  queue.reserve(static_cast<std::size_t>(step) * 2 + 4096);
  std::int64_t frames = 0;
  for (auto _ : state) {
    queue.clear();
    const Mp3Decoder::Status status = decoder->decode(queue, step);
    benchmark::DoNotOptimize(queue.data());
    frames += static_cast<std::int64_t>(queue.size() / 2);
    if (status == Mp3Decoder::Status::failed) {
      state.SkipWithError(decoder->failure().c_str());
      break;
    }
    if (status != Mp3Decoder::Status::frames ||
        static_cast<std::int64_t>(queue.size() / 2) < step) {
      state.PauseTiming();
      decoder = fedDecoder(bytes, rate);
      state.ResumeTiming();
    }
  }
  // The audio one step gave (500 ms but for the steps that reach the source's end).
  state.counters["audio_ms"] = benchmark::Counter(static_cast<double>(frames) * 1000.0 / rate,
                                                  benchmark::Counter::kAvgIterations);
}

void BM_DecodeStep_Tones_To48k(benchmark::State& state) {
  decodeStep(state, kTones, 48000);
}
void BM_DecodeStep_Tones_To44k(benchmark::State& state) {
  decodeStep(state, kTones, 44100);
}
void BM_DecodeStep_Noise_To48k(benchmark::State& state) {
  decodeStep(state, kNoise, 48000);
}
void BM_DecodeStep_Noise_To44k(benchmark::State& state) {
  decodeStep(state, kNoise, 44100);
}

BENCHMARK(BM_DecodeStep_Tones_To48k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStep_Tones_To44k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStep_Noise_To48k)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStep_Noise_To44k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tevano

BENCHMARK_MAIN();
