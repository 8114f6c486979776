#include "app/vm/player_route_coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/vm/music_vm.h"
#include "app/vm/player_vm_fixture.h"
#include "app/vm/venue_vm.h"

namespace tevano {
namespace {

// The player route on the virtual-time loop: a real VenueVm, MusicVm and PlayerVm over the fake
// backend adapter and fake players, each view-model made on its first read as the route scope
// makes them.
class PlayerRouteCoordinatorTest : public ::testing::Test {
 protected:
  TestLoop loop;
  ScopedLocalTimeZone zone{TimeZone::fixed(3h)};
  ScopedDebugLogCapture log;
  std::shared_ptr<testing::FakeAudioSource> source;
  std::shared_ptr<testing::FakeKeyValueStore> store;
  std::shared_ptr<testing::FakeAudioPlayerFactory> players;
  std::shared_ptr<testing::FakeMediaCache> cache = std::make_shared<testing::FakeMediaCache>();
  std::shared_ptr<testing::FakeKeepAwake> lock = std::make_shared<testing::FakeKeepAwake>();
  std::shared_ptr<VenueVm> venueVm;
  std::shared_ptr<MusicVm> musicVm;
  std::shared_ptr<PlayerVm> playerVm;
  int playerMade = 0;
  std::unique_ptr<PlayerRouteCoordinator> route;

  static Venue branch() {
    return Venue{.code = "K1",
                 .userId = "u1",
                 .branchId = "b1",
                 .branchName = "Kadıköy Şubesi",
                 .planId = "p1",
                 .canChangePlaylistSongs = true};
  }

  void SetUp() override {
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(
        std::make_shared<testing::FakeKeyValueStore>(
            std::map<std::string, std::string>{{DeviceIdentity::kStorageKey, "dev1"}}),
        std::make_shared<testing::FakeSecureRandom>());
    renew();
  }

  void TearDown() override {
    close();
    EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
    DeviceIdentity::resetForTesting();
  }

  void close() {
    route.reset();
    if (playerVm) playerVm->dispose();
    if (musicVm) musicVm->dispose();
    if (venueVm) venueVm->dispose();
    loop.advance(10min);
  }

  // The next case of a table: new view-models over a new backend and new players.
  void renew() {
    close();
    source = std::make_shared<testing::FakeAudioSource>();
    store = std::make_shared<testing::FakeKeyValueStore>();
    players = std::make_shared<testing::FakeAudioPlayerFactory>();
    venueVm = std::make_shared<VenueVm>(source, store);
    musicVm.reset();
    playerVm.reset();
    playerMade = 0;
  }

  // A stored branch, restored and claimed (or refused with `refusal`).
  void restore(std::optional<std::string> refusal = std::nullopt) {
    store->put(VenueVm::kStorageKey, branch().toJson().dump());
    if (refusal) source->scriptClaims({ClaimResult::failure(*refusal)});
    auto restoring = venueVm->loadPersisted();
    loop.runUntilIdle();
  }

  PlayerRouteCoordinator::Scope scope() {
    return {.venueVm = venueVm,
            .musicVm =
                [this] {
                  if (!musicVm) musicVm = std::make_shared<MusicVm>(source);
                  return musicVm;
                },
            .playerVm =
                [this] {
                  if (!playerVm) {
                    ++playerMade;
                    playerVm = PlayerVm::create(source, {players, cache, lock});
                  }
                  return playerVm;
                }};
  }

  // The route of a restored branch, its first state shown.
  void open(std::optional<std::string> refusal = std::nullopt) {
    restore(std::move(refusal));
    route = std::make_unique<PlayerRouteCoordinator>(scope());
    route->frameShown();
    loop.runUntilIdle();
  }

  void emitProgramme(std::vector<PlaylistMediaItem> tracks,
                     std::vector<ResolvedScheduledAnnouncement> announcements = {},
                     bool canChange = true, std::string planId = "p1") {
    source->emitPlaybackState(PlaybackStateUpdate::success({window(0h, 24h, std::move(tracks))},
                                                           std::move(announcements),
                                                           std::move(planId), canChange));
    loop.runUntilIdle();
  }

  static std::string ids(const std::vector<PlaylistMediaItem>& items) {
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item.id;
    return joined;
  }

  // What the engine holds, in one line. Of scheduled playback only whether something sounds:
  // which track does is the clock's.
  static std::string told(const PlayerVm& engine) {
    std::vector<PlaylistMediaItem> segmentTracks;
    for (const auto& segment : engine.segments()) {
      segmentTracks.insert(segmentTracks.end(), segment.tracks.begin(), segment.tracks.end());
    }
    std::vector<PlaylistMediaItem> announcements;
    for (const auto& announcement : engine.scheduledAnnouncements()) {
      announcements.push_back(announcement.item);
    }
    const bool manual = engine.mode() == PlayerMode::manual;
    const auto current = engine.manualNowPlaying();
    const std::string playing =
        manual ? (current ? current->id : "") : (engine.nowPlaying() ? "yes" : "");
    return std::string(manual ? "manual" : "scheduled") + (engine.isRunning() ? " running" : "") +
           (engine.isSilent() ? " silent" : "") + " playing=" + playing +
           " segments=" + ids(segmentTracks) + " plan=" + engine.planId() +
           " queue=" + ids(engine.manualQueue()) + " announcements=" + ids(announcements);
  }
};

// Where the engine stands and what the programme becomes decide what it is told: a programme
// that cannot be read neither stops it nor leaves manual mode, and a plan closed to changes
// ends manual mode.
TEST_F(PlayerRouteCoordinatorTest, AProgrammeChangeTellsTheEngineWhatFollows) {
  enum class Before { stopped, running, manual };
  enum class Change { newPlan, closedPlan, unreadable };
  struct Case {
    Before before;
    Change change;
    std::string engine;
  };
  const std::vector<Case> cases = {
      {Before::stopped, Change::newPlan,
       "scheduled playing= segments= plan= queue= announcements=n2"},
      {Before::stopped, Change::closedPlan,
       "scheduled playing= segments= plan= queue= announcements=n2"},
      {Before::stopped, Change::unreadable,
       "scheduled playing= segments= plan= queue= announcements="},
      {Before::running, Change::newPlan,
       "scheduled running playing=yes segments=a,b,c plan=p9 queue= announcements=n2"},
      {Before::running, Change::closedPlan,
       "scheduled running playing=yes segments=a,b,c plan=p9 queue= announcements=n2"},
      {Before::running, Change::unreadable,
       "scheduled running silent playing= segments= plan= queue= announcements="},
      {Before::manual, Change::newPlan,
       "manual playing=b segments= plan= queue=a,b,c announcements=n2"},
      {Before::manual, Change::closedPlan,
       "scheduled playing= segments= plan= queue=a,b announcements=n2"},
      {Before::manual, Change::unreadable,
       "manual playing=b segments= plan= queue=a,b announcements="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    renew();
    open();
    emitProgramme({song("a"), song("b")});
    if (c.before == Before::running) route->start();
    if (c.before == Before::manual) {
      route->setMode(PlayerMode::manual);
      loop.runUntilIdle();
      route->tapManual(musicVm->manualTracks(), 1);
    }
    loop.runUntilIdle();

    const std::vector<ResolvedScheduledAnnouncement> announcements = {
        {.fireTime = 20h, .item = announcementItem("n2", "0:30")}};
    switch (c.change) {
      case Change::newPlan:
        emitProgramme({song("a"), song("b"), song("c")}, announcements, true, "p9");
        break;
      case Change::closedPlan:
        emitProgramme({song("a"), song("b"), song("c")}, announcements, false, "p9");
        break;
      case Change::unreadable:
        source->emitPlaybackState(PlaybackStateUpdate::failure("Bağlantı hatası."));
        loop.runUntilIdle();
        break;
    }
    EXPECT_EQ(told(*playerVm), c.engine);
  }
}

// The programme is watched once per unblocked period of the branch, and only once the state
// that asked for it has been shown.
TEST_F(PlayerRouteCoordinatorTest, EachUnblockedPeriodWatchesOnceAfterItIsShown) {
  restore();
  route = std::make_unique<PlayerRouteCoordinator>(scope());
  EXPECT_TRUE(route->watchStarted());  // the branch as it stands, before any notification
  EXPECT_EQ(playerMade, 1);
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 0);
  route->frameShown();
  route->frameShown();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
  emitProgramme({song("a")});
  route->frameShown();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);

  source->emitConnection(ConnectionStatus::takenOver);
  loop.runUntilIdle();
  ASSERT_TRUE(venueVm->isBlocked());
  EXPECT_FALSE(route->watchStarted());
  route->frameShown();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 1);

  auto claiming = venueVm->retryClaim();
  loop.runUntilIdle();
  ASSERT_FALSE(venueVm->isBlocked());
  EXPECT_EQ(source->playbackStateWatches(), 1);
  route->frameShown();
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 2);
  EXPECT_EQ(musicVm->venue()->branchId, "b1");
}

TEST_F(PlayerRouteCoordinatorTest, ABlockedBranchStopsTheEngineAtEveryNotification) {
  open();
  emitProgramme({song("a"), song("b")});
  route->start();
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());

  source->emitConnection(ConnectionStatus::takenOver);
  loop.runUntilIdle();
  ASSERT_TRUE(venueVm->isBlocked());
  EXPECT_FALSE(playerVm->isRunning());

  // Started again behind the route's back while blocked: the next notification stops it.
  auto starting = playerVm->start(branch(), musicVm->activeSegments(), "p1", {});
  loop.runUntilIdle();
  ASSERT_TRUE(playerVm->isRunning());
  source->scriptClaims({ClaimResult::failure("Hâlâ başka cihazda.")});
  auto claiming = venueVm->retryClaim();
  loop.runUntilIdle();
  ASSERT_TRUE(venueVm->isBlocked());
  EXPECT_FALSE(playerVm->isRunning());
}

// A player that fails to stop must not keep the device registered; the failure leaves one
// debug line.
TEST_F(PlayerRouteCoordinatorTest, LeavingTheBranchStopsThenUnregistersEvenWhenStoppingFails) {
  for (const bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails);
    renew();
    open();
    emitProgramme({song("a")});
    route->start();
    loop.runUntilIdle();
    ASSERT_TRUE(playerVm->isRunning());
    if (stopFails) {
      players->player(0)->failCalls(Op::stop, std::make_exception_ptr(std::runtime_error("ses")));
    }
    std::optional<bool> runningWhenForgotten;
    venueVm->addListener([&] {
      if (!venueVm->venue() && !runningWhenForgotten) runningWhenForgotten = playerVm->isRunning();
    });
    const auto linesBefore = log.lines().size();

    route->changeBranch();
    loop.runUntilIdle();
    EXPECT_FALSE(venueVm->venue());
    EXPECT_FALSE(store->value(VenueVm::kStorageKey).has_value());
    EXPECT_EQ(source->releases().size(), 1u);
    if (!stopFails) {
      EXPECT_EQ(runningWhenForgotten, std::optional<bool>(false));
      EXPECT_EQ(log.lines().size(), linesBefore);
    } else {
      ASSERT_EQ(log.lines().size(), linesBefore + 1);
      EXPECT_NE(log.lines().back().find("durdurma"), std::string::npos);
      EXPECT_NE(log.lines().back().find("ses"), std::string::npos);
    }
  }
}

// The route's listeners see the programme the engine has already taken; the engine's own
// notifications come apart; after dispose nobody is told and nothing starts.
TEST_F(PlayerRouteCoordinatorTest, ListenersHearAfterTheEngineAndNothingAfterDispose) {
  open();
  std::vector<std::string> plansSeen;
  int engineChanges = 0;
  route->addListener([&] { plansSeen.push_back(playerVm->planId()); });
  route->engineChanges().addListener([&] { ++engineChanges; });
  emitProgramme({song("a")});
  route->start();
  loop.runUntilIdle();
  EXPECT_GT(engineChanges, 0);
  emitProgramme({song("a"), song("b")}, {}, true, "p9");
  EXPECT_EQ(plansSeen, (std::vector<std::string>{"", "p9"}));

  route->dispose();
  engineChanges = 0;
  plansSeen.clear();
  emitProgramme({song("a")}, {}, true, "p10");
  route->stop();
  route->changeBranch();
  loop.advance(5s);
  EXPECT_TRUE(plansSeen.empty());
  EXPECT_EQ(engineChanges, 0);
  EXPECT_TRUE(playerVm->isRunning());
  EXPECT_TRUE(venueVm->venue());
  EXPECT_EQ(playerVm->planId(), "p9");  // the later programme is not passed on
}

TEST_F(PlayerRouteCoordinatorTest, TheEngineIsMadeOnlyForAnUnblockedBranch) {
  struct Case {
    std::string name;
    bool stored;
    std::optional<std::string> refusal;
    int made;
  };
  for (const auto& c : std::vector<Case>{{"no branch", false, std::nullopt, 0},
                                         {"blocked", true, "Bu şube başka bir cihazda açık.", 0},
                                         {"claimed", true, std::nullopt, 1}}) {
    SCOPED_TRACE(c.name);
    renew();
    if (c.stored) restore(c.refusal);
    route = std::make_unique<PlayerRouteCoordinator>(scope());
    route->frameShown();
    loop.runUntilIdle();
    EXPECT_EQ(playerMade, c.made);
    EXPECT_EQ(route->playerIfMade() != nullptr, c.made == 1);
  }
}

// A manual row plays only for a branch and only when it names a track; the current track pauses.
// A drag moves the queue only in manual mode, and not when dropped where it was.
TEST_F(PlayerRouteCoordinatorTest, ManualTapsAndMovesActOnTheQueueAsShown) {
  open();
  emitProgramme({song("a"), song("b"), song("c")});
  route->moveManual(0, 3);
  EXPECT_EQ(ids(musicVm->manualTracks()), "a,b,c");  // scheduled mode: no move
  route->setMode(PlayerMode::manual);
  loop.runUntilIdle();
  const auto shown = musicVm->manualTracks();
  for (const int outside : {-1, 3}) route->tapManual(shown, outside);
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->manualNowPlaying());

  route->tapManual(shown, 1);
  loop.runUntilIdle();
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");
  EXPECT_TRUE(playerVm->isManualPlaying());
  route->tapManual(shown, 1);
  loop.runUntilIdle();
  EXPECT_FALSE(playerVm->isManualPlaying());
  route->tapManual(shown, 2);
  loop.runUntilIdle();
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "c");
  EXPECT_TRUE(playerVm->isManualPlaying());

  route->moveManual(1, 2);  // dropped where it was
  EXPECT_EQ(ids(musicVm->manualTracks()), "a,b,c");
  route->moveManual(0, 3);
  EXPECT_EQ(ids(musicVm->manualTracks()), "b,c,a");

  auto unregistering = venueVm->unregister();
  loop.runUntilIdle();
  ASSERT_FALSE(route->shownVenue());
  route->tapManual(shown, 0);
  loop.runUntilIdle();
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "c");
}

}  // namespace
}  // namespace tevano
