/*
 * Checks the player page's pure rules with fixed inputs and exact outputs. These cover date and
 * time text, titles, width, row subtitles and states, the buttons, and the progress and slider
 * arithmetic. Any change to a rule must be matched by a case here.
 */
#include "app/view/player_page/player_page_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/time/time_zone.h"

namespace tevano::player_page {
namespace {

using namespace std::chrono_literals;

TEST(PlayerPageRulesTest, DatesAndTimesHaveTwoDigitFieldsAndAPlainYear) {
  struct Case {
    DateTime at;
    std::string date;
    std::string time;
  };
  const auto zone = TimeZone::fixed(3h);
  // Single-digit fields are padded to two digits. The last millisecond of a year is cut off rather
  // than rounded up. A three-digit year is printed without padding.
  const Case cases[] = {
      {DateTime::local(2025, 3, 5, 9, 7, 3, 0, 0, zone), "05.03.2025", "09:07:03"},
      {DateTime::local(2026, 12, 31, 23, 59, 59, 999, 0, zone), "31.12.2026", "23:59:59"},
      {DateTime::local(2027, 1, 1, 0, 0, 0, 0, 0, zone), "01.01.2027", "00:00:00"},
      {DateTime::local(987, 10, 10, 12, 30, 45, 0, 0, zone), "10.10.987", "12:30:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDate(c.at), c.date);
    EXPECT_EQ(formatTime(c.at), c.time);
  }
  EXPECT_EQ(two(5), "05");
  EXPECT_EQ(two(0), "00");
  EXPECT_EQ(two(123), "123");
}

TEST(PlayerPageRulesTest, TheDateComesFromTheDayAndTheTimeFromTheClock) {
  const auto zone = TimeZone::fixed(3h);
  const auto day = DateTime::local(2026, 1, 1, 0, 0, 0, 0, 0, zone);
  // Past midnight the clock reads the new day while the programme's day stays.
  const auto now = DateTime::local(2026, 1, 2, 0, 0, 0, 0, 0, zone);
  EXPECT_EQ(dateTimeText(day, now), "01.01.2026 • 00:00:00");
}

TEST(PlayerPageRulesTest, TitleBlockedTextAndWidth) {
  EXPECT_EQ(titleOf(Venue{.branchName = ""}), "Çalar");
  EXPECT_EQ(titleOf(Venue{.branchName = "Kadıköy"}), "Kadıköy");
  EXPECT_EQ(blockedText(std::nullopt), "Bu şube başka bir cihazda aktif.");
  EXPECT_EQ(blockedText(std::string("Başka cihaz")), "Başka cihaz");
  EXPECT_TRUE(isWide(1000));
  // The width threshold is 1000 inclusive. The 999.5 case shows that a fractional width is not
  // rounded up.
  EXPECT_FALSE(isWide(999.5));
  EXPECT_TRUE(isWide(1920));
  EXPECT_FALSE(isWide(0));
}

TEST(PlayerPageRulesTest, RowSubtitlesShowTheKindAndTheLengthInItsOneForm) {
  struct Case {
    PlaylistItemType type;
    std::string duration;
    std::string subtitle;
  };
  // A length is read as plain seconds or as m:s. For example, 185 becomes 3:05, an hour or more
  // gains an hours field, and empty or unreadable text shows as 0:00.
  const Case cases[] = {
      {PlaylistItemType::song, "185", "Şarkı · 3:05"},
      {PlaylistItemType::song, "3:5", "Şarkı · 3:05"},
      {PlaylistItemType::song, "", "Şarkı · 0:00"},
      {PlaylistItemType::song, "75:00", "Şarkı · 1:15:00"},
      {PlaylistItemType::song, "kısa", "Şarkı · 0:00"},
      {PlaylistItemType::announcement, "0:45", "Anons · 0:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtitleOf(PlaylistMediaItem{.id = "x", .duration = c.duration, .type = c.type}),
              c.subtitle)
        << c.duration;
  }
}

TEST(PlayerPageRulesTest, ListStateLoadingWinsThenErrorThenEmpty) {
  // Loading beats error, and error beats everything else. Without either, the third flag chooses
  // between tracks and empty.
  EXPECT_EQ(listStateOf(true, true, true), ListState::loading);
  EXPECT_EQ(listStateOf(false, true, true), ListState::error);
  EXPECT_EQ(listStateOf(false, false, false), ListState::empty);
  EXPECT_EQ(listStateOf(false, false, true), ListState::tracks);
}

TEST(PlayerPageRulesTest, RowsAreEnabledAndDimmedByTheirKind) {
  struct Case {
    TrackRow row;
    bool enabled, dimmed, checkbox, equaliser;
  };
  // In these cases a manual row needs a tap to be enabled, whatever canChange says. A non-manual
  // row follows canChange and is dimmed when it cannot change. Only the current manual row shows
  // the equaliser.
  const Case cases[] = {
      {{.canChange = true}, true, false, true, false},
      {{.canChange = false}, false, true, false, false},
      {{.canChange = false, .isManual = true, .hasTap = true}, true, false, false, false},
      {{.canChange = true, .isManual = true, .hasTap = false}, false, false, false, false},
      {{.isManual = true, .isCurrent = true, .hasTap = true}, true, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.row.enabled(), c.enabled);
    EXPECT_EQ(c.row.dimmed(), c.dimmed);
    EXPECT_EQ(c.row.showsCheckbox(), c.checkbox);
    EXPECT_EQ(c.row.showsEqualiser(), c.equaliser);
  }
}

TEST(PlayerPageRulesTest, StartNeedsAllFourConditionsAndStopTwo) {
  struct Case {
    bool running, busy, venue, musicError, start, stop;
  };
  // Start needs the player stopped and not busy, with a venue and no music error. Stop needs it
  // running and not busy.
  const Case cases[] = {
      {false, false, true, false, true, false},   {true, false, true, false, false, true},
      {false, true, true, false, false, false},   {true, true, true, false, false, false},
      {false, false, false, false, false, false}, {false, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startEnabled(c.running, c.busy, c.venue, c.musicError), c.start);
    EXPECT_EQ(stopEnabled(c.running, c.busy), c.stop);
  }
  EXPECT_EQ(statusText(std::nullopt), "Şu an çalmıyor");
  EXPECT_EQ(statusText(PlaylistMediaItem{.title = "Yaz"}), "Çalıyor: Yaz");
}

TEST(PlayerPageRulesTest, ProgressUsesWholeMillisecondsWithinZeroAndOne) {
  // A zero duration gives 0 instead of dividing by zero, and the results are clamped to the range
  // 0 to 1.
  EXPECT_EQ(progressFraction(10s, 0s), 0.0);
  EXPECT_EQ(progressFraction(5s, 10s), 0.5);
  EXPECT_EQ(progressFraction(11s, 10s), 1.0);
  EXPECT_EQ(progressFraction(-1s, 10s), 0.0);
  // 999 µs of 1 ms is no whole millisecond yet.
  EXPECT_EQ(progressFraction(999us, 1ms), 0.0);
}

TEST(PlayerPageRulesTest, TheSliderRunsToTheDurationOrOneAndFollowsTheDrag) {
  // The maximum is the duration cut to whole milliseconds, but at least 1. So 1500 µs gives 1, and
  // 3 min gives 180000.
  EXPECT_EQ(sliderMax(0s), 1.0);
  EXPECT_EQ(sliderMax(1500us), 1.0);
  EXPECT_EQ(sliderMax(3min), 180000.0);
  // With no drag, the value is the position cut to whole milliseconds and clamped to the maximum,
  // so 61500 µs gives 61. A drag value is used as given, except that a negative one is raised to
  // 0.
  EXPECT_EQ(sliderValue(std::nullopt, 5s, 0s), 1.0);
  EXPECT_EQ(sliderValue(std::nullopt, 200s, 180s), 180000.0);
  EXPECT_EQ(sliderValue(std::nullopt, 61500us, 180s), 61.0);
  EXPECT_EQ(sliderValue(42000.5, 61s, 180s), 42000.5);
  EXPECT_EQ(sliderValue(-3.0, 61s, 180s), 0.0);
}

TEST(PlayerPageRulesTest, AReleaseSeeksToTheNearestWholeMillisecond) {
  // Values round half up, so 812.5 gives 813 and 812.49 gives 812.
  EXPECT_EQ(seekTarget(812.5), 813ms);
  EXPECT_EQ(seekTarget(812.49), 812ms);
  EXPECT_EQ(seekTarget(0.0), 0ms);
  EXPECT_EQ(seekTarget(180000.0), 180000ms);
  // The text rounds to milliseconds first and then drops to whole seconds. For example, 61499.5
  // becomes 61500 ms, shown as 1:01, and 59999.5 becomes 60000 ms, shown as 1:00.
  EXPECT_EQ(sliderTimeText(61499.5), "1:01");
  EXPECT_EQ(sliderTimeText(59999.5), "1:00");
}

}  // namespace
}  // namespace tevano::player_page
