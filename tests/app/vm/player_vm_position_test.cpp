/*
 * Checks how PlayerVm::resolvePlaybackPosition turns a schedule-clock reading and a list of
 * windows into a window index, a track index and an offset, or into no position. Windows are built
 * from duration texts alone. `at` pins every reading to one date in UTC+3, so each case names only
 * a time of day. Table cases cover tracks looping inside a window, which window wins, zero-length
 * tracks and windows, and midnight. The last test shows that the reading's calendar fields decide
 * the result, not its instant alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/vm/player_vm.h"
#include "base/time/time_zone.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

PlaylistMediaItem track(const std::string& duration) {
  // The duration text doubles as the id, so tracks of equal length share one; the checks compare
  // indexes only, never ids.
  return PlaylistMediaItem{.id = duration, .title = "", .duration = duration};
}

PlaylistSegment window(Duration start, Duration length, std::vector<std::string> durations) {
  PlaylistSegment segment{.start = start, .duration = length};
  for (const auto& d : durations) segment.tracks.push_back(track(d));
  return segment;
}

// A schedule-clock reading: calendar fields of UTC+3.
DateTime at(Duration timeOfDay) {
  // A time of day past 24h rolls into the next date, as the 24h + 30min case relies on.
  return DateTime::local(2024, 5, 15, 0, 0, 0, 0, 0, TimeZone::fixed(3h)) + timeOfDay;
}

struct Expected {
  std::size_t segment;
  std::size_t track;
  Duration offset;
};

void expectPosition(const std::optional<PlaybackPosition>& actual,
                    const std::optional<Expected>& expected) {
  // ASSERT returns before the dereferences below when actual is empty but a position was expected.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(actual->segmentIndex, expected->segment);
  EXPECT_EQ(actual->trackIndex, expected->track);
  EXPECT_EQ(actual->offset, expected->offset);
}

// The two tracks make a 5-minute loop: at 10:14 the loop is 4 minutes in, past the 3-minute first
// track, so the second plays 1 minute in; at 10:15 the loop restarts at track 0; 11:00 is outside
// the half-open window.
TEST(ResolvePlaybackPositionTest, LoopsTheWindowsTracksFromItsStart) {
  const std::vector<PlaylistSegment> segments{window(10h, 60min, {"3:00", "2:00"})};
  const struct {
    Duration time;
    std::optional<Expected> position;
  } cases[] = {
      {10h - 1us, std::nullopt},
      {10h, Expected{0, 0, 0s}},
      {10h + 12min + 30s, Expected{0, 0, 2min + 30s}},
      {10h + 14min, Expected{0, 1, 1min}},
      {10h + 15min, Expected{0, 0, 0s}},
      {10h + 17min + 59s + 999'999us, Expected{0, 0, 2min + 59s + 999'999us}},
      {10h + 18min, Expected{0, 1, 0s}},
      {11h - 1us, Expected{0, 1, 2min - 1us}},
      {11h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(at(c.time).toString());
    expectPosition(PlayerVm::resolvePlaybackPosition(at(c.time), segments), c.position);
  }
}

// In the overlapping case the 9h window is 1h30s old at 10:00:30, six full 10-minute loops plus
// 30s, hence the offset written as 1h + 30s - 1h.
TEST(ResolvePlaybackPositionTest, ChoosesTheFirstMatchingWindow) {
  const struct {
    const char* what;
    std::vector<PlaylistSegment> segments;
    Duration time;
    std::optional<Expected> position;
  } cases[] = {
      {"no segments", {}, 10h, std::nullopt},
      {"a later window holds the moment",
       {window(10h, 1h, {"1:00"}), window(11h, 1h, {"1:00"})},
       11h + 30s,
       Expected{1, 0, 30s}},
      {"a window without tracks is passed over",
       {window(10h, 2h, {}), window(10h, 1h, {"1:00"})},
       10h + 90s,
       Expected{1, 0, 30s}},
      {"only a window without tracks", {window(10h, 2h, {})}, 10h, std::nullopt},
      {"overlapping windows: the first in the list wins",
       {window(9h, 3h, {"10:00"}), window(10h, 1h, {"1:00"})},
       10h + 30s,
       Expected{0, 0, 1h + 30s - 1h}},
      {"tracks of length zero",
       {window(10h, 1h, {"0:00", "abc"})},
       10h + 25min,
       Expected{0, 0, 0s}},
      {"a zero-length track is skipped",
       {window(10h, 1h, {"0:00", "1:00", "0:00"})},
       10h + 30s,
       Expected{0, 1, 30s}},
      {"the last track takes the rest even at length zero",
       {window(10h, 1h, {"1:00", "0:00"})},
       10h + 60s,
       Expected{0, 0, 0s}},
      {"a window past midnight is live up to midnight",
       {window(23h, 2h, {"1:00"})},
       24h - 1us,
       Expected{0, 0, 60s - 1us}},
      {"after midnight its start lies ahead",
       {window(23h, 2h, {"1:00"})},
       24h + 30min,
       std::nullopt},
      {"a window of length zero never holds a moment",
       {window(10h, 0s, {"1:00"})},
       10h,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectPosition(PlayerVm::resolvePlaybackPosition(at(c.time), c.segments), c.position);
  }
}

TEST(ResolvePlaybackPositionTest, DependsOnTheReadingsCalendarFields) {
  const std::vector<PlaylistSegment> segments{window(10h, 1h, {"3:00", "2:00"})};
  // 07:14 UTC is 10:14 on the schedule clock.
  const Instant instant = DateTime::utc(2024, 5, 15, 7, 14, 0, 0, 1).instant();
  // Read in UTC+3 the instant is 10:14:00.000001, 4 minutes and 1 µs into the 5-minute loop, so
  // the second track plays 1 minute and 1 µs in.
  const auto utc3 = DateTime::fromInstant(instant, false, TimeZone::fixed(3h));
  expectPosition(PlayerVm::resolvePlaybackPosition(utc3, segments), Expected{0, 1, 1min + 1us});
  // Without the UTC+3 zone the same instant gets no position.
  expectPosition(PlayerVm::resolvePlaybackPosition(DateTime::fromInstant(instant, true), segments),
                 std::nullopt);
}

}  // namespace
}  // namespace tevano
