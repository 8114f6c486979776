#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/firebase_audio_source.h"
#include "base/log.h"

namespace tevano {
namespace {

// The schedule's zone: UTC+3 all year, no daylight saving.
constexpr Duration kScheduleShift = std::chrono::hours(3);

// The network's time less the loop's clock at the last answer. The loop's clock does not move
// when the PC's clock is set, so the offset stays as good as when it was measured; the PC's
// clock, which may be wrong by any amount, stands in only until the network first answers.
Task<DateTime> scheduleClock(std::shared_ptr<NtpClient> ntp,
                             std::shared_ptr<std::optional<Duration>> lastOffset) {
  std::optional<Instant> network;
  std::string failure;
  try {
    if (ntp) network = co_await ntp->now();
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  std::optional<DateTime> shifted;
  if (network) {
    try {
      shifted = DateTime::fromInstant(*network, true) + kScheduleShift;
      *lastOffset = *network - Scheduler::current().now();
    } catch (const std::out_of_range&) {
      // A reply far outside any calendar is no usable reply.
      failure = "the network time is out of range";
    }
  }
  if (!shifted) {
    const bool kept = lastOffset->has_value();
    const Instant stand =
        kept ? Scheduler::current().now() + **lastOffset : Scheduler::current().wallNow();
    debugLog(std::string("[Backend] getServerTime: no network time, ") +
             (kept ? "the last network offset is kept: " : "the PC clock is used: ") + failure);
    shifted = DateTime::fromInstant(stand + kScheduleShift, true);
  }
  co_return FirebaseAudioSource::_asWallClock(*shifted);
}

}  // namespace

Task<DateTime> FirebaseAudioSource::getServerTime() {
  return scheduleClock(_ntp, _lastNetworkOffset);
}

DateTime FirebaseAudioSource::_asWallClock(const DateTime& utc) {
  return DateTime::local(utc.year(), utc.month(), utc.day(), utc.hour(), utc.minute(), utc.second(),
                         utc.millisecond(), utc.microsecond());
}

}  // namespace tevano
