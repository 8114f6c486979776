/*
 * Builds the media items of simulated plans and fills the length table that the fake players read
 * to know when each play ends. Each item's length is stored twice, once under its stream URL and
 * once under its cache path, so a play ends on time whether it was streamed or read from the
 * cache.
 */
#include "support/simulated_media.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"
#include "support/fake_audio_source.h"
#include "support/fake_media_cache.h"

namespace tevano::testing {

PlaylistMediaItem simulatedItem(std::string id, Duration length, PlaylistItemType type) {
  return PlaylistMediaItem{.id = std::move(id),
                           .title = "Parça",
                           .duration = PlaylistTimeUtils::formatLength(length),
                           .type = type};
}

void recordMediaLengths(std::map<std::string, Duration>& lengths,
                        const std::vector<PlaylistSegment>& segments,
                        const std::vector<ResolvedScheduledAnnouncement>& announcements) {
  // A later item with the same URL or cache path overwrites the length stored for an earlier one.
  auto record = [&lengths](const PlaylistMediaItem& item, Duration length) {
    lengths[FakeAudioSource::defaultUrl(item)] = length;
    lengths[FakeMediaCache::pathFor(PlayerVm::_cacheKey(item))] = length;
  };
  for (const auto& segment : segments) {
    for (const auto& track : segment.tracks) {
      record(track, PlaylistTimeUtils::parseDuration(track.duration));
    }
  }
  for (const auto& announcement : announcements) {
    const Duration length = PlaylistTimeUtils::parseDuration(announcement.item.duration);
    if (length != Duration::zero()) record(announcement.item, length);
  }
}

}  // namespace tevano::testing
