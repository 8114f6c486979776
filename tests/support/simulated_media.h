#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/model/playlist_model.h"
#include "base/time/duration.h"

namespace tevano::testing {

// A media item of a simulated plan, titled "Parça", of the given length.
PlaylistMediaItem simulatedItem(std::string id, Duration length, PlaylistItemType type);

// Every track's and announcement's length under its stream URL and its cache path, as the fake
// player needs them to end its plays. Announcements of length zero are left out: they never
// report their end, and the engine's time limit cuts them off.
void recordMediaLengths(std::map<std::string, Duration>& lengths,
                        const std::vector<PlaylistSegment>& segments,
                        const std::vector<ResolvedScheduledAnnouncement>& announcements);

}  // namespace tevano::testing
