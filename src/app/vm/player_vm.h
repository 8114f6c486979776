#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "app/model/playlist_model.h"
#include "base/time/date_time.h"
#include "base/time/duration.h"

namespace tevano {

// Where live playback stands: a track of a segment and the offset into it. Only meaningful
// with the segment list it was resolved from.
struct PlaybackPosition {
  std::size_t segmentIndex = 0;
  std::size_t trackIndex = 0;
  Duration offset{};
};

class PlayerVm {
 public:
  // Inside a window its tracks loop end to end from the window's start, so every device
  // with the same reading and segments gets the same track and offset. The first segment in
  // list order that holds the time of day and has tracks decides; nothing when none does.
  static std::optional<PlaybackPosition> resolvePlaybackPosition(
      const DateTime& now, const std::vector<PlaylistSegment>& segments);
};

}  // namespace tevano
