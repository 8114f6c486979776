#include "app/model/playlist_model.h"

#include <gtest/gtest.h>

namespace tevano {
namespace {

using namespace std::chrono_literals;

TEST(PlaylistMediaItemTest, ReadsDefaultsAndType) {
  const struct {
    const char* document;
    const char* title;
    const char* duration;
    PlaylistItemType type;
  } cases[] = {
      {R"({"id": "s"})", "", "0:00", PlaylistItemType::song},
      {R"({"id": "s", "title": null, "duration": null, "type": null})", "", "0:00",
       PlaylistItemType::song},
      {R"({"id": "s", "duration": ""})", "", "", PlaylistItemType::song},
      {R"({"id": "s", "title": "Anons", "duration": "0:30", "type": "announcement"})", "Anons",
       "0:30", PlaylistItemType::announcement},
      {R"({"id": "s", "type": "Announcement"})", "", "0:00", PlaylistItemType::song},
      {R"({"id": "s", "type": 1})", "", "0:00", PlaylistItemType::song},
      {R"({"id": "s", "type": ["announcement"]})", "", "0:00", PlaylistItemType::song},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto item = PlaylistMediaItem::fromJson(Json::parse(c.document));
    EXPECT_EQ(item.id, "s");
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.duration, c.duration);
    EXPECT_EQ(item.type, c.type);
  }
}

TEST(PlaylistTest, ReadsEntriesInOrder) {
  const auto playlist = Playlist::fromJson(Json::parse(R"({
    "id": "pl", "name": "Sabah", "ignored": true,
    "entries": [
      {"item": {"id": "a", "title": "Şarkı", "duration": "3:00"}, "startTimeMs": 500},
      {"item": {"id": "b", "type": "announcement"}}
    ]})"));
  EXPECT_EQ(playlist.id, "pl");
  EXPECT_EQ(playlist.name, "Sabah");
  ASSERT_EQ(playlist.entries.size(), 2u);
  EXPECT_EQ(playlist.entries[0].item.id, "a");
  EXPECT_EQ(playlist.entries[0].startTime, 500ms);
  EXPECT_EQ(playlist.entries[1].item.type, PlaylistItemType::announcement);
  EXPECT_EQ(playlist.entries[1].startTime, 0ms);

  EXPECT_EQ(
      playlist.toJson().dump(),
      R"({"id":"pl","name":"Sabah","entries":[)"
      R"({"item":{"id":"a","title":"Şarkı","duration":"3:00","type":"song"},"startTimeMs":500},)"
      R"({"item":{"id":"b","title":"","duration":"0:00","type":"announcement"},"startTimeMs":0}]})");
  EXPECT_EQ(Playlist::fromJson(playlist.toJson()).toJson(), playlist.toJson());

  EXPECT_TRUE(Playlist::fromJson(Json::parse(R"({"id": "pl"})")).entries.empty());
}

TEST(PlaylistTest, TypeErrorsRejectTheWholePlaylist) {
  for (const char* document : {
           R"({"name": "no id"})",
           R"({"id": null})",
           R"({"id": 5})",
           R"({"id": "pl", "name": 1})",
           R"({"id": "pl", "entries": {}})",
           R"({"id": "pl", "entries": [null]})",
           R"({"id": "pl", "entries": [{"item": {"id": "a"}}, {"item": {"title": "no id"}}]})",
           R"({"id": "pl", "entries": [{"startTimeMs": 0}]})",
           R"({"id": "pl", "entries": [{"item": {"id": "a"}, "startTimeMs": 0.0}]})",
           R"({"id": "pl", "entries": [{"item": {"id": "a", "duration": 180}}]})",
       }) {
    EXPECT_THROW(Playlist::fromJson(Json::parse(document)), TypeError) << document;
  }
}

TEST(PlaylistSegmentTest, EndTimeIsNotWrappedAtMidnight) {
  EXPECT_EQ((PlaylistSegment{.start = 23h, .duration = 2h}.endTime()), 25h);
  EXPECT_EQ((PlaylistSegment{.start = 10h, .duration = 0h}.endTime()), 10h);
}

TEST(PlaylistEnumsTest, NamesRoundTrip) {
  for (const auto type : {PlaylistItemType::song, PlaylistItemType::announcement}) {
    EXPECT_EQ(parsePlaylistItemType(nameOf(type)), type);
  }
  for (const auto mode :
       {AnnouncementInterruptMode::stopAndResume, AnnouncementInterruptMode::duckAndPlay}) {
    EXPECT_EQ(parseAnnouncementInterruptMode(nameOf(mode)), mode);
  }
  EXPECT_EQ(parseAnnouncementInterruptMode("DuckAndPlay"), std::nullopt);
}

}  // namespace
}  // namespace tevano
