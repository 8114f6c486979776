/*
 * Checks how DayProgramme reads songs and announcements into playable maps, each holding an id and
 * an optional length per entry, and how it turns them into streams. The static helpers are tested
 * on raw Json: which activity field wins, which length values count, and how playlist items are
 * matched to the maps. The stream tests use the fixture's fake database and sign-in. They check
 * that an empty id list does no work, that song ids are queried thirty at a time and merged in
 * chunk order, and that sign-in starts when a stream is made. They also check that failures yield
 * a fallback map of the requested ids without lengths, and that announcements come from the user's
 * whole collection.
 */
#include <gtest/gtest.h>

#include <optional>

#include "programme_fixture.h"

namespace tevano::testing::programme {
namespace {

using std::chrono::seconds;

// Writes each entry as its id, adding "=" and the formatted length when one is known, e.g.
// "s0=3:20 s7".
std::string describe(const PlayableMap& map) {
  std::string text;
  for (const auto& [id, length] : map) {
    if (!text.empty()) text += " ";
    text += id;
    if (length) text += "=" + PlaylistTimeUtils::formatLength(*length);
  }
  return text;
}

// Gives count ids numbered upward from from, e.g. ids(3, 5) is s5, s6 and s7.
std::vector<std::string> ids(int count, int from = 0) {
  std::vector<std::string> result;
  for (int i = from; i < from + count; ++i) result.push_back("s" + std::to_string(i));
  return result;
}

struct ActivityCase {
  const char* data;
  bool active;
};

TEST(PlayableSongs, Activity) {
  // The lowercase isactive field decides when it holds a bool; isActive is read only when that
  // field is absent or null, and when neither is set the song counts as active.
  const ActivityCase cases[] = {
      {R"({})", true},
      {R"({"isactive": false, "isActive": true})", false},
      {R"({"isactive": true, "isActive": false})", true},
      {R"({"isActive": false})", false},
      {R"({"isactive": null, "isActive": false})", false},
      {R"({"isactive": null, "isActive": null})", true},
      {R"({"isactive": true, "isActive": "no"})", true},  // read only when needed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DayProgramme::_songIsActive(Json::parse(c.data)), c.active) << c.data;
  }
  // A field that is neither bool nor null throws TypeError, whichever spelling it uses.
  EXPECT_THROW(DayProgramme::_songIsActive(Json::parse(R"({"isactive": "no"})")), TypeError);
  EXPECT_THROW(DayProgramme::_songIsActive(Json::parse(R"({"isActive": 1})")), TypeError);
}

TEST(PlayableSongs, Length) {
  // Numbers are cut to whole seconds, and strings must hold a whole number, with spaces allowed;
  // anything under one second, negative, non-numeric or too large yields no length.
  const std::pair<const char*, std::optional<Duration>> cases[] = {
      {R"({"duration": 200})", seconds(200)},
      {R"({"duration": 200.9})", seconds(200)},
      {R"({"duration": "200"})", seconds(200)},
      {R"({"duration": " 200 "})", seconds(200)},
      {R"({"duration": 1})", seconds(1)},
      {R"({"duration": 0.99})", std::nullopt},
      {R"({"duration": 0})", std::nullopt},
      {R"({"duration": -5})", std::nullopt},
      {R"({"duration": "-5"})", std::nullopt},
      {R"({"duration": "abc"})", std::nullopt},
      {R"({"duration": "3:20"})", std::nullopt},
      {R"({"duration": "200.5"})", std::nullopt},
      {R"({"duration": true})", std::nullopt},
      {R"({"duration": null})", std::nullopt},
      {R"({})", std::nullopt},
      // Too long to hold: no length rather than an overflow.
      {R"({"duration": 1e300})", std::nullopt},
      {R"({"duration": 18446744073709551615})", std::nullopt},
      {R"({"duration": "9223372036854775807"})", std::nullopt},
  };
  for (const auto& [data, length] : cases) {
    EXPECT_EQ(DayProgramme::_songLength(Json::parse(data)), length) << data;
  }
}

TEST(PlayableAnnouncements, ActivityAndLength) {
  // Announcement lengths are strings with optional colon parts, e.g. "1:02:03" is 3723 seconds;
  // empty or zero text gives no length.
  const std::pair<const char*, std::optional<Duration>> lengths[] = {
      {R"({"duration": "0:45"})", seconds(45)},  {R"({"duration": "1:02:03"})", seconds(3723)},
      {R"({"duration": "90"})", seconds(90)},    {R"({"duration": ""})", std::nullopt},
      {R"({"duration": "0:00"})", std::nullopt}, {R"({"duration": "-10"})", std::nullopt},
      {R"({"duration": null})", std::nullopt},   {R"({})", std::nullopt},
  };
  for (const auto& [data, length] : lengths) {
    EXPECT_EQ(DayProgramme::_announcementLength(Json::parse(data)), length) << data;
  }
  // Unlike song lengths, a plain number here throws TypeError.
  EXPECT_THROW(DayProgramme::_announcementLength(Json::parse(R"({"duration": 45})")), TypeError);
  // A null isActive counts as active, while a value that is not a bool throws.
  EXPECT_TRUE(DayProgramme::_announcementIsActive(Json::parse(R"({"isActive": null})")));
  EXPECT_FALSE(DayProgramme::_announcementIsActive(Json::parse(R"({"isActive": false})")));
  EXPECT_THROW(DayProgramme::_announcementIsActive(Json::parse(R"({"isActive": "x"})")), TypeError);
}

TEST(ResolveTracks, FiltersByKindAndReplacesKnownLengths) {
  // Each item is looked up in the map of its own type: the a1 announcement takes 0:45 from
  // announcements even though songs also holds a1, and the s1 announcement is dropped because
  // announcements has no s1.
  const std::vector<PlaylistMediaItem> items{
      {"s1", "Bir", "9:00", PlaylistItemType::song},
      {"a1", "Duyuru", "0:30", PlaylistItemType::announcement},
      {"s2", "İki", "1:00", PlaylistItemType::song},
      {"s1", "Bir", "9:00", PlaylistItemType::song},
      {"s1", "Duyuru adı", "0:05",
       PlaylistItemType::announcement},  // looked up among announcements
      {"gone", "Yok", "1:00", PlaylistItemType::song},
  };
  // A known length replaces the item's own text, while s2, which is present but has no length,
  // keeps "1:00".
  const PlayableMap songs{{"s1", seconds(200)}, {"s2", std::nullopt}, {"a1", seconds(1)}};
  const PlayableMap announcements{{"a1", seconds(45)}};
  const auto resolved = DayProgramme::_resolveTracks(items, songs, announcements);
  std::vector<std::string> texts;
  for (const auto& item : resolved) {
    texts.push_back(item.id + " " + item.title + " " + item.duration + " " +
                    std::string(nameOf(item.type)));
  }
  // Items missing from their map are dropped; duplicates, titles and types stay, in the items'
  // order.
  EXPECT_EQ(texts, (std::vector<std::string>{"s1 Bir 3:20 song", "a1 Duyuru 0:45 announcement",
                                             "s2 İki 1:00 song", "s1 Bir 3:20 song"}));
}

class PlayableStreams : public ProgrammeTest {};

TEST_F(PlayableStreams, NoIdsGiveOneEmptyMapWithoutSignInOrQuery) {
  StreamRecorder<PlayableMap> songs(programme()->_watchPlayableSongs({}));
  StreamRecorder<PlayableMap> announcements(programme()->_watchPlayableAnnouncements({}));
  loop.runUntilIdle();
  for (const auto* recorder : {&songs, &announcements}) {
    // An empty id list yields one empty map and then ends, with no sign-in and no listen.
    EXPECT_EQ(recorder->order(), "vd");
    EXPECT_TRUE(recorder->values()[0].empty());
  }
  EXPECT_EQ(auth->signInCount(), 0);
  EXPECT_EQ(db->listensOpened(), 0u);
}

TEST_F(PlayableStreams, SongIdsAreQueriedInChunksOfThirty) {
  // Ids are split in request order into queries of at most thirty, e.g. 61 ids give 30, 30 and 1.
  const std::pair<int, std::vector<std::size_t>> cases[] = {
      {1, {1}}, {30, {30}}, {31, {30, 1}}, {61, {30, 30, 1}}};
  for (const auto& [count, sizes] : cases) {
    StreamRecorder<PlayableMap> recorder(programme()->_watchPlayableSongs(ids(count)));
    loop.runUntilIdle();
    const auto queries = db->openIdQueries(DayProgramme::_songsCol());
    std::vector<std::size_t> actual;
    for (const auto& query : queries) actual.push_back(query.size());
    EXPECT_EQ(actual, sizes) << count;
    if (count == 61) {
      EXPECT_EQ(queries[1].front(), "s30");
      EXPECT_EQ(queries[2], std::vector<std::string>{"s60"});
    }
    // Cancelling before the next case leaves only the next stream's queries open.
    auto cancelled = recorder.cancel();
    loop.runUntilIdle();
  }
}

TEST_F(PlayableStreams, SongMapMergesTheChunksInChunkOrder) {
  auto requested = ids(31);
  // s5 is the only inactive song among s0 to s30.
  for (const auto& id : requested) setSong(id, Json{{"isActive", id != "s5"}});
  // Replacing s30's data drops its isActive field, and the song still counts as active.
  setSong("s30", Json{{"duration", 61}});
  setSong("s0", Json{{"duration", "200"}});
  // All three ids fit in one query, so the map comes out in id order rather than request order.
  StreamRecorder<PlayableMap> recorder(programme()->_watchPlayableSongs({"s30", "s0", "s7"}));
  loop.runUntilIdle();
  ASSERT_EQ(recorder.values().size(), 1u);
  EXPECT_EQ(describe(recorder.last()), "s0=3:20 s30=1:01 s7");  // a query lists by id

  StreamRecorder<PlayableMap> split(programme()->_watchPlayableSongs(requested));
  loop.runUntilIdle();
  setSong("s30", Json{{"isActive", false}});
  loop.runUntilIdle();
  // The first map puts chunk one (s0 to s29 without s5) before chunk two's s30, giving 30 entries;
  // deactivating s30 then leaves 29.
  ASSERT_EQ(split.values().size(), 2u);
  EXPECT_EQ(split.values()[0].size(), 30u);  // s5 inactive
  EXPECT_EQ(split.values()[0].back().first, "s30");
  EXPECT_EQ(split.values()[1].size(), 29u);
  EXPECT_EQ(auth->signInCount(), 1);  // the second stream finds the user signed in
}

TEST_F(PlayableStreams, SignInStartsWhenTheStreamIsMade) {
  // Sign-in is counted as soon as the stream exists, but the query waits until something listens.
  auto stream = programme()->_watchPlayableSongs({"s1"});
  EXPECT_EQ(auth->signInCount(), 1);
  loop.runUntilIdle();
  EXPECT_EQ(db->listensOpened(), 0u);
  StreamRecorder<PlayableMap> recorder(stream);
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values().size(), 1u);
  EXPECT_EQ(db->listensOpened(), 1u);
}

TEST_F(PlayableStreams, FailuresBecomeTheFallbackMap) {
  // A failed sign-in ends the stream with the fallback.
  auth->refuseSignIn();
  // With sign-in refused, the stream sends the fallback (the requested ids in their order, without
  // lengths) and then ends.
  StreamRecorder<PlayableMap> refused(programme()->_watchPlayableSongs({"b", "a"}));
  loop.runUntilIdle();
  EXPECT_EQ(refused.order(), "vd");
  EXPECT_EQ(describe(refused.last()), "b a");
  auth->acceptSignIn();

  // A mapping that fails is replaced, and the next good result replaces the fallback.
  setSong("a", Json{{"isActive", "yes"}});
  setSong("b", Json{{"duration", 10}});
  // Reading a's "yes" throws, so the first map is the fallback; once a is made inactive, the next
  // good map holds only b with its length.
  StreamRecorder<PlayableMap> bad(programme()->_watchPlayableSongs({"b", "a"}));
  loop.runUntilIdle();
  setSong("a", Json{{"isActive", false}});
  loop.runUntilIdle();
  EXPECT_EQ(bad.order(), "vv");
  EXPECT_EQ(describe(bad.values()[0]), "b a");
  EXPECT_EQ(describe(bad.values()[1]), "b=0:10");

  // x's numeric duration makes mapping of the announcement collection fail, so the first value is
  // the fallback of y and z.
  setAnnouncement("x", Json{{"duration", 45}});
  setAnnouncement("y", Json{{"duration", "0:45"}});
  StreamRecorder<PlayableMap> announcements(programme()->_watchPlayableAnnouncements({"y", "z"}));
  loop.runUntilIdle();
  db->remove(announcementPath("x"));
  loop.runUntilIdle();
  ASSERT_EQ(announcements.values().size(), 2u);
  EXPECT_EQ(describe(announcements.values()[0]), "y z");
  EXPECT_EQ(describe(announcements.values()[1]), "y=0:45");  // the user's whole collection
  // Announcements are read through one listener on the user's collection rather than through id
  // queries.
  EXPECT_EQ(db->openListeners(announcementsCol()), 1u);
}

TEST_F(PlayableStreams, AnnouncementMapHoldsEveryActiveAnnouncementOfTheUser) {
  setAnnouncement("a");
  setAnnouncement("b", Json{{"isActive", false}});
  setAnnouncement("c", Json{{"duration", "1:00"}});
  db->set({"users", "other", "announcements", "d"}, Json::object());
  // The requested id does not narrow the result: inactive b is left out, a and c are listed, and
  // the other user's document never appears.
  StreamRecorder<PlayableMap> recorder(programme()->_watchPlayableAnnouncements({"b"}));
  loop.runUntilIdle();
  ASSERT_EQ(recorder.values().size(), 1u);
  EXPECT_EQ(describe(recorder.last()), "a c=1:00");
  // This announcement stream made no sign-in.
  EXPECT_EQ(auth->signInCount(), 0);
}

}  // namespace
}  // namespace tevano::testing::programme
