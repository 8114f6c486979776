#pragma once

#include <chrono>
#include <memory>

#include "base/time/duration.h"

namespace tevano {

// A rule that maps instants to local readings. Injected so that tests can run the
// schedule in fixed offsets and in a zone with daylight saving, whatever the PC's zone is.
class TimeZone {
 public:
  virtual ~TimeZone() = default;

  // The offset of local readings from UTC at the instant: local = UTC + offset.
  virtual Duration offsetAt(Instant instant) const = 0;

  // The instant whose local reading has the given fields.
  // In a gap (clocks jump forward) the reading is taken with the offset in force before the
  // gap, so it lands the gap's length later on the wall clock (02:30 in a 02:00-03:00 gap
  // gives 03:30). In an overlap (clocks go back) the earlier of the two instants is chosen.
  Instant fromLocal(std::chrono::local_time<Duration> local) const;

  static std::shared_ptr<const TimeZone> utc();
  static std::shared_ptr<const TimeZone> fixed(Duration offset);
  // The operating system's zone, asked afresh for every instant.
  static std::shared_ptr<const TimeZone> system();

  // The process-wide zone of local readings; system() unless set otherwise.
  static std::shared_ptr<const TimeZone> local();
  // A null zone restores system().
  static void setLocal(std::shared_ptr<const TimeZone> zone);
};

}  // namespace tevano
