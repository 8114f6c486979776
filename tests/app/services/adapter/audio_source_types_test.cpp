/*
 * Checks the value types the audio source reports with. AudioSourceException exposes its message
 * through what() and sets notFound only when it is passed. PlaybackStateUpdate::failure carries
 * just a message and leaves every other field empty or false, while success has no message and
 * accepts empty lists. ClaimResult splits the same way.
 */
#include <gtest/gtest.h>

#include <exception>

#include "app/services/audio_source.h"

namespace tevano {
namespace {

TEST(AudioSourceExceptionTest, NotFoundOnlyWhenGiven) {
  AudioSourceException plain("Oynatma linki alınamadı.");
  EXPECT_EQ(plain.message, "Oynatma linki alınamadı.");
  // what() returns the same bytes as message, non-ASCII letters included.
  EXPECT_STREQ(plain.what(), "Oynatma linki alınamadı.");
  EXPECT_FALSE(plain.notFound);

  // Survives being thrown and caught by copy.
  try {
    throw AudioSourceException("Şarkı yok", true);
  } catch (const AudioSourceException& e) {
    AudioSourceException copy = e;
    EXPECT_EQ(copy.message, "Şarkı yok");
    EXPECT_TRUE(copy.notFound);
  }
}

TEST(PlaybackStateUpdateTest, FailureCarriesOnlyItsReason) {
  auto update = PlaybackStateUpdate::failure("Bugün için yayın planı yok.");
  EXPECT_FALSE(update.ok);
  EXPECT_EQ(update.message, "Bugün için yayın planı yok.");
  EXPECT_TRUE(update.segments.empty());
  EXPECT_TRUE(update.announcements.empty());
  EXPECT_EQ(update.planId, "");
  EXPECT_FALSE(update.canChangePlaylistSongs);
}

// An update with no segments and no announcements is still ok; emptiness is not a failure.
TEST(PlaybackStateUpdateTest, SuccessHasNoMessageAndMayBeEmpty) {
  auto empty = PlaybackStateUpdate::success({}, {}, "plan-1", true);
  EXPECT_TRUE(empty.ok);
  EXPECT_FALSE(empty.message.has_value());
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.planId, "plan-1");
  EXPECT_TRUE(empty.canChangePlaylistSongs);
}

TEST(ClaimResultTest, SuccessHasNoMessageFailureHasOne) {
  EXPECT_TRUE(ClaimResult::success().ok);
  EXPECT_FALSE(ClaimResult::success().message.has_value());
  auto refused = ClaimResult::failure("Bu şube başka bir cihazda açık.");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Bu şube başka bir cihazda açık.");
}

}  // namespace
}  // namespace tevano
