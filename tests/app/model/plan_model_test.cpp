#include "app/model/plan_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/time_zone.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;

Json playlistAt(const std::string& id, std::int64_t startMs = 0) {
  return Json{{"playlist", {{"playlistId", id}, {"playlistName", id}}},
              {"startTimeMs", startMs},
              {"durationMs", 3'600'000}};
}

Json announcementAt(const std::string& id, std::chrono::milliseconds fireTime) {
  return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", id}}},
              {"fireTimeMs", fireTime.count()}};
}

std::vector<std::string> ids(const std::optional<PlanDayOption>& option) {
  std::vector<std::string> result;
  if (option) {
    for (const auto& p : option->playlists) result.push_back(p.playlist.playlistId);
  }
  return result;
}

std::vector<std::string> ids(const std::vector<ScheduledAnnouncement>& announcements) {
  std::vector<std::string> result;
  for (const auto& a : announcements) result.push_back(a.announcement.announcementId);
  return result;
}

// The PC's zone is UTC+3 unless a test says otherwise; 15 May 2024 is a Wednesday.
class PlanTest : public testing::Test {
 protected:
  static DateTime date(int day) { return DateTime::local(2024, 5, day); }
  static std::int64_t midnightUtc3Ms(int day) {
    return DateTime::local(2024, 5, day, 0, 0, 0, 0, 0, TimeZone::fixed(3h))
        .millisecondsSinceEpoch();
  }

  ScopedLocalTimeZone zone_{TimeZone::fixed(3h)};
};

TEST_F(PlanTest, PlanWithOnlyAnIdHasEmptyLayers) {
  const Plan plan = Plan::fromJson(Json{{"id", "p"}});
  EXPECT_EQ(plan.id, "p");
  EXPECT_EQ(plan.name, "");
  EXPECT_FALSE(plan.specificDate);
  for (int day = 13; day <= 19; ++day) {
    EXPECT_FALSE(plan.optionForDate(date(day)));
    EXPECT_TRUE(plan.scheduledAnnouncementsForDate(date(day)).empty());
  }
}

TEST_F(PlanTest, MostSpecificLayerWithPlaylistsWins) {
  const struct {
    const char* what;
    Json document;
    int day;
    std::vector<std::string> playlists;
  } cases[] = {
      {"weekday list on its weekday",
       {{"allDaysPlaylists", {playlistAt("all")}},
        {"weekDaysPlaylists", {{"3", {playlistAt("wed", 0), playlistAt("wed2", 7'200'000)}}}}},
       15,
       {"wed", "wed2"}},
      {"every day on another weekday",
       {{"allDaysPlaylists", {playlistAt("all")}},
        {"weekDaysPlaylists", {{"3", {playlistAt("wed")}}}}},
       16,
       {"all"}},
      {"specific date first",
       {{"allDaysPlaylists", {playlistAt("all")}},
        {"weekDaysPlaylists", {{"3", {playlistAt("wed")}}}},
        {"specificDate", midnightUtc3Ms(15)},
        {"specificDatePlaylists", {playlistAt("date")}}},
       15,
       {"date"}},
      {"specific date without playlists falls through to the weekday",
       {{"allDaysPlaylists", {playlistAt("all")}},
        {"weekDaysPlaylists", {{"3", {playlistAt("wed")}}}},
        {"specificDate", midnightUtc3Ms(15)}},
       15,
       {"wed"}},
      {"then to every day",
       {{"allDaysPlaylists", {playlistAt("all")}}, {"specificDate", midnightUtc3Ms(15)}},
       15,
       {"all"}},
      {"an empty weekday list makes no entry",
       {{"allDaysPlaylists", {playlistAt("all")}}, {"weekDaysPlaylists", {{"3", Json::array()}}}},
       15,
       {"all"}},
      {"a null weekday list makes no entry",
       {{"allDaysPlaylists", {playlistAt("all")}}, {"weekDaysPlaylists", {{"3", nullptr}}}},
       15,
       {"all"}},
      {"a weekday name is skipped whatever it holds",
       {{"weekDaysPlaylists", {{"Wednesday", 42}, {"1", {playlistAt("mon")}}}}},
       13,
       {"mon"}},
      {"a key with a leading space reads as its number",
       {{"weekDaysPlaylists", {{" 2", {playlistAt("tue")}}}}},
       14,
       {"tue"}},
      {"a key with a plus sign reads as its number",
       {{"weekDaysPlaylists", {{"+2", {playlistAt("tue")}}}}},
       14,
       {"tue"}},
      {"2.0 is no integer key", {{"weekDaysPlaylists", {{"2.0", {playlistAt("tue")}}}}}, 14, {}},
      {"a later key for the same number replaces the entry",
       {{"weekDaysPlaylists", {{"2", {playlistAt("first")}}, {"+2", {playlistAt("second")}}}}},
       14,
       {"second"}},
      {"a later empty list for the same number keeps the entry",
       {{"weekDaysPlaylists", {{"2", {playlistAt("first")}}, {"02", Json::array()}}}},
       14,
       {"first"}},
      {"weekday 7 is Sunday", {{"weekDaysPlaylists", {{"7", {playlistAt("sun")}}}}}, 19, {"sun"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Plan plan = Plan::fromJson(c.document);
    EXPECT_EQ(ids(plan.optionForDate(date(c.day))), c.playlists);
  }
}

TEST_F(PlanTest, PlaylistsForTypeAsksOneLayer) {
  const Plan plan = Plan::fromJson(Json{{"allDaysPlaylists", {playlistAt("all")}},
                                        {"weekDaysPlaylists", {{"3", {playlistAt("wed")}}}},
                                        {"specificDate", midnightUtc3Ms(16)},
                                        {"specificDatePlaylists", {playlistAt("date")}}});
  EXPECT_FALSE(plan.playlistsForType(PlanType::specificDate, date(15)));
  EXPECT_EQ(plan.playlistsForType(PlanType::specificDate, date(16))->at(0).playlist.playlistId,
            "date");
  EXPECT_EQ(plan.playlistsForType(PlanType::weekDays, date(15))->at(0).playlist.playlistId, "wed");
  EXPECT_FALSE(plan.playlistsForType(PlanType::weekDays, date(16)));
  EXPECT_EQ(plan.playlistsForType(PlanType::allDays, date(16))->at(0).playlist.playlistId, "all");
}

TEST_F(PlanTest, SpecificDateIsReadInThePcZone) {
  // Stored as the instant of midnight at UTC+3 on 15 May.
  const Json document{{"specificDate", midnightUtc3Ms(15)},
                      {"specificDatePlaylists", {playlistAt("date")}}};
  {
    const Plan plan = Plan::fromJson(document);
    EXPECT_TRUE(plan._matchesSpecificDate(date(15)));
    EXPECT_TRUE(plan._matchesSpecificDate(DateTime::local(2024, 5, 15, 23, 59)));
    EXPECT_FALSE(plan._matchesSpecificDate(date(14)));
  }
  {
    const ScopedLocalTimeZone utcPc(TimeZone::utc());
    const Plan plan = Plan::fromJson(document);
    EXPECT_EQ(plan.specificDate->toString(), "2024-05-14T21:00:00.000000+00:00");
    EXPECT_TRUE(plan._matchesSpecificDate(DateTime::local(2024, 5, 14)));
    EXPECT_FALSE(plan._matchesSpecificDate(DateTime::local(2024, 5, 15)));
    EXPECT_EQ(ids(plan.optionForDate(DateTime::local(2024, 5, 14))),
              std::vector<std::string>{"date"});
    EXPECT_FALSE(plan.optionForDate(DateTime::local(2024, 5, 15)));
  }
}

TEST_F(PlanTest, AnnouncementsOfAllLayersAddUpInFireTimeOrder) {
  const Plan plan = Plan::fromJson(Json{
      {"allDaysAnnouncements", {announcementAt("all-9", 9h), announcementAt("all-7", 7h)}},
      {"weekDaysAnnouncements",
       {{"3", {announcementAt("wed-8", 8h), announcementAt("wed-9", 9h)}},
        {"4", {announcementAt("thu-6", 6h)}}}},
      {"specificDate", midnightUtc3Ms(15)},
      {"specificDateAnnouncements", {announcementAt("date-9", 9h), announcementAt("all-7", 7h)}}});
  EXPECT_EQ(ids(plan.scheduledAnnouncementsForDate(date(15))),
            (std::vector<std::string>{"all-7", "all-7", "wed-8", "all-9", "wed-9", "date-9"}));
  EXPECT_EQ(ids(plan.scheduledAnnouncementsForDate(date(16))),
            (std::vector<std::string>{"thu-6", "all-7", "all-9"}));
  EXPECT_EQ(ids(plan.allDaysAnnouncements), (std::vector<std::string>{"all-9", "all-7"}));
}

TEST_F(PlanTest, ScheduledPartsReadTheirDefaultsAndMode) {
  const struct {
    Json mode;
    AnnouncementInterruptMode expected;
  } modes[] = {
      {"duckAndPlay", AnnouncementInterruptMode::duckAndPlay},
      {"stopAndResume", AnnouncementInterruptMode::stopAndResume},
      {"DuckAndPlay", AnnouncementInterruptMode::stopAndResume},
      {1, AnnouncementInterruptMode::stopAndResume},
      {Json::array({"duckAndPlay"}), AnnouncementInterruptMode::stopAndResume},
      {nullptr, AnnouncementInterruptMode::stopAndResume},
  };
  for (const auto& m : modes) {
    EXPECT_EQ(ScheduledAnnouncement::fromJson(Json{{"mode", m.mode}}).mode, m.expected)
        << m.mode.dump();
  }

  const auto announcement = ScheduledAnnouncement::fromJson(Json::object());
  EXPECT_EQ(announcement.announcement.announcementId, "");
  EXPECT_EQ(announcement.fireTime, 0ms);
  EXPECT_EQ(announcement.length, 0ms);

  const auto playlist =
      ScheduledPlaylist::fromJson(Json{{"startTimeMs", -5}, {"durationMs", 90'000'000}});
  EXPECT_EQ(playlist.playlist.playlistId, "");
  EXPECT_EQ(playlist.startTime, -5ms);
  EXPECT_EQ(playlist.duration, 25h);
}

TEST_F(PlanTest, WrongKindsRejectTheWholePlan) {
  const Json scheduled = playlistAt("a");
  const Json documents[] = {
      {{"id", 1}},
      {{"name", false}},
      {{"allDaysPlaylists", {{{"playlist", scheduled["playlist"]}, {"startTimeMs", 0.0}}}}},
      {{"allDaysPlaylists", {scheduled, nullptr}}},
      {{"allDaysPlaylists", scheduled}},
      {{"specificDatePlaylists", {{{"durationMs", "60000"}}}}},
      {{"allDaysAnnouncements", {{{"lengthMs", 1.5}}}}},
      {{"specificDateAnnouncements", {{{"announcement", "a"}}}}},
      {{"allDaysPlaylists", {{{"playlist", {{"playlistId", 3}}}}}}},
      {{"weekDaysPlaylists", Json::array()}},
      {{"weekDaysPlaylists", {{"3", scheduled}}}},
      {{"weekDaysPlaylists", {{"3", {nullptr}}}}},
      {{"weekDaysAnnouncements", {{"1", {{{"fireTimeMs", 0.0}}}}}}},
      {{"specificDate", 1.7e12}},
      {{"specificDate", "2024-05-15"}},
  };
  for (const Json& document : documents) {
    EXPECT_THROW(Plan::fromJson(document), TypeError) << document.dump();
  }
  EXPECT_THROW(Plan::fromJson(Json{{"specificDate", 8'640'000'000'000'001}}), std::out_of_range);
}

TEST_F(PlanTest, WritesItsDocumentFormAndReadsItBack) {
  const Plan plan = Plan::fromJson(Json::parse(R"({
    "name": "Hafta İçi", "id": "p1",
    "weekDaysPlaylists": {"+2": [{"playlist": {"playlistId": "x"}, "startTimeMs": 1000}],
                          "1": [{"durationMs": 5}]},
    "allDaysAnnouncements": [{"mode": "duckAndPlay", "fireTimeMs": 3000, "lengthMs": 30000,
                              "announcement": {"announcementTitle": "Kapanış"}}]
  })"));
  EXPECT_EQ(plan.toJson().dump(),
            R"({"id":"p1","name":"Hafta İçi","allDaysPlaylists":[],)"
            R"("weekDaysPlaylists":{"2":[{"playlist":{"playlistId":"x","playlistName":""},)"
            R"("startTimeMs":1000,"durationMs":0}],"1":[{"playlist":{"playlistId":"",)"
            R"("playlistName":""},"startTimeMs":0,"durationMs":5}]},"specificDate":null,)"
            R"("specificDatePlaylists":[],"allDaysAnnouncements":[{"announcement":)"
            R"({"announcementId":"","announcementTitle":"Kapanış"},"fireTimeMs":3000,)"
            R"("lengthMs":30000,"mode":"duckAndPlay"}],"weekDaysAnnouncements":{},)"
            R"("specificDateAnnouncements":[]})");
  EXPECT_EQ(Plan::fromJson(plan.toJson()).toJson(), plan.toJson());

  const Plan dated = Plan::fromJson(Json{{"specificDate", midnightUtc3Ms(15) + 1}});
  EXPECT_EQ(dated.toJson()["specificDate"], midnightUtc3Ms(15) + 1);
  EXPECT_EQ(*Plan::fromJson(dated.toJson()).specificDate, *dated.specificDate);
}

}  // namespace
}  // namespace tevano
