/*
 * Disposes the engine at each moment from 0 to 3 s in 50 ms steps, for each of four ways of
 * starting playback, while the stream link, cache download, keep-awake lock and player calls all
 * answer late. Each case gets its own player factory, so the counts of released players, timers
 * and listeners belong to that engine alone. A minute after the dispose, it checks that nothing
 * called a released player and that no lock, wait or listener remains.
 */
#include <gtest/gtest.h>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

// Every moment of a play, an announcement and a manual pick, with every facility answering
// late: a dispose at that moment never reaches a released player and leaves nothing behind.
TEST_F(PlayerVmTest, DisposingAtAnyMomentNeverTouchesAReleasedPlayer) {
  enum class Scene { scheduledJoin, stopAnnouncement, duckAnnouncement, manualPick };
  const auto n = announcementItem("n", "0:02");
  lasts(n);
  source->setStreamUrlDelay(100ms);
  cache->setDownloadDelay(300ms);
  lock->setDelay(30ms);
  advanceTo(10h);
  for (const Scene scene : {Scene::scheduledJoin, Scene::stopAnnouncement, Scene::duckAnnouncement,
                            Scene::manualPick}) {
    // There are 4 scenes and 61 moments (0, 50 ms, … 3 s), so 244 engines are created and each is
    // disposed once.
    for (Duration at = 0ms; at <= 3s; at += 50ms) {
      SCOPED_TRACE(static_cast<int>(scene));
      SCOPED_TRACE(at.count());
      auto factory = std::make_shared<testing::FakeAudioPlayerFactory>();
      factory->defaults().callDelay = 20ms;
      factory->defaults().playingAfter = 200ms;
      // Reuses the fixture's length lookup, so the announcement's media ends after its 2 seconds
      // on these players too.
      factory->defaults().lengthOf = players->defaults().lengthOf;
      auto engine = PlayerVm::create(source, {factory, cache, lock});
      const Duration now = timeOfDay();
      const std::vector<PlaylistSegment> segments{window(9h, 600min, {song("x", "7:00")})};
      switch (scene) {
        case Scene::scheduledJoin:
          engine->start(venue, segments, "p", {}).detach();
          break;
        case Scene::stopAnnouncement:
        case Scene::duckAnnouncement:
          engine
              ->start(venue, segments, "p",
                      {announcementAt(now + 500ms,
                                      scene == Scene::stopAnnouncement
                                          ? AnnouncementInterruptMode::stopAndResume
                                          : AnnouncementInterruptMode::duckAndPlay,
                                      n)})
              .detach();
          break;
        case Scene::manualPick:
          engine->playManualAt(venue, {song("m1", "0:01"), song("m2", "0:01")}, 0).detach();
          break;
      }
      loop.advance(at);
      engine->dispose();
      // A virtual minute lets every delayed answer that was in flight arrive, so a late callback
      // into a released player shows up in the counts below.
      loop.advance(1min);
      EXPECT_EQ(factory->callsAfterRelease(), 0);
      EXPECT_TRUE(factory->allReleased());
      EXPECT_EQ(factory->activeTimers(), 0);
      EXPECT_EQ(factory->activeListeners(), 0u);
      EXPECT_EQ(engine->pendingWaits(), 0u);
      EXPECT_FALSE(lock->isOn());
    }
  }
}

}  // namespace
}  // namespace tevano
