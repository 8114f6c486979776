/*
 * Tests DateTime on the proleptic Gregorian calendar within plus or minus 100,000,000 days of the
 * epoch. Instants map to fields in UTC or in a zone, constructors carry overflowing fields into
 * the next larger unit, and anything outside the range throws std::out_of_range. Local readings
 * keep their zone through arithmetic, equality and ordering compare instants, and a
 * ScopedLocalTimeZone changes the process local zone. Readings around daylight-saving changes use
 * the test zone from centralEuropeanZone.
 */
#include "base/time/date_time.h"
#include "support/test_time_zones.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace tevano {
namespace {

using namespace std::chrono_literals;

// weekday runs from 1 for Monday to 7 for Sunday; the epoch, a Thursday, gives 4.
struct Fields {
  int year, month, day, hour, minute, second, millisecond, microsecond, weekday;
};

void expectFields(const DateTime& t, const Fields& f) {
  // The trace prints the value's text, so a failed field check names the DateTime it came from.
  SCOPED_TRACE(t.toString());
  EXPECT_EQ(t.year(), f.year);
  EXPECT_EQ(t.month(), f.month);
  EXPECT_EQ(t.day(), f.day);
  EXPECT_EQ(t.hour(), f.hour);
  EXPECT_EQ(t.minute(), f.minute);
  EXPECT_EQ(t.second(), f.second);
  EXPECT_EQ(t.millisecond(), f.millisecond);
  EXPECT_EQ(t.microsecond(), f.microsecond);
  EXPECT_EQ(t.weekday(), f.weekday);
}

TEST(DateTimeTest, UtcFieldsFromMicrosecondsSinceEpoch) {
  const struct {
    std::int64_t micros;
    Fields fields;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0, 0, 4}},
      {-1, {1969, 12, 31, 23, 59, 59, 999, 999, 3}},
      {951'782'400'000'000, {2000, 2, 29, 0, 0, 0, 0, 0, 2}},
      {1'704'067'199'999'999, {2023, 12, 31, 23, 59, 59, 999, 999, 7}},
      {1'704'067'200'000'000, {2024, 1, 1, 0, 0, 0, 0, 0, 1}},
      {1'709'164'800'000'000, {2024, 2, 29, 0, 0, 0, 0, 0, 4}},
      {1'709'251'199'000'001, {2024, 2, 29, 23, 59, 59, 0, 1, 4}},
      {-2'208'988'800'000'000, {1900, 1, 1, 0, 0, 0, 0, 0, 1}},
      // The ends of the range: 100,000,000 days either side of the epoch.
      {8'640'000'000'000'000'000, {275760, 9, 13, 0, 0, 0, 0, 0, 6}},
      {-8'640'000'000'000'000'000, {-271821, 4, 20, 0, 0, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    // The second argument true asks for the UTC reading, as isUtc confirms in the next test.
    expectFields(DateTime::fromMicrosecondsSinceEpoch(c.micros, true), c.fields);
  }
}

TEST(DateTimeTest, FromFieldsRoundTripsAndCarriesOverflowingFields) {
  const auto t = DateTime::utc(2024, 3, 5, 14, 3, 7, 8, 9);
  expectFields(t, {2024, 3, 5, 14, 3, 7, 8, 9, 2});
  EXPECT_TRUE(t.isUtc());

  // Overflowing fields carry: month 13 is January of the next year, month 0 is December of the
  // year before, day 0 is the last day of the previous month (29 February in 2024), hour 24 is the
  // next midnight and minute -1 borrows from the hour.
  EXPECT_EQ(DateTime::utc(2024, 13, 1), DateTime::utc(2025, 1, 1));
  EXPECT_EQ(DateTime::utc(2024, 0, 1), DateTime::utc(2023, 12, 1));
  EXPECT_EQ(DateTime::utc(2024, 3, 0), DateTime::utc(2024, 2, 29));
  EXPECT_EQ(DateTime::utc(2023, 12, 31, 24), DateTime::utc(2024, 1, 1));
  EXPECT_EQ(DateTime::utc(2024, 1, 1, 0, -1), DateTime::utc(2023, 12, 31, 23, 59));
  // Year -1 is accepted as a plain number, with no year-zero gap.
  expectFields(DateTime::utc(-1, 12, 31, 23, 59, 59), {-1, 12, 31, 23, 59, 59, 0, 0, 5});
  expectFields(DateTime::utc(200000, 2, 29), {200000, 2, 29, 0, 0, 0, 0, 0, 2});
}

TEST(DateTimeTest, MillisecondsSinceEpochRangeIsChecked) {
  // 100,000,000 days × 86,400,000 ms per day gives 8.64 × 10^15 ms.
  constexpr std::int64_t kLimit = 8'640'000'000'000'000;
  EXPECT_EQ(DateTime::fromMillisecondsSinceEpoch(kLimit, true).millisecondsSinceEpoch(), kLimit);
  EXPECT_EQ(DateTime::fromMillisecondsSinceEpoch(-kLimit, true).millisecondsSinceEpoch(), -kLimit);
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(kLimit + 1, true), std::out_of_range);
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(-kLimit - 1, true), std::out_of_range);
  // INT64_MIN is refused by the range check rather than overflowing when it is scaled.
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(INT64_MIN, true), std::out_of_range);
  // The upper end is checked to the microsecond: one microsecond past it throws.
  EXPECT_THROW(DateTime::utc(275760, 9, 13, 0, 0, 0, 0, 1), std::out_of_range);
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(kLimit, true) + 1us, std::out_of_range);
  // Adding Duration::max throws rather than wrapping around.
  EXPECT_THROW(DateTime::fromMillisecondsSinceEpoch(0, true) + Duration::max(), std::out_of_range);
  // Milliseconds round down, also before the epoch.
  EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1, true).millisecondsSinceEpoch(), -1);
}

TEST(DateTimeTest, LocalReadingKeepsItsZone) {
  const auto zone = TimeZone::fixed(3h);
  // 22:30 UTC on 31 December plus 3 h reads as 01:30 on Wednesday 1 January 2025.
  const auto instant = DateTime::utc(2024, 12, 31, 22, 30).instant();
  const auto local = DateTime::fromInstant(instant, false, zone);
  expectFields(local, {2025, 1, 1, 1, 30, 0, 0, 0, 3});
  EXPECT_FALSE(local.isUtc());
  EXPECT_EQ(local.offset(), 3h);
  EXPECT_EQ(local.timeOfDay(), 1h + 30min);
  // toString gives six fractional digits and the numeric offset of the zone.
  EXPECT_EQ(local.toString(), "2025-01-01T01:30:00.000000+03:00");

  // Arithmetic and the UTC reading keep the instant; the local reading keeps the zone.
  expectFields((local + 23h).toUtc(), {2025, 1, 1, 21, 30, 0, 0, 0, 3});
  EXPECT_EQ((local + 23h).zone(), zone);
  EXPECT_EQ(local.toUtc().toString(), "2024-12-31T22:30:00.000000Z");
  // Equality compares instants, so the UTC and local readings of one instant are equal.
  EXPECT_EQ(local.toUtc(), local);

  const auto midnight = DateTime::local(2025, 1, 1, 0, 0, 0, 0, 0, zone);
  // Local midnight at +3 is 21:00 UTC the day before.
  EXPECT_EQ(midnight.instant(), DateTime::utc(2024, 12, 31, 21).instant());
  EXPECT_EQ(local - midnight, 1h + 30min);
  EXPECT_EQ(midnight - local, -(1h + 30min));
  EXPECT_LT(midnight, local);
}

TEST(DateTimeTest, ReadsInTheProcessLocalZone) {
  {
    const ScopedLocalTimeZone scoped(TimeZone::fixed(-90min));
    // Without a zone argument the reading uses the process local zone, here -1:30.
    const auto t = DateTime::fromMillisecondsSinceEpoch(0);
    expectFields(t, {1969, 12, 31, 22, 30, 0, 0, 0, 3});
    EXPECT_EQ(t.toString(), "1969-12-31T22:30:00.000000-01:30");
    EXPECT_EQ(DateTime::utc(1970, 1, 1).toLocal().hour(), 22);
    // Local midnight on 1 January 1970 at -1:30 is 01:30 UTC, that is 5,400,000 ms.
    EXPECT_EQ(DateTime::local(1970, 1, 1).millisecondsSinceEpoch(), 5'400'000);
  }
  // Once the scope ends, the local zone is the system zone again.
  EXPECT_EQ(TimeZone::local(), TimeZone::system());
}

TEST(DateTimeTest, DaylightSavingZoneReadings) {
  const auto cet = centralEuropeanZone();
  const auto at = [&](int month, int day, int hour, int minute) {
    return DateTime::fromInstant(DateTime::utc(2024, month, day, hour, minute).instant(), false,
                                 cet);
  };
  // Clocks go forward at 01:00 UTC on 31 March and back at 01:00 UTC on 27 October 2024.
  EXPECT_EQ(at(3, 31, 0, 59).toString(), "2024-03-31T01:59:00.000000+01:00");
  // At 01:00 UTC the wall clock jumps from 01:59 at +1 to 03:00 at +2.
  EXPECT_EQ(at(3, 31, 1, 0).toString(), "2024-03-31T03:00:00.000000+02:00");
  EXPECT_EQ(at(10, 27, 0, 59).toString(), "2024-10-27T02:59:00.000000+02:00");
  // At 01:00 UTC the wall clock falls back from 02:59 at +2 to 02:00 at +1, so 02:xx readings
  // occur twice.
  EXPECT_EQ(at(10, 27, 1, 0).toString(), "2024-10-27T02:00:00.000000+01:00");
  // A day of 23 hours: midnight to midnight.
  EXPECT_EQ(DateTime::local(2024, 4, 1, 0, 0, 0, 0, 0, cet) -
                DateTime::local(2024, 3, 31, 0, 0, 0, 0, 0, cet),
            23h);
  // 12:00 UTC on 30 March reads 13:00; 24 hours later, after the change, it reads 14:00.
  EXPECT_EQ((at(3, 30, 12, 0) + 24h).hour(), 14);
}

}  // namespace
}  // namespace tevano
