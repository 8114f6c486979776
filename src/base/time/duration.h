#pragma once

#include <chrono>

namespace tevano {

// All schedule arithmetic is done in whole microseconds.
using Duration = std::chrono::microseconds;

// A point on the UTC time line, in microseconds since 1970-01-01 00:00 UTC.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace tevano
