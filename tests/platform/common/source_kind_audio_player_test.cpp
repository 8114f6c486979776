#include "platform/source_kind_audio_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_audio_player.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {

inline void PrintTo(const MediaSource& media, std::ostream* out) {
  *out << (media.kind == MediaSource::Kind::url ? "url " : "file ") << media.location;
}

namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlayer;
using testing::StreamRecorder;
using Op = FakeAudioPlayer::Op;
using State = AudioPlayerState;

const MediaSource kRadio = MediaSource::url("https://radio.example/live");
const MediaSource kTrack = MediaSource::file("/cache/track-1.mp3");
const MediaSource kNextTrack = MediaSource::file("/cache/track-2.mp3");

std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// The router over two fakes, as the engine gets it.
struct Rig {
  std::shared_ptr<FakeAudioPlayer> files =
      std::make_shared<FakeAudioPlayer>(FakeAudioPlayer::Script{});
  std::shared_ptr<FakeAudioPlayer> streams =
      std::make_shared<FakeAudioPlayer>(FakeAudioPlayer::Script{});
  std::shared_ptr<SourceKindAudioPlayer> player = SourceKindAudioPlayer::create(files, streams);
};

std::vector<Op> opsSince(const FakeAudioPlayer& player, std::size_t from) {
  std::vector<Op> result;
  for (std::size_t i = from; i < player.calls().size(); ++i) result.push_back(player.calls()[i].op);
  return result;
}

std::vector<MediaSource> played(const FakeAudioPlayer& player) {
  std::vector<MediaSource> result;
  for (const auto& call : player.callsOf(Op::play)) result.push_back(call.source);
  return result;
}

std::size_t stops(const FakeAudioPlayer& player) {
  return player.callsOf(Op::stop).size();
}

// Public: the cases of a table arrange their rig through it.
class SourceKindAudioPlayerTest : public ::testing::Test {
 public:
  TestLoop loop;
  ScopedDebugLogCapture log;
  Rig rig;

  void TearDown() override {
    expectReleasedClean(rig);
    EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
  }

  void expectReleasedClean(Rig& r) {
    r.player->release();
    loop.runUntilIdle();
    EXPECT_TRUE(r.files->isReleased());
    EXPECT_TRUE(r.streams->isReleased());
    EXPECT_EQ(r.files->activeListeners() + r.streams->activeListeners(), 0u);
    EXPECT_EQ(r.files->activeTimers() + r.streams->activeTimers(), 0);
    EXPECT_EQ(r.files->callsAfterRelease() + r.streams->callsAfterRelease(), 0);
  }

  void run(Task<void> task) {
    loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    task.get();
  }

  // The radio sounds on the streams player.
  void radioPlaying(Rig& r) {
    run(r.player->play(kRadio));
    ASSERT_EQ(r.streams->state(), State::playing);
  }
};

TEST_F(SourceKindAudioPlayerTest, EachPlayGoesToThePlayerOfItsKindAndLaterCallsToTheLastOnes) {
  struct Case {
    const char* name;
    std::vector<MediaSource> plays;
    bool lastOnFiles;
  };
  const std::vector<Case> cases = {
      {"before any play", {}, true},
      {"a file", {kTrack}, true},
      {"a stream", {kRadio}, false},
      {"a file after a stream", {kRadio, kTrack}, true},
      {"a stream after a file", {kTrack, kRadio}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::vector<MediaSource> fileSources;
    std::vector<MediaSource> streamSources;
    for (const auto& source : c.plays) {
      run(r.player->play(source, 2s));
      (source.kind == MediaSource::Kind::file ? fileSources : streamSources).push_back(source);
    }
    EXPECT_EQ(played(*r.files), fileSources);
    EXPECT_EQ(played(*r.streams), streamSources);
    for (const auto& call : r.files->callsOf(Op::play)) EXPECT_EQ(call.position, 2s);
    for (const auto& call : r.streams->callsOf(Op::play)) EXPECT_EQ(call.position, 2s);

    FakeAudioPlayer& last = c.lastOnFiles ? *r.files : *r.streams;
    FakeAudioPlayer& other = c.lastOnFiles ? *r.streams : *r.files;
    const std::size_t lastMark = last.calls().size();
    const std::size_t otherMark = other.calls().size();
    run(r.player->pause());
    run(r.player->resume());
    run(r.player->seek(7s));
    run(r.player->stop());
    EXPECT_EQ(opsSince(last, lastMark),
              (std::vector<Op>{Op::pause, Op::resume, Op::seek, Op::stop}));
    EXPECT_EQ(last.callsOf(Op::seek).back().position, 7s);
    EXPECT_EQ(opsSince(other, otherMark), std::vector<Op>{});

    // Ahead of a play, whichever player plays now.
    r.player->prepare(kNextTrack);
    r.player->prepare(kRadio);
    ASSERT_EQ(r.files->prepared().size(), 1u);
    EXPECT_EQ(r.files->prepared()[0].source, kNextTrack);
    ASSERT_EQ(r.streams->prepared().size(), 1u);
    EXPECT_EQ(r.streams->prepared()[0].source, kRadio);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, AStreamHandedOverToAFileSoundsUntilTheFilePlaysAndIsThenStopped) {
  struct Case {
    const char* name;
    // What the stream still sounding reports before the file plays: not the engine's source.
    std::function<void(FakeAudioPlayer&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"it reaches its end", [](FakeAudioPlayer& p) { p.completeNow(); }},
      {"it breaks", [](FakeAudioPlayer& p) { p.failNow(failure("stream cut")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    StreamRecorder<State> states(r.player->stateChanges());
    StreamRecorder<PlaybackCompleted> completions(r.player->completions());
    StreamRecorder<Duration> positions(r.player->positionChanges());
    radioPlaying(r);
    r.files->script().playingAfter = 2s;

    run(r.player->play(kTrack));
    const std::size_t positionsAtSwitch = positions.values().size();
    loop.advance(1500ms);
    EXPECT_EQ(stops(*r.streams), 0u);
    EXPECT_EQ(r.streams->state(), State::playing);
    EXPECT_EQ(positions.values().size(), positionsAtSwitch);
    c.meanwhile(*r.streams);

    loop.advance(1s);
    ASSERT_EQ(r.files->state(), State::playing);
    EXPECT_EQ(stops(*r.streams), 1u);
    loop.advance(10s);
    EXPECT_EQ(stops(*r.streams), 1u);
    EXPECT_EQ(states.values(),
              (std::vector<State>{State::loading, State::playing, State::loading, State::playing}));
    EXPECT_EQ(states.errors(), std::vector<std::string>{});
    EXPECT_TRUE(completions.values().empty());
    EXPECT_GT(positions.values().size(), positionsAtSwitch);

    r.files->completeNow();
    loop.runUntilIdle();
    EXPECT_EQ(completions.values().size(), 1u);
    expectReleasedClean(r);
  }
}

// A play on an instant goes with its instant to the player of its source's kind, and each kind
// answers for itself whether its player can place a start: a stream left sounding plays on until
// the file sounds on its instant.
TEST_F(SourceKindAudioPlayerTest, APlayOnAnInstantGoesWithItToThePlayerOfItsKind) {
  rig.files->script().startsOnTime = true;
  EXPECT_TRUE(rig.player->startsOnTime(MediaSource::Kind::file));
  EXPECT_FALSE(rig.player->startsOnTime(MediaSource::Kind::url));
  radioPlaying(rig);
  const Instant at = loop.now() + 2s;
  run(rig.player->playAt(kTrack, at));
  ASSERT_EQ(rig.files->callsOf(Op::play).size(), 1u);
  EXPECT_EQ(rig.files->callsOf(Op::play)[0].soundAt, at);
  loop.advance(1900ms);
  EXPECT_EQ(rig.streams->state(), State::playing);
  EXPECT_EQ(stops(*rig.streams), 0u);
  loop.advance(100ms);
  EXPECT_EQ(rig.files->state(), State::playing);
  EXPECT_EQ(stops(*rig.streams), 1u);

  run(rig.player->playAt(kRadio, loop.now() + 2s));
  loop.runUntilIdle();
  EXPECT_EQ(rig.streams->state(), State::playing) << "a stream cannot wait for its instant";
}

TEST_F(SourceKindAudioPlayerTest, AHandoverEndsAtTheNextStopPauseOrPlay) {
  struct Case {
    const char* name;
    std::function<Task<void>(SourceKindAudioPlayer&)> call;
    Op reachesFiles;
  };
  const std::vector<Case> cases = {
      {"stop", [](SourceKindAudioPlayer& p) { return p.stop(); }, Op::stop},
      {"pause", [](SourceKindAudioPlayer& p) { return p.pause(); }, Op::pause},
      {"play of another file", [](SourceKindAudioPlayer& p) { return p.play(kNextTrack); },
       Op::play},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    radioPlaying(r);
    r.files->script().playingAfter.reset();
    run(r.player->play(kTrack));
    loop.advance(5s);
    ASSERT_EQ(stops(*r.streams), 0u);

    const std::size_t filesMark = r.files->calls().size();
    run(c.call(*r.player));
    EXPECT_EQ(stops(*r.streams), 1u);
    EXPECT_EQ(opsSince(*r.files, filesMark), std::vector<Op>{c.reachesFiles});
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, APlayBackOnThePlayerStillSoundingHandsOverWithoutAStop) {
  radioPlaying(rig);
  rig.files->script().playingAfter.reset();
  run(rig.player->play(kTrack));
  const MediaSource otherRadio = MediaSource::url("https://radio.example/other");
  const std::size_t filesStops = stops(*rig.files);

  run(rig.player->play(otherRadio));
  EXPECT_EQ(stops(*rig.streams), 0u);
  EXPECT_EQ(played(*rig.streams), (std::vector<MediaSource>{kRadio, otherRadio}));
  // The file never sounded, so nothing of it may linger.
  EXPECT_EQ(stops(*rig.files), filesStops + 1);
}

TEST_F(SourceKindAudioPlayerTest, ASwitchAwayFromAPlayerThatDoesNotPlayStopsItBeforeTheNewPlay) {
  struct Case {
    const char* name;
    std::function<void(SourceKindAudioPlayerTest&, Rig&)> arrange;
    State streamsState;
    bool stopFails = false;
  };
  const std::vector<Case> cases = {
      {"loading",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         r.streams->script().playingAfter.reset();
         t.run(r.player->play(kRadio));
       },
       State::loading},
      {"paused",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         t.run(r.player->play(kRadio));
         t.run(r.player->pause());
       },
       State::paused},
      {"completed",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         r.streams->script().lengths[kRadio.location] = 1s;
         t.run(r.player->play(kRadio));
         t.loop.advance(2s);
       },
       State::completed},
      {"stopped",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         t.run(r.player->play(kRadio));
         t.run(r.player->stop());
       },
       State::stopped},
      {"paused, and its stop fails",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         t.run(r.player->play(kRadio));
         t.run(r.player->pause());
         r.streams->failCalls(Op::stop, failure("output gone"), 1);
       },
       State::paused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.arrange(*this, r);
    ASSERT_EQ(r.streams->state(), c.streamsState);
    const std::size_t stopsBefore = stops(*r.streams);
    std::size_t stopsAtPlay = 0;
    auto* streams = r.streams.get();
    r.files->script().playFailure = [streams, &stopsAtPlay](const MediaSource&) {
      stopsAtPlay = stops(*streams);
      return std::exception_ptr{};
    };

    run(r.player->play(kTrack));
    EXPECT_EQ(stopsAtPlay, stopsBefore + 1);
    loop.advance(5s);
    EXPECT_EQ(r.files->state(), State::playing);
    EXPECT_EQ(stops(*r.streams), stopsBefore + 1);
    if (c.stopFails) {
      EXPECT_EQ(r.streams->state(), c.streamsState);
      EXPECT_NE(std::find_if(log.lines().begin(), log.lines().end(),
                             [](const std::string& line) {
                               return line.find("output gone") != std::string::npos;
                             }),
                log.lines().end());
    }
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, WhenTheNewSourceNeverSoundsTheOneLeftSoundingIsStopped) {
  struct Case {
    const char* name;
    bool playFails;
  };
  for (const Case& c : {Case{"its play fails", true}, Case{"it breaks while loading", false}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    StreamRecorder<State> states(r.player->stateChanges());
    radioPlaying(r);
    if (c.playFails) {
      r.files->script().playFailure = [](const MediaSource&) { return failure("cannot open"); };
      r.files->script().playFailureAfter = 2s;
    } else {
      r.files->script().playingAfter.reset();
    }

    auto playing = r.player->play(kTrack);
    loop.advance(1s);
    EXPECT_EQ(stops(*r.streams), 0u);
    if (!c.playFails) r.files->failNow(failure("cannot decode"));
    loop.advance(2s);
    EXPECT_EQ(stops(*r.streams), 1u);
    ASSERT_TRUE(playing.done());
    if (c.playFails) {
      EXPECT_THROW(playing.get(), std::runtime_error);
      EXPECT_EQ(states.errors(), std::vector<std::string>{});
    } else {
      EXPECT_NO_THROW(playing.get());
      EXPECT_EQ(states.errors(), std::vector<std::string>{"cannot decode"});
    }
    EXPECT_EQ(states.last(), State::stopped);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, VolumeReachesBothPlayersAndFailsOnlyAsTheActiveOneDoes) {
  run(rig.player->setVolume(0.4));
  EXPECT_EQ(rig.files->volumes(), std::vector<double>{0.4});
  EXPECT_EQ(rig.streams->volumes(), std::vector<double>{0.4});

  struct Case {
    const char* name;
    bool streamActive;
    bool streamsFails;
    bool callFails;
  };
  const std::vector<Case> cases = {
      {"files active, files refuse", false, false, true},
      {"files active, streams refuse", false, true, false},
      {"streams active, streams refuse", true, true, true},
      {"streams active, files refuse", true, false, false},
  };
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.streamActive) radioPlaying(r);
    FakeAudioPlayer& refusing = c.streamsFails ? *r.streams : *r.files;
    refusing.failCalls(Op::setVolume, failure("volume is not a number"), 1);

    auto setting = r.player->setVolume(notANumber);
    loop.runUntilIdle();
    ASSERT_TRUE(setting.done());
    EXPECT_EQ(setting.failed(), c.callFails);
    if (c.callFails) {
      EXPECT_THROW(setting.get(), std::runtime_error);
    }
    ASSERT_EQ(r.files->volumes().size(), 1u);
    ASSERT_EQ(r.streams->volumes().size(), 1u);
    EXPECT_TRUE(std::isnan(r.files->volumes()[0]));
    EXPECT_TRUE(std::isnan(r.streams->volumes()[0]));
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, ReleaseReleasesBothPlayersEndsTheStreamsAndLaterCallsFail) {
  StreamRecorder<State> states(rig.player->stateChanges());
  StreamRecorder<Duration> positions(rig.player->positionChanges());
  StreamRecorder<Duration> durations(rig.player->durationChanges());
  StreamRecorder<PlaybackCompleted> completions(rig.player->completions());
  radioPlaying(rig);

  rig.player->release();
  loop.runUntilIdle();
  EXPECT_TRUE(rig.files->isReleased());
  EXPECT_TRUE(rig.streams->isReleased());
  EXPECT_TRUE(states.done() && positions.done() && durations.done() && completions.done());
  EXPECT_EQ(rig.files->activeListeners() + rig.streams->activeListeners(), 0u);

  const std::size_t filesCalls = rig.files->calls().size();
  const std::size_t streamsCalls = rig.streams->calls().size();
  SourceKindAudioPlayer& p = *rig.player;
  for (auto call : {p.play(kTrack), p.play(kRadio), p.pause(), p.resume(), p.stop(), p.seek(1s),
                    p.setVolume(0.5)}) {
    ASSERT_TRUE(call.failed());
    EXPECT_THROW(call.get(), std::runtime_error);
  }
  p.prepare(kNextTrack);
  p.release();
  EXPECT_EQ(rig.files->calls().size(), filesCalls);
  EXPECT_EQ(rig.streams->calls().size(), streamsCalls);
  EXPECT_TRUE(rig.files->prepared().empty());
}

}  // namespace
}  // namespace tevano
