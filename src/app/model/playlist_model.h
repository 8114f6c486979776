#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time/duration.h"

namespace tevano {

enum class PlaylistItemType { song, announcement };

// How an announcement interrupts the music.
enum class AnnouncementInterruptMode { stopAndResume, duckAndPlay };

// Names are the stored forms, matched exactly (letter case included).
std::string_view nameOf(PlaylistItemType type);
std::optional<PlaylistItemType> parsePlaylistItemType(std::string_view name);
std::string_view nameOf(AnnouncementInterruptMode mode);
std::optional<AnnouncementInterruptMode> parseAnnouncementInterruptMode(std::string_view name);

// One playable song or announcement. Items are compared by id.
struct PlaylistMediaItem {
  std::string id;
  std::string title;
  // Duration text, for display; read lengths with PlaylistTimeUtils::parseDuration.
  std::string duration;
  PlaylistItemType type = PlaylistItemType::song;

  static PlaylistMediaItem fromJson(const Json& json);
  Json toJson() const;
};

struct PlaylistEntry {
  PlaylistMediaItem item;
  // As the back office stored it; tracks play end to end in entry order regardless.
  Duration startTime{};

  static PlaylistEntry fromJson(const Json& json);
  Json toJson() const;
};

struct Playlist {
  std::string id;
  std::string name;
  std::vector<PlaylistEntry> entries;

  static Playlist fromJson(const Json& json);
  Json toJson() const;
};

// One time window of the day, looping through its tracks.
struct PlaylistSegment {
  // Time of day, from midnight of the schedule clock.
  Duration start{};
  Duration duration{};
  std::vector<PlaylistMediaItem> tracks;

  // Not wrapped at midnight: 23:00 for 2 hours ends at 25:00.
  Duration endTime() const;
};

// One announcement of the day, ready to fire.
struct ResolvedScheduledAnnouncement {
  Duration fireTime{};
  AnnouncementInterruptMode mode = AnnouncementInterruptMode::stopAndResume;
  PlaylistMediaItem item;
};

}  // namespace tevano
