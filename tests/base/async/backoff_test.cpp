/*
 * Checks Backoff's pause sequence. Each next() doubles the step from the first pause until it
 * reaches the longest, and doubling stops after sixteen steps. An injected random source adds
 * jitter within the upper half of the step, and reset or a long enough healthy stretch starts the
 * steps over. Table cases carry a name that is printed when they fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/async/backoff.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

// Collects count successive pauses, advancing the backoff's state once per call.
std::vector<Duration> pauses(Backoff& backoff, int count) {
  std::vector<Duration> taken;
  for (int i = 0; i < count; ++i) taken.push_back(backoff.next());
  return taken;
}

// A random source that returns the same value on every draw, making the jitter predictable.
Backoff::Random always(std::uint32_t value) {
  return [value] { return value; };
}

TEST(Backoff, StepsDoubleFromTheFirstUpToTheLongest) {
  struct Case {
    const char* name;
    Duration first;
    Duration longest;
    std::vector<Duration> expected;
  };
  // In the second case 16 s doubles to 32 s, which is capped to 30 s, and the pauses stay there.
  const std::vector<Case> cases = {
      {"the engine's retries", 5s, 40s, {5s, 10s, 20s, 40s, 40s, 40s}},
      {"a cap between two doublings", 1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"a cap at the first step", 3s, 3s, {3s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.first, c.longest);
    EXPECT_EQ(pauses(backoff, static_cast<int>(c.expected.size())), c.expected) << c.name;
  }
}

TEST(Backoff, GrowthStopsAfterSixteenDoublings) {
  // The one-hour cap is never reached: 1 us doubled sixteen times is 65536 us, so the flat run
  // from taken[16] on comes from the doubling limit.
  Backoff backoff(1us, 1h);
  auto taken = pauses(backoff, 20);
  EXPECT_EQ(taken[16], Duration(1LL << 16));
  EXPECT_EQ(taken[17], Duration(1LL << 16));
  EXPECT_EQ(taken[19], Duration(1LL << 16));
}

TEST(Backoff, JitterDrawsFromTheUpperHalfOfTheStep) {
  struct Case {
    const char* name;
    std::uint32_t random;
    std::vector<Duration> expected;  // steps 1 s, 2 s, 4 s
  };
  // The expected pauses are half the step plus the draw modulo half the step plus 1 us. For the 1
  // s step, 1'000'003 mod 500'001 is 1, giving 500'001 us.
  const std::vector<Case> cases = {
      {"the least draw: half the step", 0, {500ms, 1s, 2s}},
      {"a draw of the whole half: all of it", 500'000, {1s, 1500ms, 2500ms}},
      {"a draw past the half wraps", 1'000'003, {500001us, 1000002us, 3000003us}},
  };
  for (const auto& c : cases) {
    // The first test passes no random source and sees plain steps; here every draw returns
    // c.random.
    Backoff backoff(1s, 60s, always(c.random));
    EXPECT_EQ(pauses(backoff, 3), c.expected) << c.name;
  }
}

TEST(Backoff, ResetStartsTheStepsOver) {
  Backoff backoff(5s, 40s);
  pauses(backoff, 3);
  backoff.reset();
  EXPECT_EQ(pauses(backoff, 2), (std::vector<Duration>{5s, 10s}));
}

TEST(Backoff, OnlyAHealthyStretchLongEnoughStartsTheStepsOver) {
  const Instant up = Instant{} + 100h;
  struct Case {
    const char* name;
    std::optional<Instant> healthySince;
    Duration lasted;
    Duration expectedNext;
  };
  // After pauses of 1 s and 2 s the next would be 4 s. A healthy stretch of at least 30 s, counted
  // from healthySince to the given time, sets it back to 1 s, and exactly 30 s already counts.
  const std::vector<Case> cases = {
      {"never healthy", std::nullopt, 1h, 4s},
      {"healthy too briefly", up, 29s, 4s},
      {"healthy exactly long enough", up, 30s, 1s},
      {"healthy longer", up, 10min, 1s},
  };
  for (const auto& c : cases) {
    Backoff backoff(1s, 60s);
    pauses(backoff, 2);
    backoff.resetIfHealthy(c.healthySince, up + c.lasted, 30s);
    EXPECT_EQ(backoff.next(), c.expectedNext) << c.name;
  }
}

TEST(Backoff, SeededRandomStaysWithinTheUpperHalf) {
  // First and longest are both 8 s, so every step is 8 s and each jittered pause must fall between
  // its half and the whole.
  Backoff backoff(8s, 8s, Backoff::seededRandom());
  for (int i = 0; i < 50; ++i) {
    const Duration pause = backoff.next();
    EXPECT_GE(pause, 4s);
    EXPECT_LE(pause, 8s);
  }
}

}  // namespace
}  // namespace tevano
