#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/time/duration.h"

namespace tevano {

// The pauses between the attempts at something that keeps failing (a connection, a fetch):
// each step the double of the one before, from `first` up to `longest`, so a peer that is down
// is not hammered and one that is back is met again soon. Starts over on reset().
class Backoff {
 public:
  // A number below 2^31 for the jitter; tests pass fixed ones.
  using Random = std::function<std::uint32_t()>;

  // With `jitter`, each pause is drawn from the upper half of its step (half to all of it), so
  // the clients that lost one server together do not come back to it all at once.
  Backoff(Duration first, Duration longest, Random jitter = {});

  // The pause before the next attempt; the step after it doubles, up to the longest.
  Duration next();
  // The attempt succeeded: the next pause is the first step again.
  void reset() { failures_ = 0; }
  // Only a stretch of health that lasted `healthyAfter` (from `healthySince` until `now`) starts
  // the steps over: a peer that fails again soon after each success keeps them growing.
  void resetIfHealthy(std::optional<Instant> healthySince, Instant now, Duration healthyAfter);

  // A jitter of its own, seeded from the system's entropy.
  static Random seededRandom();

 private:
  // Past this many doublings the step no longer grows, whatever `longest` allows.
  static constexpr int kMostDoublings = 16;

  Duration first_;
  Duration longest_;
  Random jitter_;
  int failures_ = 0;
};

}  // namespace tevano
