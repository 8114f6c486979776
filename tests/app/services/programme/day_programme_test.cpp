/*
 * Tests DayProgramme::watchPlaybackState through the ProgrammeTest fixture, which fakes the
 * database, sign-in and an event loop. The stream listens in levels: the branch document, then its
 * plan, then the plan's playlists, and then song-query chunks and the announcements collection.
 * The parameterised form cases fix which '!' message or ok description a given branch and plan
 * produce. The ProgrammeListeners tests count open, opened and peak listeners to check that edits
 * reopen only the levels below them and close old listeners before opening new ones. They also
 * check that cancelling, bad documents and listener errors leave no stray listener and keep the
 * earlier programme.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>

#include "base/log.h"
#include "programme_fixture.h"

namespace tevano::testing::programme {
namespace {

// Expected descriptions of the not-ok forms, compared whole against what described() reports.
const std::string kBranchMissing = "!Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun.";
const std::string kBranchDeactivated =
    "!Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden "
    "düzenlemesi gerekiyor.";
const std::string kNoPlan = "!Bu şubeye henüz bir yayın planı atanmamış.";
const std::string kPlanMissing = "!Yayın planı bulunamadı.";

// One row of the form table. An absent branch or plan means that document is never written, and
// expected is the only description the stream may emit.
struct FormCase {
  const char* name;
  std::optional<Json> branch;
  std::optional<Json> plan;
  std::string expected;
  // Prints just the name, so gtest's parameter listing and failure output stay short.
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class DayProgrammeForms : public ProgrammeTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(DayProgrammeForms, BranchAndPlanDecideTheForm) {
  const auto& param = GetParam();
  if (param.branch) setBranch(*param.branch);
  if (param.plan) db->set(planPath(), *param.plan);
  auto recorder = watch();
  // Every form, including the not-ok ones, arrives as exactly one value and not as a stream error.
  EXPECT_EQ(described(*recorder), std::vector<std::string>{param.expected});
  EXPECT_TRUE(recorder->errors().empty());
}

// The rows give the order of checks. A missing branch wins even when a plan exists, and isActive
// false wins over a bad planId. An empty or null planId means no plan, and only after that must
// the plan document exist. The ok form shows the plan id and canChangePlaylistSongs as 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    , DayProgrammeForms,
    ::testing::Values(
        FormCase{"BranchMissingWhilePlanExists", std::nullopt, planDoc({}), kBranchMissing},
        FormCase{"DeactivatedWithoutPlan", Json{{"isActive", false}}, std::nullopt,
                 kBranchDeactivated},
        // Deactivation is decided before the other keys are read.
        FormCase{"DeactivatedWithBadPlanId", Json{{"isActive", false}, {"planId", 5}}, planDoc({}),
                 kBranchDeactivated},
        FormCase{"EmptyPlanId", Json{{"planId", ""}}, planDoc({}), kNoPlan},
        FormCase{"NullKeys", Json{{"isActive", nullptr}, {"planId", nullptr}}, planDoc({}),
                 kNoPlan},
        FormCase{"PlanMissing", Json{{"isActive", true}, {"planId", "p"}}, std::nullopt,
                 kPlanMissing},
        FormCase{"EmptyDay", Json{{"planId", "p"}}, planDoc({}), "ok p 0"},
        FormCase{"EmptyDayKeepsTheFlag", Json{{"planId", "p"}, {"canChangePlaylistSongs", true}},
                 planDoc({}), "ok p 1"},
        // A window that is scheduled on another weekday only is no playlist for this date.
        FormCase{"OtherWeekdayOnly", Json{{"planId", "p"}},
                 Json{{"weekDaysPlaylists", {{"3", Json::array({scheduledPlaylist("l", 9)})}}}},
                 "ok p 0"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProgrammeTest, ResolvesTheDay) {
  setBranch(Json{{"planId", "p"}, {"canChangePlaylistSongs", true}});
  // Evening runs 2 hours from 18, while the other windows take the default hour shown as +60. Gone
  // and nodoc never get documents.
  db->set(planPath(), planDoc({scheduledPlaylist("evening", 18, 2), scheduledPlaylist("morning", 9),
                               scheduledPlaylist("gone", 12), scheduledPlaylist("second", 9)},
                              {scheduledAnnouncement("a1", "Sabah", 9, 20, "duckAndPlay"),
                               scheduledAnnouncement("off", "Kapalı", 10),
                               scheduledAnnouncement("nodoc", "Yok", 11),
                               scheduledAnnouncement("a1", "Akşam", 17, 20)}));
  // s1 is listed twice and appears twice, and its song document's duration of 200 replaces the
  // item's 9:99 and is shown as 3:20. The inactive song is dropped, and a2 keeps its own 0:10 and
  // is marked A as an announcement item.
  db->set(playlistPath("morning"),
          playlistDoc("morning", {mediaItem("s1", "9:99"), mediaItem("inactive"),
                                  mediaItem("a2", "0:10", "announcement"), mediaItem("s1")}));
  // nosong has no song document and is dropped. s2's document has no duration, so the item's
  // length of 0:30 is kept.
  db->set(playlistPath("second"), playlistDoc("second", {mediaItem("nosong"), mediaItem("s2")}));
  db->set(playlistPath("evening"), playlistDoc("evening", {mediaItem("inactive")}));
  setSong("s1", Json{{"duration", 200}});
  setSong("s2", Json{{"isActive", true}});
  setSong("inactive", Json{{"isActive", false}, {"duration", 10}});
  // a1's document duration of 0:45 overrides the plan's 20 seconds in both entries. off is
  // inactive and nodoc has no document, so neither is listed, and unrequested is not in the plan.
  setAnnouncement("a1", Json{{"duration", "0:45"}});
  setAnnouncement("a2");
  setAnnouncement("off", Json{{"isActive", false}});
  setAnnouncement("unrequested");

  auto recorder = watch();
  // Equal starts keep the plan's order; the missing playlist gives no segment; a segment whose
  // tracks all dropped out stays; a repeated announcement takes its last entry's title.
  EXPECT_EQ(described(*recorder),
            std::vector<std::string>{"ok p 1 | 09:00+60 s1(3:20) a2(0:10)A s1(3:20)"
                                     " | 09:00+60 s2(0:30) | 18:00+120"
                                     " | @09:00 a1 'Akşam' 0:45 duckAndPlay"
                                     " | @17:00 a1 'Akşam' 0:45 stopAndResume"});
  EXPECT_TRUE(recorder->errors().empty());
}

// The plan's 75 seconds are shown as 1:15, because a1's document carries no duration.
TEST_F(ProgrammeTest, AnnouncementLengthComesFromThePlanWhenTheDocumentHasNone) {
  setBranch();
  db->set(planPath(), planDoc({}, {scheduledAnnouncement("a1", "Kampanya", 9, 75)}));
  setAnnouncement("a1");
  auto recorder = watch();
  EXPECT_EQ(described(*recorder),
            std::vector<std::string>{"ok p 0 | @09:00 a1 'Kampanya' 1:15 stopAndResume"});
}

// Without playlists there are no song ids, so no song query and no sign-in happen. The
// announcement still follows its collection: it is absent at first, listed with the default 0:20
// once written, and gone again once inactive.
TEST_F(ProgrammeTest, AnnouncementsWithoutPlaylistsFollowTheCollection) {
  setBranch();
  db->set(planPath(), planDoc({}, {scheduledAnnouncement("a1", "Duyuru", 9)}));
  auto recorder = watch();
  EXPECT_EQ(db->openListeners(), 3u);  // branch, plan, announcements: no playlist listener
  setAnnouncement("a1");
  loop.runUntilIdle();
  setAnnouncement("a1", Json{{"isActive", false}});
  loop.runUntilIdle();
  EXPECT_EQ(described(*recorder),
            (std::vector<std::string>{"ok p 0", "ok p 0 | @09:00 a1 'Duyuru' 0:20 stopAndResume",
                                      "ok p 0"}));
  EXPECT_EQ(auth->signInCount(), 0);  // no song ids: no sign-in
}

// Neither x nor y has a document, so both segments drop out, yet the ok value still carries the
// announcement.
TEST_F(ProgrammeTest, AllPlaylistsMissingStillCarriesTheAnnouncements) {
  setBranch();
  db->set(planPath(), planDoc({scheduledPlaylist("x", 9), scheduledPlaylist("y", 10)},
                              {scheduledAnnouncement("a1", "Duyuru", 9)}));
  setAnnouncement("a1");
  auto recorder = watch();
  EXPECT_EQ(described(*recorder),
            std::vector<std::string>{"ok p 0 | @09:00 a1 'Duyuru' 0:20 stopAndResume"});
}

// A failed song query is not a stream error. The items keep their playlist lengths of 2:00 and
// 1:00, and one debug line records the fallback.
TEST_F(ProgrammeTest, FailingSongQueryCountsEverySongPlayable) {
  setBranch();
  db->set(planPath(), planDoc({scheduledPlaylist("l", 9)}));
  db->set(playlistPath("l"), playlistDoc("l", {mediaItem("s1", "2:00"), mediaItem("s2", "1:00")}));
  setSong("s1", Json{{"duration", 5}});  // would be 0:05 if the query answered
  db->failNextListen(DayProgramme::_songsCol(), "permission-denied");
  ScopedDebugLogCapture log;
  auto recorder = watch();
  EXPECT_EQ(described(*recorder), std::vector<std::string>{"ok p 0 | 09:00+60 s1(2:00) s2(1:00)"});
  EXPECT_TRUE(recorder->errors().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[Backend] watchPlaybackState: the song query failed, every song "
                             "counts as playable: permission-denied"});
}

// Refused sign-in opens no song query at all, and every item keeps its playlist length.
TEST_F(ProgrammeTest, RefusedSignInCountsEverySongPlayable) {
  setBranch();
  db->set(planPath(), planDoc({scheduledPlaylist("l", 9)}));
  db->set(playlistPath("l"), playlistDoc("l", {mediaItem("s1", "2:00")}));
  auth->refuseSignIn();
  auto recorder = watch();
  EXPECT_EQ(described(*recorder), std::vector<std::string>{"ok p 0 | 09:00+60 s1(2:00)"});
  EXPECT_EQ(db->openIdQueries(DayProgramme::_songsCol()).size(), 0u);
  EXPECT_TRUE(recorder->errors().empty());
}

// An empty user id, an empty branch id or a slash in an id throws at call time, before any
// listener opens.
TEST_F(ProgrammeTest, CallFailsAtOnceForAnInvalidVenue) {
  for (auto [userId, branchId] : {std::pair{"", "b"}, std::pair{"u", ""}, std::pair{"u/x", "b"}}) {
    venue.userId = userId;
    venue.branchId = branchId;
    EXPECT_THROW(source.watchPlaybackState(venue, day), std::invalid_argument)
        << userId << branchId;
  }
  EXPECT_EQ(db->listensOpened(), 0u);
}

// The stream is lazy: listening starts only with a subscriber, and then just for branch and plan
// here, since no plan document exists.
TEST_F(ProgrammeTest, NothingIsReadBeforeTheStreamIsListenedTo) {
  setBranch();
  auto stream = source.watchPlaybackState(venue, day);
  loop.runUntilIdle();
  EXPECT_EQ(db->listensOpened(), 0u);
  StreamRecorder<PlaybackStateUpdate> recorder(stream);
  loop.runUntilIdle();
  EXPECT_EQ(db->openListeners(), 2u);
}

// A world with two windows, songs in two chunks and one announcement.
class ProgrammeListeners : public ProgrammeTest {
 protected:
  // Forty song ids spread over l1 and l2 give the two song-query chunks counted in kSteady.
  void SetUp() override {
    setBranch();
    std::vector<Json> first;
    std::vector<Json> second;
    for (int i = 0; i < 40; ++i) {
      const auto id = "s" + std::to_string(i);
      (i < 20 ? first : second).push_back(mediaItem(id));
      setSong(id);
    }
    db->set(planPath(), planDoc({scheduledPlaylist("l1", 9), scheduledPlaylist("l2", 12)},
                                {scheduledAnnouncement("a1", "Duyuru", 10)}));
    db->set(playlistPath("l1"), playlistDoc("l1", first));
    db->set(playlistPath("l2"), playlistDoc("l2", second));
    setAnnouncement("a1");
  }

  // branch + plan + 2 playlists + 2 song chunks + announcements
  static constexpr std::size_t kSteady = 7;
};

// Song and announcement changes re-emit without opening any listener. values[1] shows s3 at 61
// seconds as 1:01, and values[3] shows l1's twenty tracks with s3 dropped.
TEST_F(ProgrammeListeners, ChangesBelowThePlaylistsRerunOnlyTheLastLevel) {
  auto recorder = watch();
  ASSERT_EQ(recorder->values().size(), 1u);
  EXPECT_EQ(db->openListeners(), kSteady);
  EXPECT_EQ(db->openIdQueries(DayProgramme::_songsCol()).size(), 2u);
  const auto opened = db->listensOpened();

  setSong("s3", Json{{"duration", 61}});
  loop.runUntilIdle();
  setAnnouncement("unrelated");  // any document of the collection reruns the level
  loop.runUntilIdle();
  setSong("s3", Json{{"isActive", false}});
  loop.runUntilIdle();

  ASSERT_EQ(recorder->values().size(), 4u);
  EXPECT_EQ(recorder->values()[1].segments[0].tracks[3].duration, "1:01");
  EXPECT_EQ(recorder->values()[3].segments[0].tracks.size(), 19u);
  EXPECT_EQ(db->listensOpened(), opened);
  EXPECT_EQ(db->openListeners(), kSteady);
}

// Cutting l2 to one song leaves 21 ids and one chunk, so two listeners open: the chunk and the
// announcements. The steady count falls by one, and the unchanged peak shows the old ones closed
// first.
TEST_F(ProgrammeListeners, PlaylistChangeReopensOnlyTheItemListeners) {
  auto recorder = watch();
  const auto opened = db->listensOpened();
  db->set(playlistPath("l2"), playlistDoc("l2", {mediaItem("s39")}));
  loop.runUntilIdle();
  ASSERT_EQ(recorder->values().size(), 2u);
  EXPECT_EQ(recorder->last().segments[1].tracks.size(), 1u);
  EXPECT_EQ(db->listensOpened(), opened + 2);  // 21 song ids: one chunk, and the announcements
  EXPECT_EQ(db->openListeners(), kSteady - 1);
  EXPECT_EQ(db->peakOpenListeners(), kSteady);
}

// A branch edit reopens everything below it, which is kSteady - 1 listeners. Holding the song
// listeners shows that the new value waits for every level, and the equal descriptions show that
// the rebuild reproduces the same programme.
TEST_F(ProgrammeListeners, BranchEditClosesEverythingBelowBeforeReopening) {
  auto recorder = watch();
  const auto opened = db->listensOpened();
  db->holdListeners(DayProgramme::_songsCol());
  db->merge(branchPath(), Json{{"planName", "Yeni ad"}});
  loop.runUntilIdle();
  // Nothing comes until every listener below has delivered again.
  EXPECT_EQ(recorder->values().size(), 1u);
  db->releaseListeners(DayProgramme::_songsCol());
  loop.runUntilIdle();
  ASSERT_EQ(recorder->values().size(), 2u);
  EXPECT_EQ(describe(recorder->values()[1]), describe(recorder->values()[0]));
  EXPECT_EQ(db->listensOpened(), opened + kSteady - 1);
  EXPECT_EQ(db->peakOpenListeners(), kSteady);
  EXPECT_EQ(db->openListeners(), kSteady);
}

// Deactivation leaves only the branch listener (values[1]), and reactivation rebuilds fully
// (values[2]). Removing the plan leaves branch and plan listening (values[3]). The new plan has no
// announcements, so no announcements listener opens.
TEST_F(ProgrammeListeners, NotOkBranchEndsTheLevelsBelowUntilItIsFixed) {
  auto recorder = watch();
  db->merge(branchPath(), Json{{"isActive", false}});
  loop.runUntilIdle();
  EXPECT_EQ(db->openListeners(), 1u);
  db->merge(branchPath(), Json{{"isActive", true}});
  loop.runUntilIdle();
  db->remove(planPath());
  loop.runUntilIdle();
  EXPECT_EQ(db->openListeners(), 2u);
  db->set(planPath(), planDoc({scheduledPlaylist("l1", 9)}));
  loop.runUntilIdle();
  ASSERT_EQ(recorder->values().size(), 5u);
  EXPECT_EQ(describe(recorder->values()[1]), kBranchDeactivated);
  EXPECT_TRUE(recorder->values()[2].ok);
  EXPECT_EQ(describe(recorder->values()[3]), kPlanMissing);
  EXPECT_EQ(recorder->last().segments.size(), 1u);
  EXPECT_EQ(db->openListeners(), 4u);  // branch, plan, one playlist, one song chunk
}

TEST_F(ProgrammeListeners, CancellingClosesEveryListener) {
  auto recorder = watch();
  EXPECT_EQ(db->openListeners(), kSteady);
  // The returned handle completes only once every listener has closed.
  auto cancelled = recorder->cancel();
  loop.runUntilIdle();
  EXPECT_TRUE(cancelled.done());
  EXPECT_EQ(db->openListeners(), 0u);
}

// Sign-in is still pending at the cancel, and once its delay passes no listener opens late and no
// failure goes unhandled.
TEST_F(ProgrammeListeners, CancellingWhileSignInIsPendingLeavesNothingOpen) {
  auth->setSignInDelay(std::chrono::seconds(5));
  auto recorder = watch();
  EXPECT_TRUE(recorder->values().empty());
  auto cancelled = recorder->cancel();
  loop.runUntilIdle();
  loop.advance(std::chrono::seconds(10));
  EXPECT_TRUE(cancelled.done());
  EXPECT_EQ(db->openListeners(), 0u);
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

TEST_F(ProgrammeListeners, ListenerErrorsReachTheSubscriberAndTheStreamGoesOn) {
  auto recorder = watch();
  for (const auto& path : {branchPath(), planPath(), playlistPath("l1")}) {
    // path[2] selects the collection segment of each path, so the errors name branches, plans and
    // playlists.
    db->failListeners(path, "unavailable " + path[2]);
  }
  loop.runUntilIdle();
  EXPECT_EQ(recorder->errors(),
            (std::vector<std::string>{"unavailable branches", "unavailable plans",
                                      "unavailable playlists"}));
  // These errors reach the subscriber but close nothing, and a later song change still emits.
  EXPECT_EQ(recorder->values().size(), 1u);  // nothing rebuilt because of them
  EXPECT_EQ(db->openListeners(), kSteady);
  setSong("s0", Json{{"duration", 3}});
  loop.runUntilIdle();
  EXPECT_EQ(recorder->values().size(), 2u);
}

// A song-query error falls back to every song being playable, so s1 returns and l1 has 20 tracks.
// The next query result replaces the fallback, giving 18 once s2 is also inactive.
TEST_F(ProgrammeListeners, SongQueryErrorsFallBackAndTheNextResultReplacesThem) {
  auto recorder = watch();
  setSong("s1", Json{{"isActive", false}});
  loop.runUntilIdle();
  ASSERT_EQ(recorder->last().segments[0].tracks.size(), 19u);
  db->failListeners(DayProgramme::_songsCol(), "unavailable");
  loop.runUntilIdle();
  EXPECT_EQ(recorder->last().segments[0].tracks.size(), 20u);  // every song playable again
  setSong("s2", Json{{"isActive", false}});
  loop.runUntilIdle();
  EXPECT_EQ(recorder->last().segments[0].tracks.size(), 18u);
  EXPECT_TRUE(recorder->errors().empty());
}

// Listeners that let go a few milliseconds after their cancellation, as a real client's do:
// however edits follow each other, the old listeners have gone before new ones open.
struct EditSequenceCase {
  const char* name;
  std::vector<std::vector<char>> turns;  // per loop turn: 'b' branch edit, 'p' plan edit
  // Gives song queries a long release delay and cancels right after the edits, to check that the
  // cancel waits for them.
  bool cancelMidway = false;
  friend void PrintTo(const EditSequenceCase& c, std::ostream* os) { *os << c.name; }
};

class DayProgrammeEditSequences : public ProgrammeListeners,
                                  public ::testing::WithParamInterface<EditSequenceCase> {};

TEST_P(DayProgrammeEditSequences, NeverHoldMoreListenersThanTheSteadyCount) {
  // Every listener lets go 4 ms after cancellation. The 50 ms wait settles the first build, and
  // each turn advances only 1 ms, so edits land while old listeners are still releasing.
  db->setReleaseDelay(std::chrono::milliseconds(4));
  if (GetParam().cancelMidway)
    db->setReleaseDelay(DayProgramme::_songsCol(), std::chrono::milliseconds(60));
  auto recorder = watch();
  loop.advance(std::chrono::milliseconds(50));
  ASSERT_EQ(db->openListeners(), kSteady);
  // Numbering the edits makes each written value differ from the last, so every edit is a real
  // change.
  int edits = 0;
  for (const auto& turn : GetParam().turns) {
    for (char edit : turn) {
      ++edits;
      if (edit == 'b') {
        db->merge(branchPath(), Json{{"planName", "Ad " + std::to_string(edits)}});
      } else {
        db->set(planPath(),
                planDoc({scheduledPlaylist("l1", 9), scheduledPlaylist("l2", 12)},
                        {scheduledAnnouncement("a1", "D" + std::to_string(edits), 10)}));
      }
    }
    loop.advance(std::chrono::milliseconds(1));
  }
  if (GetParam().cancelMidway) {
    // The song queries being replaced take long to let go: the cancel waits for them.
    auto cancelled = recorder->cancel();
    // Polls in 1 ms steps for up to 200 ms, which is well past the 60 ms song release.
    for (int ms = 0; ms < 200 && !cancelled.done(); ++ms)
      loop.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(cancelled.done());
    EXPECT_EQ(db->openListeners(), 0u) << "the cancel completed before everything let go";
  } else {
    // 100 ms covers every 4 ms release and the rebuilds that follow it.
    loop.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(db->openListeners(), kSteady);
    EXPECT_EQ(recorder->last().segments.size(), 2u);
    EXPECT_EQ(recorder->last().announcements.size(), 1u);
  }
  // The peak check shows that new listeners always waited for the old ones to let go.
  EXPECT_LE(db->peakOpenListeners(), kSteady);
  EXPECT_TRUE(recorder->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , DayProgrammeEditSequences,
    ::testing::Values(EditSequenceCase{"PlanThenBranchInOneTurn", {{'p', 'b'}}},
                      EditSequenceCase{"BranchThenPlanInOneTurn", {{'b', 'p'}}},
                      EditSequenceCase{"ThreeInOneTurn", {{'p', 'b', 'p'}}},
                      EditSequenceCase{"TurnAfterTurn", {{'p'}, {'b'}, {'p'}, {'b'}}},
                      EditSequenceCase{"CancelMidRebuild", {{'p'}}, true}),
    [](const auto& test) { return std::string(test.param.name); });

struct BadDocumentCase {
  const char* name;
  int level;  // 1 branch, 2 plan, 3 playlist
  // Written with set, so it replaces the level's whole document.
  Json data;
  friend void PrintTo(const BadDocumentCase& c, std::ostream* os) { *os << c.name; }
};

class DayProgrammeBadDocuments : public ProgrammeListeners,
                                 public ::testing::WithParamInterface<BadDocumentCase> {};

// A bad document fails its level; what was built before stays and keeps producing.
TEST_P(DayProgrammeBadDocuments, FailTheirLevelAndKeepTheEarlierProgramme) {
  // One error, no new value and no new listener: the failing level keeps its old listeners and the
  // earlier programme.
  auto recorder = watch();
  const auto opened = db->listensOpened();
  const auto& param = GetParam();
  const DocumentPath path = param.level == 1   ? branchPath()
                            : param.level == 2 ? planPath()
                                               : playlistPath("l1");
  db->set(path, param.data);
  loop.runUntilIdle();
  EXPECT_EQ(recorder->errors().size(), 1u);
  EXPECT_EQ(recorder->values().size(), 1u);
  EXPECT_EQ(db->listensOpened(), opened);

  // A later song change still rebuilds from the earlier branch, plan and playlists: both segments
  // remain, and l1 has s0 dropped.
  setSong("s0", Json{{"isActive", false}});
  loop.runUntilIdle();
  ASSERT_EQ(recorder->values().size(), 2u);
  EXPECT_EQ(recorder->last().segments.size(), 2u);
  EXPECT_EQ(recorder->last().segments[0].tracks.size(), 19u);
}

// Each row breaks one rule: a non-boolean isActive or flag, a non-text planId or planName, a slash
// in planId, a plan list given as text, a fractional start, an empty playlist id, or a playlist or
// item without an id.
INSTANTIATE_TEST_SUITE_P(
    , DayProgrammeBadDocuments,
    ::testing::Values(
        BadDocumentCase{"BranchActivityText", 1,
                        Json::parse(R"({"isActive": "yes", "planId": "p"})")},
        BadDocumentCase{"BranchPlanIdNumber", 1, Json::parse(R"({"planId": 7})")},
        BadDocumentCase{"BranchPlanNameNumber", 1,
                        Json::parse(R"({"planId": "p", "planName": 1})")},
        BadDocumentCase{"BranchFlagText", 1,
                        Json::parse(R"({"planId": "p", "canChangePlaylistSongs": "1"})")},
        BadDocumentCase{"BranchPlanIdWithSlash", 1, Json::parse(R"({"planId": "a/b"})")},
        BadDocumentCase{"PlanListOfText", 2, Json::parse(R"({"allDaysPlaylists": "x"})")},
        BadDocumentCase{"PlanRealStart", 2, Json::parse(R"({"allDaysPlaylists": [
            {"playlist": {"playlistId": "l1"}, "startTimeMs": 1.5}]})")},
        BadDocumentCase{"PlanEmptyPlaylistId", 2, Json::parse(R"({"allDaysPlaylists": [
            {"playlist": {"playlistId": ""}}]})")},
        BadDocumentCase{"PlaylistWithoutId", 3, Json::parse(R"({"entries": []})")},
        BadDocumentCase{"PlaylistItemWithoutId", 3,
                        Json::parse(R"({"id": "l1", "entries": [{"item": {"title": "x"}}]})")}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tevano::testing::programme
