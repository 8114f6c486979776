/*
 * Integer parsing and saturating arithmetic on 64-bit values and Durations, where overflow clamps
 * to the int64 limits instead of wrapping.
 */
#include "app/utils/number_utils.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace tevano {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimWhiteSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Rejects a lone sign, a doubled sign such as "+-5" and any non-digit start; the end check below
  // rejects trailing text such as "12a".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parse the magnitude unsigned so that the lowest value (-2^63) is accepted too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // Example: "-9223372036854775808" parses to 2^63, exactly kMax + 1, giving the minimum; one
    // more is out of range.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs a and b of the same sign, so b's sign tells the direction.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

Duration saturatingAdd(Duration a, Duration b) {
  return Duration(saturatingAdd(a.count(), b.count()));
}

Duration saturatingSub(Duration a, Duration b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a.count(), b.count(), &difference)) return Duration(difference);
  // Subtraction overflows upward only when b is negative, as in max minus -1.
  return Duration(b.count() < 0 ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min());
}

}  // namespace tevano
