/*
 * Hooks a listener onto the player engine that writes debug lines comparing where the player is in
 * its track with the schedule clock. The listener keeps what it saw last in one heap `Last`
 * record, which it shares across calls, and it holds the engine only weakly. On each notification
 * it first logs any change in announcement or duck state. Then, for a running scheduled player
 * with a current item, it logs a position reading against the server-derived clock, at most once
 * per `every`.
 */
#include "app/vm/sync_trace.h"

#include <optional>
#include <string>

#include "base/log.h"

namespace tevano {

void traceSync(const std::shared_ptr<PlayerVm>& vm, Duration every) {
  struct Last {
    std::string item;
    Duration position = Duration::zero();
    std::optional<DateTime> at;
    bool announcement = false;
    bool ducked = false;
  };
  // Shared, so that each call of the listener compares against the readings the call before it
  // left.
  auto last = std::make_shared<Last>();
  // The listener is stored inside the engine, so a strong capture would let the engine own
  // something that owns the engine.
  std::weak_ptr<PlayerVm> weak = vm;
  vm->addListener([weak, last, every] {
    auto self = weak.lock();
    if (!self) return;
    // This is checked before the running and mode tests below, so announcement changes are logged
    // even when the player is stopped or not in scheduled mode.
    if (self->isAnnouncementActive() != last->announcement || self->isDucked() != last->ducked) {
      last->announcement = self->isAnnouncementActive();
      last->ducked = self->isDucked();
      debugLog(std::string("[Sync] announcement=") + (last->announcement ? "1" : "0") +
               " ducked=" + (last->ducked ? "1" : "0"));
    }
    if (!self->isRunning() || self->mode() != PlayerMode::scheduled) return;
    const auto& playing = self->nowPlaying();
    if (!playing) return;
    const Duration position = self->position();
    if (playing->id != last->item) {
      // The position may still be the last track's until the player reports the new one.
      last->item = playing->id;
      last->position = position;
      last->at.reset();
      return;
    }
    if (position == last->position) return;  // not a position report
    last->position = position;
    const DateTime now = self->_serverNow();
    if (last->at && now.microsecondsSinceEpoch() - last->at->microsecondsSinceEpoch() <
                        std::chrono::duration_cast<std::chrono::microseconds>(every).count()) {
      return;
    }
    last->at = now;
    debugLog(
        "[Sync] item=" + playing->id + " position_ms=" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(position).count()) +
        " schedule_ms=" + std::to_string(now.millisecondsSinceEpoch()));
  });
}

}  // namespace tevano
