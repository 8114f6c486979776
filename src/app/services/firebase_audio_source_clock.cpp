#include <chrono>
#include <optional>
#include <stdexcept>

#include "app/services/firebase_audio_source.h"
#include "base/log.h"

namespace tevano {
namespace {

// The schedule's zone: UTC+3 all year, no daylight saving.
constexpr Duration kScheduleShift = std::chrono::hours(3);

Task<DateTime> scheduleClock(std::shared_ptr<NtpClient> ntp) {
  std::optional<Instant> network;
  try {
    if (ntp) network = co_await ntp->now();
  } catch (...) {
    // Any failure of the query falls back to the PC's clock.
    debugLog("[Backend] getServerTime: no network time, the PC clock is used: " +
             describeFailure(std::current_exception()));
  }
  std::optional<DateTime> shifted;
  if (network) {
    try {
      shifted = DateTime::fromInstant(*network, true) + kScheduleShift;
    } catch (const std::out_of_range&) {
      // A reply far outside any calendar is no usable reply.
      debugLog("[Backend] getServerTime: the network time is out of range, the PC clock is used");
    }
  }
  if (!shifted) shifted = DateTime::fromInstant(Scheduler::current().now() + kScheduleShift, true);
  co_return FirebaseAudioSource::_asWallClock(*shifted);
}

}  // namespace

Task<DateTime> FirebaseAudioSource::getServerTime() {
  return scheduleClock(_ntp);
}

DateTime FirebaseAudioSource::_asWallClock(const DateTime& utc) {
  return DateTime::local(utc.year(), utc.month(), utc.day(), utc.hour(), utc.minute(), utc.second(),
                         utc.millisecond(), utc.microsecond());
}

}  // namespace tevano
