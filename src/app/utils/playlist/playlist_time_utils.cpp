/*
 * Converts media lengths between Duration values, counted in microseconds, and clock text.
 * formatLength divides the count into whole seconds, then hours, minutes and seconds, and pads the
 * lower fields with _two. parseDuration splits the text at colons, reads each part as an integer,
 * and weights the parts from the right as seconds, minutes and hours.
 */
#include "app/utils/playlist/playlist_time_utils.h"

#include <vector>

#include "app/utils/number_utils.h"
#include "base/text.h"

namespace tevano {

std::string PlaylistTimeUtils::formatLength(Duration length) {
  // Whole seconds, cut towards zero. For example, 3'725'400'000 µs is 3725 s, so h = 1, withinHour
  // = 125, m = 2 and sec = 5, which gives "1:02:05".
  const std::int64_t s = length.count() / 1'000'000;
  const std::int64_t h = s / 3600;
  // Non-negative remainders, so a negative length still prints as a clock reading.
  const std::int64_t withinHour = ((s % 3600) + 3600) % 3600;
  const std::int64_t m = withinHour / 60;
  const std::int64_t sec = withinHour % 60;
  if (h >= 1) return std::to_string(h) + ":" + _two(m) + ":" + _two(sec);
  // Under an hour the minutes are not padded, so 59 s prints as "0:59".
  return std::to_string(m) + ":" + _two(sec);
}

Duration PlaylistTimeUtils::parseDuration(std::optional<std::string_view> text) {
  if (!text) return Duration::zero();
  std::string_view rest = trimWhiteSpace(*text);
  if (rest.empty()) return Duration::zero();

  std::vector<std::int64_t> parts;
  for (;;) {
    const auto colon = rest.find(':');
    // A part that does not read as an integer counts as 0 and does not fail the text, so "1:x"
    // reads as 60 s.
    parts.push_back(parseInteger(rest.substr(0, colon)).value_or(0));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // A text with four or more parts, such as "1:2:3:4", gives zero.
  if (parts.size() > 3) return Duration::zero();

  // The units are matched to the parts from the right. "1:02:03" gives parts [1, 2, 3], and 3·1e6
  // + 2·60e6 + 1·3600e6 µs is 3723 s.
  static constexpr std::int64_t kUnits[] = {1'000'000, 60'000'000, 3'600'000'000};
  std::int64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(parts[parts.size() - 1 - i], kUnits[i], &micros) ||
        __builtin_add_overflow(total, micros, &total)) {
      return Duration::zero();
    }
  }
  return Duration(total);
}

std::string PlaylistTimeUtils::_two(std::int64_t n) {
  std::string text = std::to_string(n);
  // Only a text shorter than two characters is padded: "7" becomes "07", while "123" and "-5" stay
  // as they are.
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

}  // namespace tevano
