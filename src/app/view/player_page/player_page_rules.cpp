/*
 * Holds the player page's plain rules: date, time and length texts, the start and stop enablement,
 * the choice of list state, and the slider arithmetic in whole milliseconds. PlayerPageState and
 * ManualControlsState call these functions.
 */
#include "app/view/player_page/player_page_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/utils/playlist/playlist_time_utils.h"

namespace tevano::player_page {

std::string two(std::int64_t n) {
  return PlaylistTimeUtils::_two(n);
}

std::string formatDate(const DateTime& at) {
  // Day and month are padded to two digits and the year is not, so day 5 of month 3 begins
  // "05.03.".
  return two(at.day()) + "." + two(at.month()) + "." + std::to_string(at.year());
}

std::string formatTime(const DateTime& at) {
  return two(at.hour()) + ":" + two(at.minute()) + ":" + two(at.second());
}

std::string dateTimeText(const DateTime& day, const DateTime& now) {
  // The date comes from the music's day, while the time comes from the current clock reading.
  return formatDate(day) + Texts::dateTimeSeparator + formatTime(now);
}

std::string titleOf(const Venue& venue) {
  // An empty branch name falls back to the untitled text.
  return venue.branchName.empty() ? Texts::untitled : venue.branchName;
}

bool isWide(double windowWidth) {
  return windowWidth >= kWideFrom;
}

std::string blockedText(const std::optional<std::string>& blockedMessage) {
  return blockedMessage.value_or(Texts::blockedFallback);
}

std::int64_t wholeMilliseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

ListState listStateOf(bool isLoading, bool hasError, bool hasTracks) {
  // The checks are in priority order: loading wins over an error, and an error wins over an empty
  // list.
  if (isLoading) return ListState::loading;
  if (hasError) return ListState::error;
  if (!hasTracks) return ListState::empty;
  return ListState::tracks;
}

std::string lengthText(const PlaylistMediaItem& item) {
  // A missing or unreadable length text parses as zero and shows as "0:00".
  return PlaylistTimeUtils::formatLength(PlaylistTimeUtils::parseDuration(item.duration));
}

std::string subtitleOf(const PlaylistMediaItem& item) {
  const auto& kind =
      item.type == PlaylistItemType::announcement ? Texts::announcement : Texts::song;
  return kind + Texts::subtitleSeparator + lengthText(item);
}

bool TrackRow::operator==(const TrackRow& other) const {
  return item.id == other.item.id && item.title == other.item.title &&
         item.duration == other.item.duration && item.type == other.item.type &&
         canChange == other.canChange && isActive == other.isActive && isManual == other.isManual &&
         isCurrent == other.isCurrent && hasTap == other.hasTap;
}

std::string statusText(const std::optional<PlaylistMediaItem>& nowPlaying) {
  return nowPlaying ? Texts::playingPrefix + nowPlaying->title : Texts::notPlaying;
}

bool startEnabled(bool isRunning, bool isBusy, bool hasVenue, bool hasMusicError) {
  return !isRunning && !isBusy && hasVenue && !hasMusicError;
}

bool stopEnabled(bool isRunning, bool isBusy) {
  return isRunning && !isBusy;
}

double progressFraction(Duration position, Duration duration) {
  // Both values are cut to whole milliseconds. A zero or negative duration gives 0 instead of
  // dividing by it.
  const auto d = wholeMilliseconds(duration);
  if (d <= 0) return 0.0;
  const auto p = wholeMilliseconds(position);
  return std::clamp(static_cast<double>(p) / static_cast<double>(d), 0.0, 1.0);
}

double sliderMax(Duration duration) {
  const auto d = wholeMilliseconds(duration);
  // The maximum is at least 1, so an unknown duration still leaves a non-empty slider range.
  return d > 0 ? static_cast<double>(d) : 1.0;
}

double sliderValue(std::optional<double> dragValue, Duration position, Duration duration) {
  // The drag value overrides the engine position, and both are clamped. For example, position 5000
  // ms with duration 3000 ms shows 3000.
  const double value = dragValue ? *dragValue : static_cast<double>(wholeMilliseconds(position));
  return std::clamp(value, 0.0, sliderMax(duration));
}

Duration seekTarget(double value) {
  // A slider never reports NaN or infinity, but a bad value must not seek somewhere undefined.
  if (!std::isfinite(value)) return Duration{0};
  // llround rounds halves away from zero, so 1234.5 becomes 1235 ms.
  return std::chrono::milliseconds(std::llround(value));
}

std::string sliderTimeText(double value) {
  // The label shows the same rounded value that a release would seek to: 65000 shows "1:05".
  return PlaylistTimeUtils::formatLength(seekTarget(value));
}

}  // namespace tevano::player_page
