#pragma once

// The day programme of one branch on one schedule date: branch -> plan -> the date's playlists
// -> playable songs and announcements, each level switch-mapped from the latest value of the
// one above, so a change rebuilds only what lies below it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/services/audio_source.h"
#include "base/async/stream.h"
#include "base/time/date_time.h"
#include "platform/authentication.h"
#include "platform/document_database.h"

namespace tevano {

// From media-item id to its real length when known. An id that is a key is playable.
using PlayableMap = std::vector<std::pair<std::string, std::optional<Duration>>>;

class DayProgramme : public std::enable_shared_from_this<DayProgramme> {
 public:
  // What the plan level hands down: the branch's values and the date's announcements.
  struct PlanDay {
    std::string planId;
    bool canChangePlaylistSongs = false;
    std::vector<ScheduledAnnouncement> announcements;
  };

  // One scheduled playlist of the date with the latest snapshot of its document.
  struct ScheduledPair {
    ScheduledPlaylist scheduled;
    DocumentSnapshot snapshot;
  };

  // The database is held weakly: its listeners own the level builders, which own this.
  DayProgramme(std::weak_ptr<DocumentDatabase> firestore, std::shared_ptr<Authentication> auth,
               std::string userId, DateTime day);

  // The live programme of the branch for a single subscriber; nothing is read before it is
  // listened to. Throws at once when the ids form no valid document path.
  static Stream<PlaybackStateUpdate> watch(std::shared_ptr<DocumentDatabase> firestore,
                                           std::shared_ptr<Authentication> auth,
                                           const std::string& userId, const std::string& branchId,
                                           const DateTime& day);

  // The resolution of a day from the latest value of every level; pure.
  // Segments of the playlists that exist, sorted by start (equal starts keep the plan's order).
  static std::vector<PlaylistSegment> segmentsOf(const std::vector<ScheduledPair>& pairs);
  // The media-item ids the segments and announcements need, first occurrence first.
  static std::pair<std::vector<std::string>, std::vector<std::string>> neededIds(
      const PlanDay& plan, const std::vector<PlaylistSegment>& segments);
  static PlaybackStateUpdate resolveDay(const PlanDay& plan,
                                        const std::vector<PlaylistSegment>& segments,
                                        const PlayableMap& playableSongs,
                                        const PlayableMap& playableAnnouncements);

  static DocumentPath _branchDoc(const std::string& userId, const std::string& branchId);
  static DocumentPath _planDoc(const std::string& userId, const std::string& planId);
  static DocumentPath _playlistDoc(const std::string& userId, const std::string& playlistId);
  static DocumentPath _songsCol();
  static DocumentPath _announcementsCol(const std::string& userId);

  // The playable songs among `songIds` (queries of at most 30 ids, after sign-in) and the
  // playable announcements of the owner; a failure gives every id without a length.
  Stream<PlayableMap> _watchPlayableSongs(const std::vector<std::string>& songIds) const;
  Stream<PlayableMap> _watchPlayableAnnouncements(
      const std::vector<std::string>& announcementIds) const;
  static bool _songIsActive(const Json& data);
  static std::optional<Duration> _songLength(const Json& data);
  static bool _announcementIsActive(const Json& data);
  static std::optional<Duration> _announcementLength(const Json& data);
  static std::vector<PlaylistMediaItem> _resolveTracks(const std::vector<PlaylistMediaItem>& items,
                                                       const PlayableMap& playableSongs,
                                                       const PlayableMap& playableAnnouncements);

  const std::string& userId() const { return userId_; }
  const DateTime& day() const { return day_; }
  // The database, or a failure when it is gone.
  std::shared_ptr<DocumentDatabase> database() const;

 private:
  std::weak_ptr<DocumentDatabase> firestore_;
  std::shared_ptr<Authentication> auth_;
  std::string userId_;
  DateTime day_;
};

}  // namespace tevano
