/*
 * Converts plans, with their scheduled playlists and announcements, to and from JSON, and answers
 * which of them apply on a given date. Parsing tolerates missing fields, which fall back to
 * defaults, but the expect calls throw where a present value has the wrong shape. A date's
 * playlists come from the most specific non-empty source: a matching specific date, then its
 * weekday, then all days. Its announcements instead merge all three sources, ordered by fire time.
 */
#include "app/model/plan_model.h"

#include <algorithm>

#include "app/utils/number_utils.h"

namespace tevano {

namespace {

// Keys that read as no integer are skipped without looking at their values.
template <class T>
WeekdayMap<T> weekdayMapAt(const Json& json, std::string_view key) {
  WeekdayMap<T> map;
  // A missing or non-object field gives an empty map rather than an error.
  const Json* object = json::optionalObject(json, key);
  if (object == nullptr) return map;
  for (const auto& [weekdayKey, value] : object->items()) {
    const auto weekday = parseInteger(weekdayKey);
    if (!weekday) continue;
    std::vector<T> values;
    // A null weekday value still sets that weekday, with an empty list.
    if (!value.is_null()) {
      // Labels a bad element with its field and weekday, e.g. "weekDaysPlaylists".3, in the thrown
      // error.
      const std::string what = "\"" + std::string(key) + "\"." + weekdayKey;
      for (const Json& element : json::expectList(value, what)) {
        values.push_back(T::fromJson(json::expectObject(element, what + " element")));
      }
    }
    map.set(*weekday, std::move(values));
  }
  return map;
}

template <class T>
Json listToJson(const std::vector<T>& values) {
  Json list = Json::array();
  for (const T& value : values) list.push_back(value.toJson());
  return list;
}

template <class T>
Json weekdayMapToJson(const WeekdayMap<T>& map) {
  Json object = Json::object();
  // Weekday keys go back out as decimal strings, e.g. 3 becomes "3", which parseInteger reads back
  // in.
  for (const auto& [weekday, values] : map) object[std::to_string(weekday)] = listToJson(values);
  return object;
}

}  // namespace

std::string_view nameOf(PlanType type) {
  switch (type) {
    case PlanType::allDays:
      return "allDays";
    case PlanType::weekDays:
      return "weekDays";
    case PlanType::specificDate:
      return "specificDate";
  }
  // Reached only for a value outside the three enumerators.
  return "allDays";
}

// Names must match exactly, case included; anything else yields nullopt so callers choose their
// own default.
std::optional<PlanType> parsePlanType(std::string_view name) {
  if (name == "allDays") return PlanType::allDays;
  if (name == "weekDays") return PlanType::weekDays;
  if (name == "specificDate") return PlanType::specificDate;
  return std::nullopt;
}

PlanPlaylistRef PlanPlaylistRef::fromJson(const Json& json) {
  json::expectObject(json, "playlist reference");
  return PlanPlaylistRef{
      .playlistId = json::textOr(json, "playlistId"),
      .playlistName = json::textOr(json, "playlistName"),
  };
}

Json PlanPlaylistRef::toJson() const {
  Json json = Json::object();
  json["playlistId"] = playlistId;
  json["playlistName"] = playlistName;
  return json;
}

ScheduledPlaylist ScheduledPlaylist::fromJson(const Json& json) {
  json::expectObject(json, "scheduled playlist");
  const Json* playlist = json::optionalObject(json, "playlist");
  // A missing playlist object gives an empty reference rather than failing the whole entry.
  return ScheduledPlaylist{
      .playlist = playlist ? PlanPlaylistRef::fromJson(*playlist) : PlanPlaylistRef{},
      .startTime = json::millisecondsOr(json, "startTimeMs"),
      .duration = json::millisecondsOr(json, "durationMs"),
  };
}

Json ScheduledPlaylist::toJson() const {
  Json json = Json::object();
  json["playlist"] = playlist.toJson();
  json["startTimeMs"] = json::wholeMilliseconds(startTime);
  json["durationMs"] = json::wholeMilliseconds(duration);
  return json;
}

PlanAnnouncementRef PlanAnnouncementRef::fromJson(const Json& json) {
  json::expectObject(json, "announcement reference");
  return PlanAnnouncementRef{
      .announcementId = json::textOr(json, "announcementId"),
      .announcementTitle = json::textOr(json, "announcementTitle"),
  };
}

Json PlanAnnouncementRef::toJson() const {
  Json json = Json::object();
  json["announcementId"] = announcementId;
  json["announcementTitle"] = announcementTitle;
  return json;
}

ScheduledAnnouncement ScheduledAnnouncement::fromJson(const Json& json) {
  json::expectObject(json, "scheduled announcement");
  const Json* announcement = json::optionalObject(json, "announcement");
  // "mode" never fails: anything but an exact name stops and resumes.
  std::optional<AnnouncementInterruptMode> mode;
  const auto it = json.find("mode");
  if (it != json.end() && it->is_string()) {
    mode = parseAnnouncementInterruptMode(it->get_ref<const Json::string_t&>());
  }
  return ScheduledAnnouncement{
      .announcement =
          announcement ? PlanAnnouncementRef::fromJson(*announcement) : PlanAnnouncementRef{},
      .fireTime = json::millisecondsOr(json, "fireTimeMs"),
      .length = json::millisecondsOr(json, "lengthMs"),
      .mode = mode.value_or(AnnouncementInterruptMode::stopAndResume),
  };
}

Json ScheduledAnnouncement::toJson() const {
  Json json = Json::object();
  json["announcement"] = announcement.toJson();
  json["fireTimeMs"] = json::wholeMilliseconds(fireTime);
  json["lengthMs"] = json::wholeMilliseconds(length);
  // The mode is always written by name, so reading it back restores the same mode.
  json["mode"] = nameOf(mode);
  return json;
}

Plan Plan::fromJson(const Json& json) {
  json::expectObject(json, "plan");
  // The specific date is stored as integer milliseconds since the epoch; when absent, the plan has
  // no specific date.
  const auto specificDateMs = json::optionalInteger(json, "specificDate");
  return Plan{
      .id = json::textOr(json, "id"),
      .name = json::textOr(json, "name"),
      .allDaysPlaylists =
          json::listOfObjects(json, "allDaysPlaylists", ScheduledPlaylist::fromJson),
      .weekDaysPlaylists = weekdayMapAt<ScheduledPlaylist>(json, "weekDaysPlaylists"),
      .specificDate = specificDateMs
                          ? std::optional(DateTime::fromMillisecondsSinceEpoch(*specificDateMs))
                          : std::nullopt,
      .specificDatePlaylists =
          json::listOfObjects(json, "specificDatePlaylists", ScheduledPlaylist::fromJson),
      .allDaysAnnouncements =
          json::listOfObjects(json, "allDaysAnnouncements", ScheduledAnnouncement::fromJson),
      .weekDaysAnnouncements = weekdayMapAt<ScheduledAnnouncement>(json, "weekDaysAnnouncements"),
      .specificDateAnnouncements =
          json::listOfObjects(json, "specificDateAnnouncements", ScheduledAnnouncement::fromJson),
  };
}

Json Plan::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["name"] = name;
  json["allDaysPlaylists"] = listToJson(allDaysPlaylists);
  json["weekDaysPlaylists"] = weekdayMapToJson(weekDaysPlaylists);
  // No specific date is written as JSON null, not left out.
  json["specificDate"] = specificDate ? Json(specificDate->millisecondsSinceEpoch()) : Json();
  json["specificDatePlaylists"] = listToJson(specificDatePlaylists);
  json["allDaysAnnouncements"] = listToJson(allDaysAnnouncements);
  json["weekDaysAnnouncements"] = weekdayMapToJson(weekDaysAnnouncements);
  json["specificDateAnnouncements"] = listToJson(specificDateAnnouncements);
  return json;
}

// Only year, month and day are compared, so any time on that calendar day matches; without a
// specific date, no date matches.
bool Plan::_matchesSpecificDate(const DateTime& date) const {
  return specificDate && specificDate->year() == date.year() &&
         specificDate->month() == date.month() && specificDate->day() == date.day();
}

// Yields nullopt both when the source does not apply and when it applies but is empty. This lets
// optionForDate fall through: a matching specific date with an empty list defers to the weekday.
std::optional<std::vector<ScheduledPlaylist>> Plan::playlistsForType(PlanType type,
                                                                     const DateTime& date) const {
  const std::vector<ScheduledPlaylist>* playlists = nullptr;
  switch (type) {
    case PlanType::specificDate:
      if (_matchesSpecificDate(date)) playlists = &specificDatePlaylists;
      break;
    case PlanType::weekDays:
      // find gives null when the map has no entry for the date's weekday.
      playlists = weekDaysPlaylists.find(date.weekday());
      break;
    case PlanType::allDays:
      playlists = &allDaysPlaylists;
      break;
  }
  if (playlists == nullptr || playlists->empty()) return std::nullopt;
  // Returns a copy, so callers cannot change the plan through it.
  return *playlists;
}

std::optional<PlanDayOption> Plan::optionForDate(const DateTime& date) const {
  // The first non-empty source wins. For example, with allDays [A] and weekday 3 holding [B], a
  // date on weekday 3 gets [B], and any other day gets [A].
  for (const PlanType type : {PlanType::specificDate, PlanType::weekDays, PlanType::allDays}) {
    if (auto playlists = playlistsForType(type, date)) {
      return PlanDayOption{.playlists = std::move(*playlists)};
    }
  }
  // Reached only when no source has playlists for the date.
  return std::nullopt;
}

std::vector<ScheduledAnnouncement> Plan::scheduledAnnouncementsForDate(const DateTime& date) const {
  // Starts from a copy of the all-days list, then appends the weekday's list and, on a matching
  // date, the specific-date list.
  std::vector<ScheduledAnnouncement> announcements = allDaysAnnouncements;
  if (const auto* weekday = weekDaysAnnouncements.find(date.weekday())) {
    announcements.insert(announcements.end(), weekday->begin(), weekday->end());
  }
  if (_matchesSpecificDate(date)) {
    announcements.insert(announcements.end(), specificDateAnnouncements.begin(),
                         specificDateAnnouncements.end());
  }
  // The stable sort keeps insertion order among equal fire times. An all-days and a specific-date
  // announcement both at the same time stay all-days first.
  std::stable_sort(announcements.begin(), announcements.end(),
                   [](const ScheduledAnnouncement& a, const ScheduledAnnouncement& b) {
                     return a.fireTime < b.fireTime;
                   });
  return announcements;
}

}  // namespace tevano
