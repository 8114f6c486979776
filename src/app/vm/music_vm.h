#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/audio_source.h"
#include "base/async/backoff.h"
#include "base/async/scheduler.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/change_notifier.h"
#include "base/time/date_time.h"
#include "base/time/duration.h"

namespace tevano {

// Media item ids in the order they were added, each at most once.
class OrderedIdSet {
 public:
  bool contains(const std::string& id) const { return members_.contains(id); }
  // False when it was already there.
  bool add(const std::string& id);
  // False when it was not there.
  bool remove(const std::string& id);
  void clear();
  template <class Keep>
  void retainIf(Keep keep) {
    std::erase_if(order_, [&](const std::string& id) {
      if (keep(id)) return false;
      members_.erase(id);
      return true;
    });
  }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const std::vector<std::string>& values() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> members_;
};

// The registered branch's programme for the current schedule-clock day and the user's choices
// about it: which tracks scheduled playback gets, and the manual queue's order. Plays nothing.
class MusicVm final : public ChangeNotifier, public std::enable_shared_from_this<MusicVm> {
 public:
  static constexpr Duration kDayRolloverCheck = std::chrono::seconds(60);
  // A programme stream that has ended (a Listen the backend refused as a whole) delivers
  // nothing more: it is watched again after these pauses, doubling, until a snapshot comes.
  static constexpr Duration kFirstRewatch = std::chrono::seconds(5);
  static constexpr Duration kLongestRewatch = std::chrono::minutes(5);
  static inline const std::string kGenericError = "Liste yüklenirken bir hata oluştu.";

  explicit MusicVm(std::shared_ptr<AudioSource> source);
  ~MusicVm() override;

  // Starts or restarts following the venue's programme for the schedule clock's date. The
  // previous programme stays until the first emission for the new date. Of overlapping calls
  // only the last one subscribes and arms the rollover check.
  Task<void> watch(Venue venue);

  const std::optional<Venue>& venue() const { return venue_; }
  const std::vector<PlaylistSegment>& segments() const { return segments_; }
  const std::vector<ResolvedScheduledAnnouncement>& announcements() const { return announcements_; }
  const OrderedIdSet& activeTrackIds() const { return activeTrackIds_; }
  const std::vector<std::string>& manualOrder() const { return manualOrder_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  // Local midnight of the schedule-clock date being followed; the moment of construction
  // before the first watch.
  const DateTime& day() const { return day_; }
  bool canChangePlaylistSongs() const { return canChangePlaylistSongs_; }
  const std::string& planId() const { return planId_; }

  // Every track of every segment, in order, repeats kept.
  std::vector<PlaylistMediaItem> dayTracks() const;
  // The day's tracks once each, in the manual order, then those the order does not name.
  std::vector<PlaylistMediaItem> manualTracks() const;
  // The segments with only their selected tracks; segments left empty are dropped.
  std::vector<PlaylistSegment> activeSegments() const;
  // Turkish weekday name of `day`.
  std::string dayName() const;

  bool isActive(const PlaylistMediaItem& item) const;
  void toggle(const PlaylistMediaItem& item);
  // Indices of manualTracks as a reorderable list reports a drag: newIndex counts positions
  // before the dragged entry is taken out. Indices outside the list are ignored.
  void reorderManual(int oldIndex, int newIndex);

  void dispose() override;

 private:
  void onUpdate(const PlaybackStateUpdate& update);
  void onError(std::exception_ptr failure);
  // Subscribes to `programme` for the watch of `generation`.
  // Lets the stream followed so far go; false once a newer watch or a dispose came meanwhile.
  Task<bool> dropSubscription(std::uint64_t generation);
  void follow(Stream<PlaybackStateUpdate> programme, std::uint64_t generation);
  // The stream of `generation` has ended: the same venue and date are watched again after the
  // next pause, the screen left as it is.
  void rewatchLater(std::uint64_t generation, const std::string& why);
  Task<void> rewatch(std::uint64_t generation);
  // The programme cannot be shown: an error's text, nothing selected.
  void becomeUnavailable(std::exception_ptr failure);
  void _reconcileManualState(const std::vector<PlaylistSegment>& newSegments);
  void _armDayRolloverTimer();
  void onRolloverTick();
  // Today's date on the schedule clock, from the PC's clock and the offset of the last watch.
  DateTime scheduleToday() const;

  std::shared_ptr<AudioSource> source_;
  std::optional<Venue> venue_;
  std::optional<StreamSubscription> subscription_;
  std::optional<Timer> dayRolloverTimer_;
  std::optional<Timer> rewatchTimer_;
  Backoff rewatchDelay_{kFirstRewatch, kLongestRewatch};
  std::vector<PlaylistSegment> segments_;
  std::vector<ResolvedScheduledAnnouncement> announcements_;
  OrderedIdSet activeTrackIds_;
  std::vector<std::string> manualOrder_;
  bool isLoading_ = false;
  std::optional<std::string> errorMessage_;
  DateTime day_;
  bool canChangePlaylistSongs_ = false;
  std::string planId_;

  // How far the network's UTC ran ahead of the PC's clock at the last watch that subscribed.
  Duration scheduleOffset_{0};
  // Counts watch calls: a watch that finds a later one started ends where it stands.
  std::uint64_t watchGeneration_ = 0;
};

}  // namespace tevano
