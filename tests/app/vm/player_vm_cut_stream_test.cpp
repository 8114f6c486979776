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

}  // namespace
}  // namespace tevano
