#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/time/date_time.h"

namespace tevano {

// The failure of a backend call: a text for the user, shown unchanged, and whether the backend
// reported the requested media item as missing (the player then skips it).
class AudioSourceException : public std::runtime_error {
 public:
  explicit AudioSourceException(std::string message, bool notFound = false)
      : std::runtime_error(message), message(std::move(message)), notFound(notFound) {}

  const std::string message;
  const bool notFound;
};

// One emission of the day programme.
struct PlaybackStateUpdate {
  bool ok = false;
  std::optional<std::string> message;  // the reason when not ok
  std::vector<PlaylistSegment> segments;
  std::vector<ResolvedScheduledAnnouncement> announcements;
  std::string planId;
  bool canChangePlaylistSongs = false;

  // A resolved day; both lists may be empty (nothing scheduled).
  static PlaybackStateUpdate success(std::vector<PlaylistSegment> segments,
                                     std::vector<ResolvedScheduledAnnouncement> announcements,
                                     std::string planId, bool canChangePlaylistSongs) {
    PlaybackStateUpdate update;
    update.ok = true;
    update.segments = std::move(segments);
    update.announcements = std::move(announcements);
    update.planId = std::move(planId);
    update.canChangePlaylistSongs = canChangePlaylistSongs;
    return update;
  }

  // An unplayable day: its reason, and nothing else (no lists, no plan id, no song changes).
  static PlaybackStateUpdate failure(std::string message) {
    PlaybackStateUpdate update;
    update.message = std::move(message);
    return update;
  }
};

// The outcome of claiming a branch's presence record.
struct ClaimResult {
  bool ok = false;
  std::optional<std::string> message;  // the reason when not ok
  // Not ok without an answer from the database (no connection, time-out): nothing says that
  // another device holds the branch.
  bool unreachable = false;

  static ClaimResult success() { return ClaimResult{true, std::nullopt}; }
  static ClaimResult failure(std::string message) { return ClaimResult{false, std::move(message)}; }
  static ClaimResult unreachableFailure(std::string message) {
    return ClaimResult{false, std::move(message), true};
  }
};

// The branch's presence record as this device sees it.
enum class ConnectionStatus { owned, released, takenOver };

// Everything the view-models ask of the backend.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // The venue of a branch code, or nothing when the code is empty or unknown.
  virtual Task<std::optional<Venue>> validateVenueCode(std::string code) = 0;
  // The item's signed media URL.
  virtual Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) = 0;
  // The day programme of `day` (midnight of the schedule date), live.
  virtual Stream<PlaybackStateUpdate> watchPlaybackState(const Venue& venue,
                                                         const DateTime& day) = 0;
  // The schedule clock: UTC+3 fields as a local date-time. Never fails.
  virtual Task<DateTime> getServerTime() = 0;
  // Never fails: every failure is a result that is not ok.
  virtual Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) = 0;
  // Never fails.
  virtual Task<void> releaseBranch(std::string branchId, std::string deviceId) = 0;
  virtual Stream<ConnectionStatus> watchConnection(const std::string& branchId,
                                                   const std::string& deviceId) = 0;
};

}  // namespace tevano
