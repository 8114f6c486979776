/*
 * Supplies a zone with a one-hour summer shift, and a guard that swaps the process-wide local zone
 * for one scope. On each call the zone works out the summer window of the instant's own year, in
 * UTC.
 */
#include "support/test_time_zones.h"

#include <cstdint>
#include <utility>

#include "base/time/civil.h"

namespace tevano {

namespace {

class CentralEuropeanTimeZone final : public TimeZone {
 public:
  Duration offsetAt(Instant instant) const override {
    using namespace std::chrono;
    // The rule repeats with the calendar, so far instants are moved into the epoch's cycle.
    const std::int64_t day = floor<days>(instant).time_since_epoch().count();
    const std::int64_t cycles = civil::floorDiv(day, civil::kDaysPerCycle);
    const Instant shifted = instant - days(cycles * civil::kDaysPerCycle);
    const year y = year_month_day(floor<days>(shifted)).year();
    const sys_time<Duration> summerStart = sys_days(y / March / Sunday[last]) + hours(1);
    const sys_time<Duration> summerEnd = sys_days(y / October / Sunday[last]) + hours(1);
    // Both bounds fall at 01:00 UTC. The start is inclusive and the end exclusive, so the instant
    // of the October change already reads +1 h.
    return (shifted >= summerStart && shifted < summerEnd) ? hours(2) : hours(1);
  }
};

}  // namespace

std::shared_ptr<const TimeZone> centralEuropeanZone() {
  // The function-local static makes every call return the same shared instance.
  static const auto zone = std::make_shared<const CentralEuropeanTimeZone>();
  return zone;
}

ScopedLocalTimeZone::ScopedLocalTimeZone(std::shared_ptr<const TimeZone> zone)
    : previous_(TimeZone::local()) {
  TimeZone::setLocal(std::move(zone));
}

ScopedLocalTimeZone::~ScopedLocalTimeZone() {
  // Moving the saved zone back in restores whatever was local when the guard was made, including a
  // zone set by an outer guard.
  TimeZone::setLocal(std::move(previous_));
}

}  // namespace tevano
