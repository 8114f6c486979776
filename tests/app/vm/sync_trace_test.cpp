/*
 * Checks the [Sync] debug lines the VM writes once traceSync is set. syncLines parses the track
 * lines into item, position and schedule readings, and each test compares them with the schedule
 * it started. The tests cover the start time a line implies, how often a track is reported,
 * silence outside any window, and the two announcement lines around ducking.
 */
#include <regex>

#include "app/vm/sync_trace.h"
#include "player_vm_fixture.h"

namespace tevano {
namespace {

// One parsed track line: the item id, plus its playback position and the schedule clock, both in
// milliseconds.
struct SyncLine {
  std::string item;
  std::int64_t positionMs;
  std::int64_t scheduleMs;
};

// Keeps only lines that match the whole pattern, so announcement lines and other log output fall
// away.
std::vector<SyncLine> syncLines(const std::vector<std::string>& lines) {
  static const std::regex pattern(R"(\[Sync\] item=(\S+) position_ms=(\d+) schedule_ms=(\d+))");
  std::vector<SyncLine> result;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, pattern)) {
      result.push_back({m[1], std::stoll(m[2]), std::stoll(m[3])});
    }
  }
  return result;
}

// Each line's schedule reading minus its position is when the track started on the schedule
// clock: what two devices in step agree on.
TEST_F(PlayerVmTest, TheSyncTraceNamesWhenEachTrackStartedOnTheScheduleClock) {
  ScopedDebugLogCapture log;
  // A five-second reporting period, which the spacing check below relies on.
  traceSync(vm, 5s);
  const auto a = song("a", "1:00");
  const auto b = song("b", "1:00");
  lasts(a);
  lasts(b);
  // 30 s into a's slot; b is due at 10:01:00.
  advanceTo(10h + 30s);
  start({window(10h, 1h, {a, b})});
  // Runs up to 10:01:45, past the switch from a to b.
  loop.advance(75s);

  const auto lines = syncLines(log.lines());
  ASSERT_FALSE(lines.empty());
  const auto startOf = [](Duration timeOfDay) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (day() + timeOfDay).time_since_epoch())
        .count();
  };
  std::int64_t previous = 0;
  std::string previousItem;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.item + " " + std::to_string(line.positionMs));
    // For example, a line for a at position 30000 ms read at 10:00:30 gives 10:00:00.
    EXPECT_EQ(line.scheduleMs - line.positionMs, startOf(line.item == "a" ? 10h : 10h + 60s));
    // At most one line per period for a track, the first as soon as it reports.
    if (line.item == previousItem) {
      // Two lines for the same track are at least one 5 s period apart.
      EXPECT_GE(line.scheduleMs - previous, 5000);
    }
    previous = line.scheduleMs;
    previousItem = line.item;
  }
  EXPECT_EQ(lines.front().item, "a");
  EXPECT_EQ(lines.back().item, "b");
}

TEST_F(PlayerVmTest, TheSyncTraceIsQuietWhileNothingPlays) {
  ScopedDebugLogCapture log;
  traceSync(vm, 1s);
  // An hour before the only window, so nothing plays during the 30 s.
  advanceTo(9h);
  start({window(10h, 1h, {song("a", "1:00")})});
  loop.advance(30s);
  EXPECT_TRUE(syncLines(log.lines()).empty());
}

TEST_F(PlayerVmTest, TheSyncTraceTellsWhenAnAnnouncementLowersTheMusic) {
  ScopedDebugLogCapture log;
  traceSync(vm, 1s);
  const auto a = song("a", "10:00");
  const auto spoken = announcementItem("x", "0:05");
  lasts(a);
  lasts(spoken);
  advanceTo(10h);
  start({window(10h, 1h, {a})},
        {announcementAt(10h + 30s, AnnouncementInterruptMode::duckAndPlay, spoken)});
  loop.advance(60s);
  std::vector<std::string> announcementLines;
  for (const auto& line : log.lines()) {
    if (line.rfind("[Sync] announcement=", 0) == 0) announcementLines.push_back(line);
  }
  // Exactly two lines: one when the announcement starts and ducks, one when it ends.
  EXPECT_EQ(announcementLines, (std::vector<std::string>{"[Sync] announcement=1 ducked=1",
                                                         "[Sync] announcement=0 ducked=0"}));
}

}  // namespace
}  // namespace tevano
