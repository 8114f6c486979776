/*
 * Implements the zone rules: a fixed offset, the operating system's zone asked through the C
 * library for each instant, and the conversion from a local reading back to an instant, built on
 * offsetAt alone. The process-wide local zone is one function-static pointer that local() copies
 * out and setLocal() replaces.
 */
#include "base/time/time_zone.h"

#include "base/time/civil.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace tevano {

namespace {

using std::chrono::days;
using std::chrono::hours;

class FixedTimeZone final : public TimeZone {
 public:
  explicit FixedTimeZone(Duration offset) : offset_(offset) {}
  Duration offsetAt(Instant) const override { return offset_; }

 private:
  Duration offset_;
};

class SystemTimeZone final : public TimeZone {
 public:
  Duration offsetAt(Instant instant) const override {
    // Flooring keeps instants before the epoch on the earlier second, as time_t counts them: -0.5
    // s becomes -1 s.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm fields{};
#if defined(_WIN32)
    if (localtime_s(&fields, &t) != 0) return Duration::zero();
    // _mkgmtime reads the local fields as if they were UTC, so their difference from t is the
    // offset: local 03:00 for 01:00 UTC gives +2 h.
    const std::time_t asUtc = _mkgmtime(&fields);
    if (asUtc == -1) return Duration::zero();
    return std::chrono::seconds(asUtc - t);
#else
    // Instants the C library cannot represent read as UTC rather than failing.
    if (localtime_r(&t, &fields) == nullptr) return Duration::zero();
    return std::chrono::seconds(fields.tm_gmtoff);
#endif
  }
};

// One mutable pointer made on first use, so local() and setLocal() share it whatever the order of
// static initialisation.
std::shared_ptr<const TimeZone>& localZone() {
  static std::shared_ptr<const TimeZone> zone = TimeZone::system();
  return zone;
}

}  // namespace

Instant TimeZone::fromLocal(std::chrono::local_time<Duration> local) const {
  // The local fields taken as if UTC; subtracting a candidate offset then yields a candidate
  // instant.
  const Instant asUtc{local.time_since_epoch()};
  // Zones change their offset at most once within a day, so the offsets a day either
  // side are the only two candidates.
  const Duration before = offsetAt(asUtc - days(1));
  const Duration after = offsetAt(asUtc + days(1));
  const Instant withBefore = asUtc - before;
  const Instant withAfter = asUtc - after;
  // A candidate fits when the zone really has that offset at the instant it gives. In a +1 h to +2
  // h gap at 01:00 UTC, 02:30 gives 01:30 UTC (offset +2, no fit) and 00:30 UTC (offset +1, no
  // fit).
  const bool beforeFits = offsetAt(withBefore) == before;
  const bool afterFits = offsetAt(withAfter) == after;
  // Both fit only in an overlap; the earlier instant wins.
  if (beforeFits && afterFits) return std::min(withBefore, withAfter);
  if (afterFits) return withAfter;
  // Neither fitting is a gap: the offset before it applies, so 02:30 becomes 01:30 UTC, which
  // reads 03:30.
  return withBefore;
}

std::shared_ptr<const TimeZone> TimeZone::utc() {
  static const auto zone = std::make_shared<const FixedTimeZone>(Duration::zero());
  return zone;
}

std::shared_ptr<const TimeZone> TimeZone::fixed(Duration offset) {
  return std::make_shared<const FixedTimeZone>(offset);
}

std::shared_ptr<const TimeZone> TimeZone::system() {
  static const auto zone = std::make_shared<const SystemTimeZone>();
  return zone;
}

std::shared_ptr<const TimeZone> TimeZone::local() {
  return localZone();
}

void TimeZone::setLocal(std::shared_ptr<const TimeZone> zone) {
  localZone() = zone ? std::move(zone) : system();
}

}  // namespace tevano
