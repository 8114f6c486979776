/*
 * Checks that PlaylistTimeUtils writes lengths as M:SS or H:MM:SS, reads colon-separated text back
 * into a Duration with zero for text it refuses, and that the two agree to the whole second.
 */
#include "app/utils/playlist/playlist_time_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevano {
namespace {

using namespace std::chrono_literals;

TEST(PlaylistTimeUtilsTest, FormatLength) {
  // Fractions of a second are dropped and hours are not capped, e.g. 100 h gives "100:00:00".
  const struct {
    Duration length;
    const char* text;
  } cases[] = {
      {0s, "0:00"},    {59s + 900ms, "0:59"},           {61s, "1:01"},       {59min + 59s, "59:59"},
      {1h, "1:00:00"}, {12h + 34min + 56s, "12:34:56"}, {100h, "100:00:00"}, {-5s, "59:55"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaylistTimeUtils::formatLength(c.length), c.text) << c.length.count();
  }
}

TEST(PlaylistTimeUtilsTest, ParseDuration) {
  // The last part counts seconds and each earlier part sixty times more, so "1:75" is 135 seconds;
  // more than three parts, non-numeric text or a total too large gives zero, while an unreadable
  // part after a colon counts as zero, as in "1:x".
  const struct {
    std::optional<std::string> text;
    Duration length;
  } cases[] = {
      {"3:05", 185s},
      {"90", 90s},
      {"1:02:03", 1h + 2min + 3s},
      {"1:75", 135s},
      {"1 : 30", 90s},
      {" 4:00 ", 4min},
      {"1:", 60s},
      {":30", 30s},
      {"-1:30", -30s},
      {"+1:30", 90s},
      {"1:2:3:4", 0s},
      {"abc", 0s},
      {"1.5", 0s},
      {"1:x", 60s},
      {"", 0s},
      {"   ", 0s},
      {std::nullopt, 0s},
      {"99999999999999999999", 0s},
      // Too long to count in microseconds.
      {"9999999999999:00:00", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(c.text), c.length) << c.text.value_or("(absent)");
  }
}

TEST(PlaylistTimeUtilsTest, ParsingTheFormattedTextGivesWholeSeconds) {
  for (const Duration length : {Duration(0s), Duration(999'999us), Duration(185s + 500ms),
                                Duration(59min + 59s), Duration(1h), Duration(123h + 4min + 5s)}) {
    // E.g. 185.5 s is written "3:05" and read back as 185 s.
    EXPECT_EQ(PlaylistTimeUtils::parseDuration(PlaylistTimeUtils::formatLength(length)),
              std::chrono::floor<std::chrono::seconds>(length));
  }
}

TEST(PlaylistTimeUtilsTest, Two) {
  // Pads to at least two digits and never cuts longer numbers.
  EXPECT_EQ(PlaylistTimeUtils::_two(5), "05");
  EXPECT_EQ(PlaylistTimeUtils::_two(0), "00");
  EXPECT_EQ(PlaylistTimeUtils::_two(12), "12");
  EXPECT_EQ(PlaylistTimeUtils::_two(123), "123");
}

}  // namespace
}  // namespace tevano
