#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time/duration.h"

namespace tevano {

// A decimal integer with optional surrounding white space and one leading sign ("+2", " 2 ",
// "-7"); nothing when the text holds anything else or leaves the 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Sums that clamp to the ends of the range, for lengths read from documents that may be
// absurdly large.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
Duration saturatingAdd(Duration a, Duration b);
Duration saturatingSub(Duration a, Duration b);

}  // namespace tevano
