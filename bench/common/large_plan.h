#pragma once

// The large plan of the day-programme benchmarks: `windows` one-hour windows from midnight,
// each with its own playlist of `songsPerWindow` distinct songs and one announcement at its
// half hour, all on the every-day layer of plan "p" of branch "b".

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/document_database.h"

namespace tevano::bench {

// `songOf(n)` names the n-th song (0-based over the whole plan).
template <class SongName>
std::vector<std::pair<DocumentPath, Json>> largePlanDocuments(const std::string& user, int windows,
                                                              int songsPerWindow, SongName songOf) {
  std::vector<std::pair<DocumentPath, Json>> documents;
  documents.push_back({{"users", user, "branches", "b"}, Json{{"planId", "p"}}});
  Json playlists = Json::array();
  Json announcements = Json::array();
  for (int w = 0; w < windows; ++w) {
    const std::string playlistId = "l" + std::to_string(w);
    playlists.push_back(Json{{"playlist", {{"playlistId", playlistId}}},
                             {"startTimeMs", w * 3'600'000},
                             {"durationMs", 3'600'000}});
    Json entries = Json::array();
    for (int s = 0; s < songsPerWindow; ++s) {
      const std::string songId = songOf(w * songsPerWindow + s);
      entries.push_back(
          Json{{"item", {{"id", songId}, {"title", "Şarkı " + songId}, {"duration", "3:00"}}}});
      documents.push_back({{"songs", songId}, Json{{"isActive", true}, {"duration", 180 + s}}});
    }
    documents.push_back(
        {{"users", user, "playlists", playlistId}, Json{{"id", playlistId}, {"entries", entries}}});
    const std::string announcementId = "a" + std::to_string(w);
    announcements.push_back(
        Json{{"announcement", {{"announcementId", announcementId}, {"announcementTitle", "D"}}},
             {"fireTimeMs", w * 3'600'000 + 1'800'000},
             {"lengthMs", 30'000}});
    documents.push_back(
        {{"users", user, "announcements", announcementId}, Json{{"duration", "0:30"}}});
  }
  documents.push_back(
      {{"users", user, "plans", "p"},
       Json{{"allDaysPlaylists", playlists}, {"allDaysAnnouncements", announcements}}});
  return documents;
}

}  // namespace tevano::bench
