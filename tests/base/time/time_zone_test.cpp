/*
 * Tests TimeZone: offsets and the mapping from local times to instants for the test zone from
 * centralEuropeanZone, fixed and UTC zones, a system zone that follows the TZ variable, and
 * nesting of ScopedLocalTimeZone. Both helpers build their values from DateTime::utc, so instants
 * and local wall times are written as calendar fields.
 */
#include "base/time/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time/date_time.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

Instant utcInstant(int year, int month, int day, int hour, int minute = 0, int second = 0,
                   int microsecond = 0) {
  // Milliseconds are passed as 0, so the microsecond argument carries all of the sub-second part.
  return DateTime::utc(year, month, day, hour, minute, second, 0, microsecond).instant();
}

std::chrono::local_time<Duration> localFields(int year, int month, int day, int hour,
                                              int minute = 0) {
  // The UTC field reading is reused as a wall-clock time: the local_time gets the same count since
  // the epoch as the UTC instant with those fields.
  return std::chrono::local_time<Duration>{
      DateTime::utc(year, month, day, hour, minute).instant().time_since_epoch()};
}

TEST(TimeZoneTest, CentralEuropeanOffsetSwitchesAtOneUtc) {
  const auto cet = centralEuropeanZone();
  const struct {
    Instant instant;
    Duration offset;
  } cases[] = {
      {utcInstant(2024, 1, 15, 12), 1h},
      {utcInstant(2024, 3, 31, 0, 59, 59, 999'999), 1h},
      {utcInstant(2024, 3, 31, 1), 2h},
      {utcInstant(2024, 7, 1, 0), 2h},
      {utcInstant(2024, 10, 27, 0, 59, 59, 999'999), 2h},
      {utcInstant(2024, 10, 27, 1), 1h},
      {utcInstant(2025, 3, 30, 0, 59), 1h},
      {utcInstant(2025, 3, 30, 1), 2h},
      {utcInstant(2025, 10, 26, 1), 1h},
      // Far from the epoch the same rule holds.
      {utcInstant(-200'000, 7, 1, 0), 2h},
      {utcInstant(200'000, 12, 1, 0), 1h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cet->offsetAt(c.instant), c.offset)
        << DateTime::fromInstant(c.instant, true).toString();
  }
}

TEST(TimeZoneTest, FromLocalResolvesGapsForwardAndOverlapsToTheEarlierInstant) {
  const auto cet = centralEuropeanZone();
  const struct {
    const char* what;
    std::chrono::local_time<Duration> local;
    Instant instant;
  } cases[] = {
      {"winter", localFields(2024, 1, 15, 12), utcInstant(2024, 1, 15, 11)},
      {"summer", localFields(2024, 7, 1, 12), utcInstant(2024, 7, 1, 10)},
      {"before the gap", localFields(2024, 3, 31, 1, 59), utcInstant(2024, 3, 31, 0, 59)},
      {"in the gap", localFields(2024, 3, 31, 2, 30), utcInstant(2024, 3, 31, 1, 30)},
      {"after the gap", localFields(2024, 3, 31, 3, 0), utcInstant(2024, 3, 31, 1, 0)},
      {"in the overlap", localFields(2024, 10, 27, 2, 30), utcInstant(2024, 10, 27, 0, 30)},
      {"after the overlap", localFields(2024, 10, 27, 3, 0), utcInstant(2024, 10, 27, 2, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cet->fromLocal(c.local), c.instant) << c.what;
  }
  // Midnight on 15 May at +3 is 21:00 UTC on 14 May.
  EXPECT_EQ(TimeZone::fixed(3h)->fromLocal(localFields(2024, 5, 15, 0)),
            utcInstant(2024, 5, 14, 21));
  EXPECT_EQ(TimeZone::utc()->fromLocal(localFields(2024, 5, 15, 0)), utcInstant(2024, 5, 15, 0));
  // The gap's reading lands an hour later on the wall clock.
  EXPECT_EQ(DateTime::local(2024, 3, 31, 2, 30, 0, 0, 0, cet).hour(), 3);
}

// Sets TZ for the C library and restores it.
class ScopedTz {
 public:
  // previous_ stays empty if TZ was unset, so the destructor unsets it rather than setting it to a
  // value.
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    set(value);
  }
  ~ScopedTz() { set(previous_ ? previous_->c_str() : nullptr); }

 private:
  // tzset makes the C library read TZ again after the change.
  static void set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable.
    _putenv_s("TZ", value ? value : "");
    _tzset();
#else
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::optional<std::string> previous_;
};

TEST(TimeZoneTest, SystemZoneFollowsTheOperatingSystem) {
  const auto instant = utcInstant(2024, 5, 15, 12);
  {
    // Three letters and an offset: a form both the GNU and the Windows C library read.
    const ScopedTz tz("TRT-3");
    // POSIX TZ offsets count hours west of UTC, so "-3" means 3 h ahead; system is called after
    // the change and reflects the new TZ.
    EXPECT_EQ(TimeZone::system()->offsetAt(instant), 3h);
  }
  {
    const ScopedTz tz("UTC0");
    EXPECT_EQ(TimeZone::system()->offsetAt(instant), 0h);
  }
}

TEST(TimeZoneTest, ScopedLocalTimeZoneNestsAndRestores) {
  const auto outer = TimeZone::fixed(3h);
  const auto inner = TimeZone::utc();
  // The starting local zone is captured so the final check holds whatever zone was in force before
  // the test.
  const auto before = TimeZone::local();
  {
    const ScopedLocalTimeZone first(outer);
    EXPECT_EQ(TimeZone::local(), outer);
    {
      const ScopedLocalTimeZone second(inner);
      EXPECT_EQ(TimeZone::local(), inner);
    }
    EXPECT_EQ(TimeZone::local(), outer);
  }
  EXPECT_EQ(TimeZone::local(), before);
}

}  // namespace
}  // namespace tevano
