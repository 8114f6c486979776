/*
 * Gives the playlist types their stored names and converts them to and from JSON objects. A
 * Playlist nests PlaylistEntry objects, and each entry nests a PlaylistMediaItem, so each fromJson
 * first checks that it has an object and then hands the nested parts to the next type down. Each
 * toJson writes every field, empty ones included, under the keys fromJson reads.
 */
#include "app/model/playlist_model.h"

#include "app/utils/number_utils.h"

namespace tevano {

std::string_view nameOf(PlaylistItemType type) {
  switch (type) {
    case PlaylistItemType::song:
      return "song";
    case PlaylistItemType::announcement:
      return "announcement";
  }
  // Reached only for a value outside the named enumerators; it still writes a name that
  // parsePlaylistItemType accepts.
  return "song";
}

std::optional<PlaylistItemType> parsePlaylistItemType(std::string_view name) {
  if (name == "song") return PlaylistItemType::song;
  if (name == "announcement") return PlaylistItemType::announcement;
  return std::nullopt;
}

std::string_view nameOf(AnnouncementInterruptMode mode) {
  switch (mode) {
    case AnnouncementInterruptMode::stopAndResume:
      return "stopAndResume";
    case AnnouncementInterruptMode::duckAndPlay:
      return "duckAndPlay";
  }
  // The same fallback: any value that is not named is written as the default mode.
  return "stopAndResume";
}

std::optional<AnnouncementInterruptMode> parseAnnouncementInterruptMode(std::string_view name) {
  if (name == "stopAndResume") return AnnouncementInterruptMode::stopAndResume;
  if (name == "duckAndPlay") return AnnouncementInterruptMode::duckAndPlay;
  return std::nullopt;
}

PlaylistMediaItem PlaylistMediaItem::fromJson(const Json& json) {
  json::expectObject(json, "media item");
  // "type" never fails: anything but an exact name is a song.
  const Json* type = json::find(json, "type");
  std::optional<PlaylistItemType> parsedType;
  // A "type" that is present but not a string, for example 1, is ignored in the same way as a
  // missing one.
  if (type != nullptr && type->is_string()) {
    parsedType = parsePlaylistItemType(type->get_ref<const Json::string_t&>());
  }
  // With no "duration" key the text is "0:00", so the display field is never left without a value.
  return PlaylistMediaItem{
      .id = json::requiredText(json, "id"),
      .title = json::textOr(json, "title"),
      .duration = json::textOr(json, "duration", "0:00"),
      .type = parsedType.value_or(PlaylistItemType::song),
  };
}

Json PlaylistMediaItem::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["title"] = title;
  json["duration"] = duration;
  json["type"] = nameOf(type);
  return json;
}

PlaylistEntry PlaylistEntry::fromJson(const Json& json) {
  json::expectObject(json, "playlist entry");
  return PlaylistEntry{
      .item = PlaylistMediaItem::fromJson(json::requiredObject(json, "item")),
      .startTime = json::millisecondsOr(json, "startTimeMs"),
  };
}

Json PlaylistEntry::toJson() const {
  Json json = Json::object();
  json["item"] = item.toJson();
  // Written as a whole number of milliseconds under the same "startTimeMs" key that fromJson
  // reads.
  json["startTimeMs"] = json::wholeMilliseconds(startTime);
  return json;
}

Playlist Playlist::fromJson(const Json& json) {
  json::expectObject(json, "playlist");
  return Playlist{
      .id = json::requiredText(json, "id"),
      .name = json::textOr(json, "name"),
      .entries = json::listOfObjects(json, "entries", PlaylistEntry::fromJson),
  };
}

Json Playlist::toJson() const {
  Json list = Json::array();
  // Built in vector order, so the stored entries keep the order in which the tracks play.
  for (const PlaylistEntry& entry : entries) list.push_back(entry.toJson());
  Json json = Json::object();
  json["id"] = id;
  json["name"] = name;
  json["entries"] = std::move(list);
  return json;
}

Duration PlaylistSegment::endTime() const {
  // Saturating, so a sum too large for a Duration stops at its limit instead of wrapping around.
  return saturatingAdd(start, duration);
}

}  // namespace tevano
