#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/playlist_model.h"
#include "base/json.h"
#include "base/time/date_time.h"
#include "base/time/duration.h"

namespace tevano {

// The three layers of a plan, from least to most specific.
enum class PlanType { allDays, weekDays, specificDate };

std::string_view nameOf(PlanType type);
std::optional<PlanType> parsePlanType(std::string_view name);

// Weekday number (1 = Monday ... 7 = Sunday) to a non-empty list, in the order the document
// gave the numbers; written back in that order.
template <class T>
class WeekdayMap {
 public:
  using Entry = std::pair<std::int64_t, std::vector<T>>;

  const std::vector<T>* find(std::int64_t weekday) const {
    for (const Entry& entry : entries_) {
      if (entry.first == weekday) return &entry.second;
    }
    return nullptr;
  }

  // An empty list makes no entry; a known number keeps its place and gets the new list.
  void set(std::int64_t weekday, std::vector<T> values) {
    if (values.empty()) return;
    for (Entry& entry : entries_) {
      if (entry.first == weekday) {
        entry.second = std::move(values);
        return;
      }
    }
    entries_.emplace_back(weekday, std::move(values));
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

struct PlanPlaylistRef {
  std::string playlistId;
  std::string playlistName;

  static PlanPlaylistRef fromJson(const Json& json);
  Json toJson() const;
};

struct ScheduledPlaylist {
  PlanPlaylistRef playlist;
  // Time of day at which the window opens.
  Duration startTime{};
  Duration duration{};

  static ScheduledPlaylist fromJson(const Json& json);
  Json toJson() const;
};

struct PlanAnnouncementRef {
  std::string announcementId;
  std::string announcementTitle;

  static PlanAnnouncementRef fromJson(const Json& json);
  Json toJson() const;
};

struct ScheduledAnnouncement {
  PlanAnnouncementRef announcement;
  // Time of day at which it fires.
  Duration fireTime{};
  Duration length{};
  AnnouncementInterruptMode mode = AnnouncementInterruptMode::stopAndResume;

  static ScheduledAnnouncement fromJson(const Json& json);
  Json toJson() const;
};

// The playlists chosen for one date; never empty.
struct PlanDayOption {
  std::vector<ScheduledPlaylist> playlists;
};

// A branch's broadcast plan. For playlists the most specific layer that has any for a date
// replaces the others; announcements of all layers add up.
struct Plan {
  std::string id;
  std::string name;
  std::vector<ScheduledPlaylist> allDaysPlaylists;
  WeekdayMap<ScheduledPlaylist> weekDaysPlaylists;
  // A local reading in the PC's zone of the stored instant.
  std::optional<DateTime> specificDate;
  std::vector<ScheduledPlaylist> specificDatePlaylists;
  std::vector<ScheduledAnnouncement> allDaysAnnouncements;
  WeekdayMap<ScheduledAnnouncement> weekDaysAnnouncements;
  std::vector<ScheduledAnnouncement> specificDateAnnouncements;

  // Throws TypeError on a missing required key or a wrong kind, and std::out_of_range when
  // "specificDate" lies beyond the range of a date-time.
  static Plan fromJson(const Json& json);
  Json toJson() const;

  // The first layer with playlists for the date: specific date, weekday, every day.
  std::optional<PlanDayOption> optionForDate(const DateTime& date) const;
  std::optional<std::vector<ScheduledPlaylist>> playlistsForType(PlanType type,
                                                                 const DateTime& date) const;
  // Every day, weekday and specific-date announcements, stably sorted by fire time.
  std::vector<ScheduledAnnouncement> scheduledAnnouncementsForDate(const DateTime& date) const;
  // Same calendar date, each read in its own fields; the time of day plays no part.
  bool _matchesSpecificDate(const DateTime& date) const;
};

}  // namespace tevano
