#pragma once

#include <memory>

#include "base/time/time_zone.h"

namespace tevano {

// +1 h; +2 h from the last Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC.
std::shared_ptr<const TimeZone> centralEuropeanZone();

// Sets the process-wide local zone for its lifetime and restores the previous one.
class ScopedLocalTimeZone {
 public:
  explicit ScopedLocalTimeZone(std::shared_ptr<const TimeZone> zone);
  ~ScopedLocalTimeZone();
  ScopedLocalTimeZone(const ScopedLocalTimeZone&) = delete;
  ScopedLocalTimeZone& operator=(const ScopedLocalTimeZone&) = delete;

 private:
  std::shared_ptr<const TimeZone> previous_;
};

}  // namespace tevano
