#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "base/time/duration.h"
#include "base/time/time_zone.h"

namespace tevano {

// An instant with a reading: either UTC or local in the zone it was made in. The reading
// decides the calendar fields; comparison and arithmetic go by the instant alone.
// Date-times span 100,000,000 days either side of the epoch; operations that would leave
// that range throw std::out_of_range.
class DateTime {
 public:
  static constexpr std::int64_t kMaxDaysFromEpoch = 100'000'000;

  static DateTime fromInstant(Instant instant, bool isUtc = false,
                              std::shared_ptr<const TimeZone> zone = TimeZone::local());
  static DateTime fromMillisecondsSinceEpoch(std::int64_t milliseconds, bool isUtc = false);
  static DateTime fromMicrosecondsSinceEpoch(std::int64_t microseconds, bool isUtc = false);

  // From calendar fields. Fields beyond their range carry over (month 13 is January of the
  // next year, day 0 the last day of the previous month, hour 24 the next day's midnight).
  static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0, int microsecond = 0);
  // Fields read in the zone; for readings that a clock change skips or repeats see
  // TimeZone::fromLocal.
  static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0,
                        std::shared_ptr<const TimeZone> zone = TimeZone::local());

  Instant instant() const { return instant_; }
  bool isUtc() const { return isUtc_; }
  const std::shared_ptr<const TimeZone>& zone() const { return zone_; }
  // Local reading minus UTC reading; zero for UTC.
  Duration offset() const { return offset_; }

  // Milliseconds and microseconds since the epoch, rounded down.
  std::int64_t millisecondsSinceEpoch() const;
  std::int64_t microsecondsSinceEpoch() const { return instant_.time_since_epoch().count(); }

  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int millisecond() const;
  int microsecond() const;
  // 1 = Monday ... 7 = Sunday.
  int weekday() const;
  // Time since midnight of this reading's calendar date.
  Duration timeOfDay() const;

  DateTime toUtc() const;
  // A local reading is returned as it is; a UTC one is read in TimeZone::local().
  DateTime toLocal() const;

  DateTime operator+(Duration d) const;
  DateTime operator-(Duration d) const;
  Duration operator-(const DateTime& other) const { return instant_ - other.instant_; }

  bool operator==(const DateTime& other) const { return instant_ == other.instant_; }
  std::strong_ordering operator<=>(const DateTime& other) const {
    return instant_ <=> other.instant_;
  }

  // For logs and test failures: 2024-03-31T02:30:00.000000+02:00, or ...Z for UTC.
  std::string toString() const;

 private:
  DateTime(Instant instant, bool isUtc, std::shared_ptr<const TimeZone> zone);

  std::chrono::local_time<Duration> localReading() const {
    return std::chrono::local_time<Duration>{instant_.time_since_epoch() + offset_};
  }

  Instant instant_;
  bool isUtc_;
  std::shared_ptr<const TimeZone> zone_;
  Duration offset_;
};

}  // namespace tevano
