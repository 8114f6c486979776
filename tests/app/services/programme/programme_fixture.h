/*
 * Builds the Json documents the day-programme tests store, renders a PlaybackStateUpdate as one
 * comparable line, and provides ProgrammeTest. The fixture wires one fake database and one fake
 * sign-in into a FirebaseAudioSource and fixes the local zone at three hours ahead. Documents it
 * writes live under user "u" and branch "b", while songs sit in a shared top-level collection.
 * Tests store documents through the helpers, then call watch() or programme() and read the
 * recorded updates, through described() where useful.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/services/day_programme.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "base/time/time_zone.h"
#include "support/fake_authentication.h"
#include "support/fake_document_database.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"
#include "support/test_time_zones.h"

namespace tevano::testing {

// Document builders and a compact reading of updates for the day-programme tests.
namespace programme {

// The title is "T " followed by the id, e.g. "T s1", so titles can be checked against ids.
inline Json mediaItem(const std::string& id, const std::string& duration = "0:30",
                      const std::string& type = "song") {
  return Json{{"id", id}, {"title", "T " + id}, {"duration", duration}, {"type", type}};
}

inline Json playlistDoc(const std::string& id, const std::vector<Json>& items) {
  Json entries = Json::array();
  // Every entry is given a start of zero.
  for (const auto& item : items) entries.push_back(Json{{"item", item}, {"startTimeMs", 0}});
  return Json{{"id", id}, {"name", "Liste " + id}, {"entries", entries}};
}

// Times are stored in milliseconds, e.g. startHour 9 with the default one hour gives 32'400'000
// and 3'600'000.
inline Json scheduledPlaylist(const std::string& playlistId, int startHour, int hours = 1) {
  return Json{{"playlist", {{"playlistId", playlistId}, {"playlistName", "L"}}},
              {"startTimeMs", startHour * 3'600'000},
              {"durationMs", hours * 3'600'000}};
}

// The default length of 20 seconds is stored as 20000 ms.
inline Json scheduledAnnouncement(const std::string& id, const std::string& title, int hour,
                                  int lengthSeconds = 20,
                                  const std::string& mode = "stopAndResume") {
  return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", title}}},
              {"fireTimeMs", hour * 3'600'000},
              {"lengthMs", lengthSeconds * 1000},
              {"mode", mode}};
}

// The id "p" matches the planId that setBranch writes by default, and the same lists serve every
// day.
inline Json planDoc(std::vector<Json> playlists, std::vector<Json> announcements = {}) {
  return Json{{"id", "p"},
              {"name", "Plan"},
              {"allDaysPlaylists", Json(std::move(playlists))},
              {"allDaysAnnouncements", Json(std::move(announcements))}};
}

// Cuts the time to whole minutes, e.g. 9 h 30 min 45 s gives "09:30".
inline std::string hhmm(Duration timeOfDay) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeOfDay).count();
  return PlaylistTimeUtils::_two(minutes / 60) + ":" + PlaylistTimeUtils::_two(minutes % 60);
}

// "!<message>" for a not-ok update (with a note when it carries anything else), else
// "ok <planId> <0|1>" then " | HH:MM+<minutes> id(duration) ..." per segment and
// " | @HH:MM id 'title' duration mode" per announcement.
inline std::string describe(const PlaybackStateUpdate& update) {
  // A failed update is written as its message alone, and the note flags any content it should not
  // carry.
  if (!update.ok) {
    std::string text = "!" + update.message.value_or("<no message>");
    if (!update.segments.empty() || !update.announcements.empty() || !update.planId.empty() ||
        update.canChangePlaylistSongs) {
      text += " <with content>";
    }
    return text;
  }
  // E.g. "ok p 0 | 09:00+60 s1(0:30) a1(0:20)A", where A marks an announcement track.
  std::string text = "ok " + update.planId + (update.canChangePlaylistSongs ? " 1" : " 0");
  if (update.message) text += " <with message>";
  for (const auto& segment : update.segments) {
    text +=
        " | " + hhmm(segment.start) + "+" +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(segment.duration).count());
    for (const auto& track : segment.tracks) {
      text += " " + track.id + "(" + track.duration + ")";
      if (track.type == PlaylistItemType::announcement) text += "A";
    }
  }
  for (const auto& announcement : update.announcements) {
    text += " | @" + hhmm(announcement.fireTime) + " " + announcement.item.id + " '" +
            announcement.item.title + "' " + announcement.item.duration + " " +
            std::string(nameOf(announcement.mode));
  }
  return text;
}

class ProgrammeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in this list's order, so loop exists before zone_
  // and the rest; the three other backend clients are left null.
  ProgrammeTest()
      : zone_(TimeZone::fixed(std::chrono::hours(3))),
        db(std::make_shared<FakeDocumentDatabase>()),
        auth(std::make_shared<FakeAuthentication>()),
        source(BackendClients{db, auth, nullptr, nullptr, nullptr}, "http://127.0.0.1:1/"),
        day(DateTime::local(2026, 1, 5)) {
    venue.userId = "u";
    venue.branchId = "b";
  }

  DocumentPath branchPath() const { return {"users", "u", "branches", "b"}; }
  DocumentPath planPath(const std::string& id = "p") const { return {"users", "u", "plans", id}; }
  DocumentPath playlistPath(const std::string& id) const { return {"users", "u", "playlists", id}; }
  DocumentPath songPath(const std::string& id) const { return {"songs", id}; }
  DocumentPath announcementPath(const std::string& id) const {
    return {"users", "u", "announcements", id};
  }
  DocumentPath announcementsCol() const { return {"users", "u", "announcements"}; }

  // The default data points the branch at plan "p".
  void setBranch(Json data = Json{{"planId", "p"}, {"planName", "Plan"}}) {
    db->set(branchPath(), std::move(data));
  }
  void setSong(const std::string& id, Json data = Json{{"isActive", true}}) {
    db->set(songPath(id), std::move(data));
  }
  void setAnnouncement(const std::string& id, Json data = Json{{"isActive", true}}) {
    db->set(announcementPath(id), std::move(data));
  }

  // Runs the loop once, so the initial updates are already recorded when the recorder is returned.
  std::unique_ptr<StreamRecorder<PlaybackStateUpdate>> watch() {
    auto recorder = std::make_unique<StreamRecorder<PlaybackStateUpdate>>(
        source.watchPlaybackState(venue, day));
    loop.runUntilIdle();
    return recorder;
  }

  // The programme of the fixture's owner and day, for its playable-item levels.
  std::shared_ptr<DayProgramme> programme() const {
    // Each call builds a fresh DayProgramme on the shared fakes, so sign-in state carries over
    // between calls only through auth.
    return std::make_shared<DayProgramme>(db, auth, "u", day);
  }

  static std::vector<std::string> described(const StreamRecorder<PlaybackStateUpdate>& recorder) {
    std::vector<std::string> texts;
    for (const auto& update : recorder.values()) texts.push_back(describe(update));
    return texts;
  }

  // Declared first, so it is built before and destroyed after every other member.
  TestLoop loop;
  ScopedLocalTimeZone zone_;
  std::shared_ptr<FakeDocumentDatabase> db;
  std::shared_ptr<FakeAuthentication> auth;
  FirebaseAudioSource source;
  Venue venue;
  DateTime day;  // a Monday
};

}  // namespace programme
}  // namespace tevano::testing
