#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/duration.h"

namespace tevano {

// The duration text of media lengths: m:ss under an hour, h:mm:ss from an hour up.
class PlaylistTimeUtils {
 public:
  // Fractions of a second are dropped.
  static std::string formatLength(Duration length);
  // Reads s, m:s or h:m:s, each part an integer with optional spaces and sign; parts are not
  // range-checked. Anything unreadable (an absent text included) is zero, as is a length
  // too large to hold.
  static Duration parseDuration(std::optional<std::string_view> text);
  // Decimal text padded with "0" to at least two characters.
  static std::string _two(std::int64_t n);
};

}  // namespace tevano
