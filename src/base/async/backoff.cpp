/*
 * Computes the pause before each retry: the first step doubles per failure up to a cap, and it is
 * optionally jittered into the upper half of the step.
 */
#include "base/async/backoff.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

namespace tevano {

Backoff::Backoff(Duration first, Duration longest, Random jitter)
    : first_(first), longest_(longest), jitter_(std::move(jitter)) {}

Duration Backoff::next() {
  // With first = 1 s and longest = 30 s, failures 0 to 5 give 1, 2, 4, 8, 16, then 32 clipped to
  // 30 s; the shift never exceeds 16 doublings.
  const auto doubled = first_ * (1LL << std::min(failures_, kMostDoublings));
  const auto step = std::min<Duration>(doubled, longest_);
  ++failures_;
  if (!jitter_) return step;
  const auto half = step.count() / 2;
  // Picks from half to all of the step, inclusive: a step of count 10 gives 5 + r % 6, so 5 to 10.
  return Duration(half + static_cast<long long>(jitter_() % static_cast<unsigned>(half + 1)));
}

void Backoff::resetIfHealthy(std::optional<Instant> healthySince, Instant now,
                             Duration healthyAfter) {
  if (healthySince && now - *healthySince >= healthyAfter) reset();
}

Backoff::Random Backoff::seededRandom() {
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

}  // namespace tevano
