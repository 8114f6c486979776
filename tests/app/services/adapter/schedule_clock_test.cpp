#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adapter_test_support.h"
#include "base/log.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::AdapterFixture;

struct Fields {
  int year, month, day, hour, minute, second, millisecond, microsecond;
  bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const DateTime& t) {
  return {t.year(),   t.month(),  t.day(),         t.hour(),
          t.minute(), t.second(), t.millisecond(), t.microsecond()};
}

std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":"
             << f.second << "." << f.millisecond << "." << f.microsecond;
}

struct NamedZone {
  const char* name;
  std::shared_ptr<const TimeZone> zone;
};

const std::vector<NamedZone>& pcZones() {
  static const std::vector<NamedZone> zones = {
      {"UTC", TimeZone::utc()},
      {"UTC+3", TimeZone::fixed(3h)},
      {"central European", centralEuropeanZone()},
  };
  return zones;
}

class ScheduleClockTest : public ::testing::Test, protected AdapterFixture {
 protected:
  DateTime read() {
    auto task = source.getServerTime();
    loop.runUntilIdle();
    EXPECT_TRUE(task.done());
    return task.get();
  }
};

// The network time read in UTC+3, whatever the PC's zone, across midnight, new year and summer.
TEST_F(ScheduleClockTest, ReadingHasTheUtcPlusThreeFieldsInEveryPcZone) {
  struct Row {
    DateTime network;
    Fields expected;
  };
  const std::vector<Row> rows = {
      {DateTime::utc(2026, 1, 10, 12, 0, 0, 123, 456), {2026, 1, 10, 15, 0, 0, 123, 456}},
      {DateTime::utc(2026, 3, 15, 20, 59, 59, 999, 999), {2026, 3, 15, 23, 59, 59, 999, 999}},
      {DateTime::utc(2026, 3, 15, 21, 0), {2026, 3, 16, 0, 0, 0, 0, 0}},
      {DateTime::utc(2026, 12, 31, 22, 30), {2027, 1, 1, 1, 30, 0, 0, 0}},
      {DateTime::utc(2026, 7, 15, 10, 0), {2026, 7, 15, 13, 0, 0, 0, 0}},
      {DateTime::utc(2028, 2, 28, 23, 0), {2028, 2, 29, 2, 0, 0, 0, 0}},
  };
  for (const auto& zone : pcZones()) {
    ScopedLocalTimeZone pcZone(zone.zone);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(zone.name) + " at " + row.network.toString());
      ntp->answerWith(row.network.instant());
      DateTime reading = read();
      EXPECT_FALSE(reading.isUtc());
      EXPECT_EQ(fieldsOf(reading), row.expected);
    }
  }
}

// With a correct PC clock the offset the player derives (reading - PC local time) is the zone's
// distance from UTC+3: none in UTC+3, three hours in UTC, summer and winter alike.
TEST_F(ScheduleClockTest, OffsetAgainstACorrectPcClock) {
  struct Row {
    const char* zone;
    std::shared_ptr<const TimeZone> tz;
    DateTime pcClock;
    Duration offset;
  };
  // In time order: the loop's clock only moves forward.
  const std::vector<Row> rows = {
      {"central European, winter", centralEuropeanZone(), DateTime::utc(2026, 1, 15, 9), 2h},
      {"UTC+3", TimeZone::fixed(3h), DateTime::utc(2026, 1, 15, 21, 30), 0h},
      {"UTC", TimeZone::utc(), DateTime::utc(2026, 1, 16, 21, 30), 3h},
      {"UTC, summer", TimeZone::utc(), DateTime::utc(2026, 7, 15, 9, 0), 3h},
      {"central European, summer", centralEuropeanZone(), DateTime::utc(2026, 7, 16, 9), 1h},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone);
    ScopedLocalTimeZone pcZone(row.tz);
    loop.advanceTo(row.pcClock.instant());
    ASSERT_EQ(loop.now(), row.pcClock.instant());
    ntp->answerWithOffset(0s);
    DateTime reading = read();
    EXPECT_EQ(reading - DateTime::fromInstant(loop.now()), row.offset);
  }
}

TEST_F(ScheduleClockTest, NetworkAheadOfThePcMovesTheReadingByTheSameAmount) {
  ScopedLocalTimeZone pcZone(TimeZone::fixed(3h));
  ntp->answerWithOffset(90s + 250ms);
  DateTime reading = read();
  EXPECT_EQ(reading - DateTime::fromInstant(loop.now()), 90s + 250ms);
}

// Any failure of the query ends in the PC's clock with the same shift; nobody is told.
TEST_F(ScheduleClockTest, FailedQueryFallsBackToThePcClockWithOneLogLine) {
  const std::vector<std::pair<const char*, std::exception_ptr>> failures = {
      {"name lookup", std::make_exception_ptr(std::runtime_error("host not found"))},
      {"no reply within the bound", std::make_exception_ptr(HttpTimeoutError("no reply"))},
      {"abandoned", std::make_exception_ptr(BrokenPromise())},
      {"not even an exception", std::make_exception_ptr(42)},
  };
  ScopedLocalTimeZone pcZone(TimeZone::utc());
  ScopedDebugLogCapture log;
  loop.advanceTo(DateTime::utc(2026, 12, 31, 22, 30).instant());
  for (const auto& [what, failure] : failures) {
    SCOPED_TRACE(what);
    ntp->fail(failure);
    EXPECT_EQ(fieldsOf(read()), (Fields{2027, 1, 1, 1, 30, 0, 0, 0}));
  }
  ASSERT_EQ(log.lines().size(), failures.size());
  EXPECT_EQ(log.lines()[0],
            "[Backend] getServerTime: no network time, the PC clock is used: host not found");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.rfind("[Backend] getServerTime: ", 0), 0u) << line;
  }
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

// Once the network has answered, a failed query keeps the last offset measured against the
// loop's clock instead of taking the PC's clock, which may be wrong by any amount (it was set
// here, after the reading); only a device that never had an answer reads the PC's clock. One
// debug line says which the reading came from.
TEST_F(ScheduleClockTest, AFailedQueryKeepsTheLastNetworkOffsetAndReadsThePcClockOnlyWithoutOne) {
  struct Case {
    const char* name;
    std::optional<Duration> measured;  // an earlier answer: the network this far ahead
    Duration pcClockSet;               // then the PC's clock is set by this
    Duration later;                    // and this long after, the query fails
    Duration expected;                 // reading - the loop's clock
    std::string logLine;
  } cases[] = {
      {"kept", 2500ms, -1h, 0s, 2500ms,
       "[Backend] getServerTime: no network time, the last network offset is kept: host not "
       "found"},
      {"kept, riding the loop's clock", -700ms, 10min, 5h, -700ms,
       "[Backend] getServerTime: no network time, the last network offset is kept: host not "
       "found"},
      {"never answered", std::nullopt, -10min, 0s, -10min,
       "[Backend] getServerTime: no network time, the PC clock is used: host not found"},
      {"never answered, PC clock set on a day", std::nullopt, 24h, 1h, 24h,
       "[Backend] getServerTime: no network time, the PC clock is used: host not found"},
  };
  ScopedLocalTimeZone pcZone(TimeZone::fixed(3h));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterFixture fresh;
    auto reading = [&fresh] {
      auto task = fresh.source.getServerTime();
      fresh.loop.runUntilIdle();
      EXPECT_TRUE(task.done());
      return task.get();
    };
    if (c.measured) {
      fresh.ntp->answerWithOffset(*c.measured);
      EXPECT_EQ(reading() - DateTime::fromInstant(fresh.loop.now()), *c.measured);
    }
    fresh.loop.stepWallClock(c.pcClockSet);
    fresh.loop.advance(c.later);
    fresh.ntp->fail(std::make_exception_ptr(std::runtime_error("host not found")));
    ScopedDebugLogCapture log;
    EXPECT_EQ(reading() - DateTime::fromInstant(fresh.loop.now()), c.expected);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
    // A later answer replaces the kept offset.
    fresh.ntp->answerWithOffset(40ms);
    EXPECT_EQ(reading() - DateTime::fromInstant(fresh.loop.now()), 40ms);
    fresh.ntp->fail(std::make_exception_ptr(std::runtime_error("host not found")));
    EXPECT_EQ(reading() - DateTime::fromInstant(fresh.loop.now()), 40ms);
  }
}

TEST_F(ScheduleClockTest, ReplyOutsideAnyCalendarCountsAsNoReply) {
  ScopedLocalTimeZone pcZone(TimeZone::utc());
  ntp->answerWith(Instant::max());
  EXPECT_EQ(fieldsOf(read()), (Fields{2026, 1, 1, 3, 0, 0, 0, 0}));
}

// A reply that never comes costs the caller the client's bound, then the PC's clock at that
// moment answers.
TEST_F(ScheduleClockTest, QueryThatTimesOutAnswersWithThePcClockAtTheBound) {
  ScopedLocalTimeZone pcZone(TimeZone::utc());
  ntp->setDelay(3s);
  ntp->fail(std::make_exception_ptr(std::runtime_error("no reply within 3 s")));
  auto task = source.getServerTime();
  loop.advance(3s - Duration(1));
  EXPECT_FALSE(task.done());
  loop.advance(Duration(1));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(fieldsOf(task.get()), (Fields{2026, 1, 1, 3, 0, 3, 0, 0}));
}

TEST_F(ScheduleClockTest, EveryCallIsAFreshQuery) {
  ntp->answerWithOffset(1s);
  DateTime first = read();
  ntp->answerWithOffset(5s);
  DateTime second = read();
  EXPECT_EQ(second - first, 4s);
  EXPECT_EQ(ntp->queries(), 2);
}

TEST(ScheduleClockWallClock, KeepsEveryFieldAndReadsItInThePcZone) {
  ScopedLocalTimeZone pcZone(TimeZone::fixed(-5h));
  DateTime utc = DateTime::utc(2026, 5, 4, 23, 59, 58, 7, 9);
  DateTime wall = FirebaseAudioSource::_asWallClock(utc);
  EXPECT_FALSE(wall.isUtc());
  EXPECT_EQ(fieldsOf(wall), fieldsOf(utc));
  EXPECT_EQ(wall - utc, 5h);
}

}  // namespace
}  // namespace tevano
