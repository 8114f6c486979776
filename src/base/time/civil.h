#pragma once

#include <chrono>
#include <cstdint>

namespace tevano::civil {

// std::chrono::year holds only ±32767 years, but date-times span 100,000,000 days either side
// of the epoch. The Gregorian calendar (weekdays included) repeats every 400 years, so
// dates are shifted by whole cycles into the epoch's cycle and back.
inline constexpr std::int64_t kDaysPerCycle = 146097;
inline constexpr std::int64_t kYearsPerCycle = 400;

inline constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  return a - floorDiv(a, b) * b;
}

struct Date {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The calendar date of a day count since 1970-01-01.
inline Date fromDays(std::int64_t days) {
  const std::int64_t cycles = floorDiv(days, kDaysPerCycle);
  const std::chrono::sys_days inCycle{std::chrono::days(days - cycles * kDaysPerCycle)};
  const std::chrono::year_month_day ymd{inCycle};
  return Date{static_cast<int>(ymd.year()) + cycles * kYearsPerCycle,
              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// The day count of the first of a month; months outside 1..12 carry into the year.
// The caller keeps year within a few million years so that nothing overflows.
inline std::int64_t daysOfMonthStart(std::int64_t year, std::int64_t month) {
  year += floorDiv(month - 1, 12);
  const auto monthInYear = static_cast<unsigned>(floorMod(month - 1, 12) + 1);
  const std::int64_t cycles = floorDiv(year, kYearsPerCycle);
  const int yearInCycle = static_cast<int>(year - cycles * kYearsPerCycle);
  const std::chrono::sys_days first{std::chrono::year{yearInCycle} /
                                    std::chrono::month{monthInYear} / 1};
  return first.time_since_epoch().count() + cycles * kDaysPerCycle;
}

}  // namespace tevano::civil
