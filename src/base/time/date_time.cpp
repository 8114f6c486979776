/*
 * Holds a point in time as microseconds since the epoch, kept within 100,000,000 days of it,
 * together with a UTC flag, a zone, and the zone's offset fixed when the object is built. Every
 * constructor path runs checked() first. The calendar getters floor the local reading (defined
 * elsewhere in the class) to whole days and map the day count through civil::fromDays; the
 * time-of-day getters work from the remainder. Arithmetic checks for integer overflow first, then
 * the constructor checks the range.
 */
#include "base/time/date_time.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/time/civil.h"

namespace tevano {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// 100,000,000 × 86,400,000,000 = 8.64e18 microseconds, below the int64 maximum of about 9.22e18.
constexpr std::int64_t kMaxMicros = DateTime::kMaxDaysFromEpoch * kMicrosPerDay;

[[noreturn]] void throwOutOfRange() {
  throw std::out_of_range("DateTime beyond 100,000,000 days from the epoch");
}

void checkRange(std::int64_t micros) {
  if (micros < -kMaxMicros || micros > kMaxMicros) throwOutOfRange();
}

Instant checked(Instant instant) {
  checkRange(instant.time_since_epoch().count());
  return instant;
}

// The local reading of calendar fields, as microseconds since the local epoch. Any int
// fields fit: the day count stays within a few billion, far from overflowing.
std::int64_t localMicros(int year, int month, int day, int hour, int minute, int second,
                         int millisecond, int microsecond) {
  // Out-of-range fields carry over: month 13 of 2023 is January 2024, and day 0 is the last day of
  // the previous month because day - 1 is added.
  const std::int64_t dayCount = civil::daysOfMonthStart(year, month) + (std::int64_t{day} - 1);
  std::int64_t micros = 0;
  const std::int64_t parts[] = {std::int64_t{hour} * 3'600'000'000,
                                std::int64_t{minute} * 60'000'000, std::int64_t{second} * 1'000'000,
                                std::int64_t{millisecond} * 1000, microsecond};
  for (const std::int64_t part : parts) micros += part;  // |sum| < 2^63: each part < 2^53
  std::int64_t total = 0;
  if (__builtin_mul_overflow(dayCount, kMicrosPerDay, &total) ||
      __builtin_add_overflow(total, micros, &total)) {
    throwOutOfRange();
  }
  return total;
}

}  // namespace

DateTime::DateTime(Instant instant, bool isUtc, std::shared_ptr<const TimeZone> zone)
    : instant_(checked(instant)),
      isUtc_(isUtc),
      zone_(isUtc ? TimeZone::utc() : (zone ? std::move(zone) : TimeZone::local())),
      offset_(isUtc ? Duration::zero() : zone_->offsetAt(instant)) {}

DateTime DateTime::fromInstant(Instant instant, bool isUtc, std::shared_ptr<const TimeZone> zone) {
  return DateTime(instant, isUtc, std::move(zone));
}

DateTime DateTime::fromMillisecondsSinceEpoch(std::int64_t milliseconds, bool isUtc) {
  // Bounding milliseconds first keeps milliseconds * 1000 from overflowing; the limit is 8.64e15.
  if (milliseconds < -kMaxMicros / 1000 || milliseconds > kMaxMicros / 1000) throwOutOfRange();
  return DateTime(Instant{microseconds(milliseconds * 1000)}, isUtc, TimeZone::local());
}

DateTime DateTime::fromMicrosecondsSinceEpoch(std::int64_t microseconds, bool isUtc) {
  // No multiplication is involved, so the constructor's range check is enough.
  return DateTime(Instant{Duration(microseconds)}, isUtc, TimeZone::local());
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, int microsecond) {
  const std::int64_t micros =
      localMicros(year, month, day, hour, minute, second, millisecond, microsecond);
  return DateTime(Instant{Duration(micros)}, true, nullptr);
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second,
                         int millisecond, int microsecond, std::shared_ptr<const TimeZone> zone) {
  const std::int64_t micros =
      localMicros(year, month, day, hour, minute, second, millisecond, microsecond);
  // Keep fromLocal's arithmetic (a day either side) away from the ends of the integer range.
  checkRange(micros);
  if (!zone) zone = TimeZone::local();
  // The zone resolves the wall-clock reading to an instant.
  const Instant instant = zone->fromLocal(std::chrono::local_time<Duration>{Duration(micros)});
  return DateTime(instant, false, std::move(zone));
}

std::int64_t DateTime::millisecondsSinceEpoch() const {
  // Floors toward negative infinity, so -1 microsecond reads as -1 ms rather than 0.
  return std::chrono::floor<milliseconds>(instant_).time_since_epoch().count();
}

int DateTime::year() const {
  // Flooring to days keeps times before the epoch on the earlier date: -1 microsecond falls on day
  // -1, which is 1969-12-31.
  const auto day = std::chrono::floor<days>(localReading()).time_since_epoch().count();
  return static_cast<int>(civil::fromDays(day).year);
}

int DateTime::month() const {
  const auto day = std::chrono::floor<days>(localReading()).time_since_epoch().count();
  return static_cast<int>(civil::fromDays(day).month);
}

int DateTime::day() const {
  const auto day = std::chrono::floor<days>(localReading()).time_since_epoch().count();
  return static_cast<int>(civil::fromDays(day).day);
}

int DateTime::hour() const {
  return static_cast<int>(std::chrono::floor<hours>(timeOfDay()).count());
}

int DateTime::minute() const {
  // timeOfDay lies in [0, 1 day), so the floored counts are non-negative and % 60 keeps them
  // within a field.
  return static_cast<int>(std::chrono::floor<minutes>(timeOfDay()).count() % 60);
}

int DateTime::second() const {
  return static_cast<int>(std::chrono::floor<seconds>(timeOfDay()).count() % 60);
}

int DateTime::millisecond() const {
  return static_cast<int>(std::chrono::floor<milliseconds>(timeOfDay()).count() % 1000);
}

int DateTime::microsecond() const {
  return static_cast<int>(timeOfDay().count() % 1000);
}

int DateTime::weekday() const {
  const std::chrono::local_days day = std::chrono::floor<days>(localReading());
  // ISO encoding: Monday is 1 and Sunday is 7.
  return static_cast<int>(std::chrono::weekday(day).iso_encoding());
}

Duration DateTime::timeOfDay() const {
  const auto reading = localReading();
  return reading - std::chrono::floor<days>(reading);
}

DateTime DateTime::toUtc() const {
  // Either way the instant is unchanged; only the zone, the offset and the reading differ.
  return isUtc_ ? *this : DateTime(instant_, true, nullptr);
}

DateTime DateTime::toLocal() const {
  return isUtc_ ? DateTime(instant_, false, TimeZone::local()) : *this;
}

DateTime DateTime::operator+(Duration d) const {
  std::int64_t micros = 0;
  // Overflow of the raw count throws here; a sum that fits but lies beyond the day limit is
  // rejected by the constructor.
  if (__builtin_add_overflow(instant_.time_since_epoch().count(), d.count(), &micros)) {
    throwOutOfRange();
  }
  // The result keeps this object's zone, but its offset is recomputed for the new instant.
  return DateTime(Instant{Duration(micros)}, isUtc_, zone_);
}

DateTime DateTime::operator-(Duration d) const {
  std::int64_t micros = 0;
  if (__builtin_sub_overflow(instant_.time_since_epoch().count(), d.count(), &micros)) {
    throwOutOfRange();
  }
  return DateTime(Instant{Duration(micros)}, isUtc_, zone_);
}

std::string DateTime::toString() const {
  const std::chrono::hh_mm_ss<Duration> time{timeOfDay()};
  char text[96];
  // A negative year is printed as a sign plus its magnitude: year -44 becomes "-0044".
  int length = std::snprintf(
      text, sizeof text, "%s%04d-%02d-%02dT%02d:%02d:%02d.%06d", year() < 0 ? "-" : "",
      year() < 0 ? -year() : year(), month(), day(), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
      static_cast<int>(time.subseconds().count()));
  if (isUtc_) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
  } else {
    // A negative offset such as -5:30 gives -330 minutes and prints as "-05:30".
    const auto offsetMinutes = std::chrono::floor<minutes>(offset_).count();
    const auto magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%c%02d:%02d",
                  offsetMinutes < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                  static_cast<int>(magnitude % 60));
  }
  return text;
}

}  // namespace tevano
