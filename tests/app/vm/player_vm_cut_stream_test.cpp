// The loop's track fails while it plays (a media server that restarts cuts its stream): the
// player says so on its state stream and stops, with no completion. The engine must not stay
// running with nothing playing and nothing armed to bring the music back.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/vm/player_vm_fixture.h"

namespace tevano {
namespace {

const PlaylistMediaItem kA = song("a", "3:00");
const PlaylistMediaItem kB = song("b", "2:00");

std::vector<PlaylistSegment> morning() {
  return {window(10h, 60min, {kA, kB})};
}

TEST_F(PlayerVmTest, ACutStreamRejoinsTheLivePositionAfterARetryPause) {
  lasts(kA);
  lasts(kB);
  const struct {
    const char* name;
    bool updateBefore;  // the programme again, in the turn before the cut
    bool updateAfter;   // the programme again, in the turn after the cut
  } cases[] = {
      {"the cut alone", false, false},
      {"the programme re-emitted just before the cut", true, false},
      {"the programme re-emitted just after the cut", false, true},
  };
  Duration base = 0h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    const std::size_t logFrom = log.lines().size();
    advanceTo(base + 10h);
    start(morning());
    ASSERT_EQ(vm->nowPlaying()->id, "a");
    advanceTo(base + 10h + 1min + 5s);
    if (c.updateBefore) vm->updateSegments(morning(), "p1").detach();
    mainPlayer().failNow(std::make_exception_ptr(std::runtime_error("the stream ended early")));
    if (c.updateAfter) vm->updateSegments(morning(), "p1").detach();
    loop.runUntilIdle();
    ASSERT_NE(mainPlayer().state(), AudioPlayerState::playing);
    // Still running, and something is armed to bring the music back.
    EXPECT_TRUE(vm->isRunning());
    EXPECT_TRUE(vm->silenceTimer());
    advanceTo(base + 10h + 1min + 5s + PlayerVm::kFirstRetry + 1s);
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "a"}));
    // Joined where a stands on the schedule clock, not from its start.
    const auto seeks = mainPlayer().callsOf(Op::seek);
    ASSERT_FALSE(seeks.empty());
    EXPECT_GT(seeks.back().position, 1min);
    std::size_t lines = 0;
    for (std::size_t i = logFrom; i < log.lines().size(); ++i) {
      if (log.lines()[i].starts_with("[Player] çalma kesildi: the stream ended early")) ++lines;
    }
    EXPECT_EQ(lines, 1u);
    // a then plays to its end and b follows.
    advanceTo(base + 10h + 3min + 5s);
    EXPECT_EQ(vm->nowPlaying()->id, "b");
    base += 24h;
  }
}

// A cut while a play still waits for its playing state is that play's failure too: the waits
// that listen for the state take it (none is left to the loop's unhandled-failure log), and the
// music comes back as after any cut, not only at the watchdog's check for progress.
TEST_F(PlayerVmTest, ACutWhileAPlayWaitsForItsPlayingStateIsTakenAndTheMusicComesBack) {
  const struct {
    const char* name;
    Duration startedAt;  // into the window: 1 s joins the first track at once
    Duration cutAt;      // into the window, while the next play still loads
  } cases[] = {
      // a ends at its slot (3:00) and hands over to b, asked 150 ms ahead.
      {"during a handover to the next cached track", 1s, 3min - 100ms},
      {"during a join's wait for the playing state", 1min, 1min + 50ms},
  };
  Duration base = 0h;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) renew();
    mainPlayer().script().playingAfter = 150ms;
    const auto a = song("a" + std::to_string(i), "3:00");
    const auto b = song("b" + std::to_string(i), "2:00");
    lasts(a);
    lasts(b);
    advanceTo(base + 10h + c.startedAt);
    auto started = begin({window(10h, 60min, {a, b})});
    advanceTo(base + 10h + c.cutAt);
    ASSERT_EQ(mainPlayer().state(), AudioPlayerState::loading);
    mainPlayer().failNow(std::make_exception_ptr(std::runtime_error("the stream ended early")));
    loop.runUntilIdle();
    EXPECT_EQ(loop.takeUnhandledFailures(), std::vector<std::string>{});
    advanceTo(base + 10h + c.cutAt + 30s);
    EXPECT_TRUE(started.done());
    EXPECT_TRUE(vm->isRunning());
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    ASSERT_TRUE(vm->nowPlaying());
    EXPECT_FALSE(vm->errorMessage());
    base += 24h;
  }
}

// In manual mode the cut track plays on from where it stopped after the retry pause, also when
// the link is unreachable for a while; a user's pick meanwhile wins.
TEST_F(PlayerVmTest, ACutManualTrackPlaysOnFromWhereItStopped) {
  lasts(kA);
  lasts(kB);
  const AudioSourceException unreachable("Bağlantı kurulamadı.");
  const struct {
    const char* name;
    int unreachableResumes;  // resumes whose link request fails first
    bool pickMeanwhile;      // the user picks b during the pause
  } cases[] = {
      {"the cut alone", 0, false},
      {"the link unreachable at the first resume", 1, false},
      {"a pick during the pause", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    const std::size_t logFrom = log.lines().size();
    run(vm->setMode(PlayerMode::manual));
    run(vm->playManualAt(venue, {kA, kB}, 0));
    ASSERT_TRUE(vm->isManualPlaying());
    loop.advance(40s);
    mainPlayer().failNow(std::make_exception_ptr(std::runtime_error("the stream ended early")));
    loop.runUntilIdle();
    EXPECT_FALSE(vm->isManualPlaying());
    EXPECT_FALSE(vm->nowPlaying());
    EXPECT_EQ(vm->errorMessage(), PlayerVm::kPlayErrorPrefix + "the stream ended early");
    if (c.unreachableResumes > 0) source->failStreamUrl("a", std::make_exception_ptr(unreachable));
    if (c.pickMeanwhile) {
      loop.advance(1s);
      run(vm->playManualAt(venue, {kA, kB}, 1));
    }
    loop.advance(PlayerVm::kFirstRetry + 1s);
    if (c.unreachableResumes > 0) {
      EXPECT_FALSE(vm->isManualPlaying());
      EXPECT_EQ(vm->errorMessage(), "Bağlantı kurulamadı.");
      source->failStreamUrl("a", nullptr);
      loop.advance(2 * PlayerVm::kFirstRetry + 1s);
    }
    ASSERT_TRUE(vm->nowPlaying());
    EXPECT_TRUE(vm->isManualPlaying());
    EXPECT_EQ(mainPlayer().state(), AudioPlayerState::playing);
    EXPECT_TRUE(lock->isOn());
    EXPECT_FALSE(vm->errorMessage());
    if (c.pickMeanwhile) {
      EXPECT_EQ(vm->nowPlaying()->id, "b");
      EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_EQ(vm->nowPlaying()->id, "a");
      EXPECT_EQ(playedIds(mainPlayer()), (std::vector<std::string>{"a", "a"}));
      // From where it stopped, not from its start.
      EXPECT_GE(mainPlayer().callsOf(Op::play).back().position, 39s);
      // It then plays to its end and b follows.
      loop.advance(3min);
      EXPECT_EQ(vm->nowPlaying()->id, "b");
    }
    std::size_t lines = 0;
    for (std::size_t i = logFrom; i < log.lines().size(); ++i) {
      if (log.lines()[i].starts_with("[Player] çalma kesildi: the stream ended early")) ++lines;
    }
    EXPECT_EQ(lines, 1u);
    run(vm->stopManual());
  }
}

}  // namespace
}  // namespace tevano
