#include "app/vm/player_vm.h"

#include "app/utils/number_utils.h"
#include "app/utils/playlist/playlist_time_utils.h"

namespace tevano {

std::optional<PlaybackPosition> PlayerVm::resolvePlaybackPosition(
    const DateTime& now, const std::vector<PlaylistSegment>& segments) {
  const Duration t = now.timeOfDay();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PlaylistSegment& segment = segments[i];
    if (t < segment.start || t >= segment.endTime() || segment.tracks.empty()) continue;

    std::vector<Duration> lengths;
    lengths.reserve(segment.tracks.size());
    Duration loop = Duration::zero();
    for (const PlaylistMediaItem& track : segment.tracks) {
      lengths.push_back(PlaylistTimeUtils::parseDuration(track.duration));
      loop = saturatingAdd(loop, lengths.back());
    }
    if (loop < Duration(1)) return PlaybackPosition{i, 0, Duration::zero()};

    // t >= start, so the elapsed time is not negative.
    Duration d = saturatingSub(t, segment.start) % loop;
    for (std::size_t k = 0;; ++k) {
      if (d < lengths[k] || k + 1 == lengths.size()) return PlaybackPosition{i, k, d};
      d -= lengths[k];
    }
  }
  return std::nullopt;
}

}  // namespace tevano
