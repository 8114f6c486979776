#include "app/model/venue_model.h"

#include <gtest/gtest.h>

namespace tevano {
namespace {

TEST(VenueTest, StoredFormRoundTripsInKeyOrder) {
  const Venue venue{
      .code = "KDK-01",
      .userId = "u1",
      .branchId = "b1",
      .branchName = "Kadıköy Şubesi",
      .planId = "p1",
      .planName = "Hafta İçi Yayın Planı",
      .canChangePlaylistSongs = true,
  };
  const std::string stored = venue.toJson().dump();
  EXPECT_EQ(stored,
            R"({"code":"KDK-01","userId":"u1","branchId":"b1","branchName":"Kadıköy Şubesi",)"
            R"("planId":"p1","planName":"Hafta İçi Yayın Planı","canChangePlaylistSongs":true})");
  const Venue read = Venue::fromJson(Json::parse(stored));
  EXPECT_EQ(read.code, venue.code);
  EXPECT_EQ(read.userId, venue.userId);
  EXPECT_EQ(read.branchId, venue.branchId);
  EXPECT_EQ(read.branchName, venue.branchName);
  EXPECT_EQ(read.planId, venue.planId);
  EXPECT_EQ(read.planName, venue.planName);
  EXPECT_TRUE(read.canChangePlaylistSongs);
}

TEST(VenueTest, MissingKeysHaveDefaults) {
  const Venue venue = Venue::fromJson(Json::parse(R"({"branchName": null, "planId": "p"})"));
  EXPECT_EQ(venue.branchName, "");
  EXPECT_EQ(venue.planId, "p");
  EXPECT_FALSE(venue.canChangePlaylistSongs);
}

TEST(VenueTest, WrongKindsFail) {
  for (const char* document : {R"({"branchName": 7})", R"({"canChangePlaylistSongs": "true"})",
                               R"({"canChangePlaylistSongs": 1})", R"([])"}) {
    EXPECT_THROW(Venue::fromJson(Json::parse(document)), TypeError) << document;
  }
}

}  // namespace
}  // namespace tevano
