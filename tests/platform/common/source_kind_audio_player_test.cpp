/*
 * Tests SourceKindAudioPlayer over two FakeAudioPlayers: every play goes first to samples,
 * scripted to refuse anything not ending in ".mp3" with MediaNotSupported. A refused play is made
 * again on pipeline, and that source then goes straight to pipeline. TestLoop drives time through
 * advance() and runUntilIdle(). The fakes record every call, so tests compare the ops or plays
 * recorded since a mark. Switch arrangements leave one fake sounding and name the next source,
 * which belongs to the other fake; the handover tests check when the old one is stopped. TearDown
 * releases the fixture's rig and checks it; each table case builds its own Rig and checks it the
 * same way.
 */
#include "platform/source_kind_audio_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_audio_player.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {

// Lets gtest print a MediaSource in failure messages. It sits in tevano so that argument-dependent
// lookup finds it.
inline void PrintTo(const MediaSource& media, std::ostream* out) {
  *out << (media.kind == MediaSource::Kind::url ? "url " : "file ") << media.location;
}

namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlayer;
using testing::StreamRecorder;
using Op = FakeAudioPlayer::Op;
using State = AudioPlayerState;

// Our own player decodes MP3s, files and streams alike; anything else is the pipeline's.
const MediaSource kSong = MediaSource::file("/cache/track-1.mp3");
const MediaSource kNextSong = MediaSource::file("/cache/track-2.mp3");
// A url still counts as an MP3 by its ".mp3" suffix, so this stream plays on samples.
const MediaSource kMp3Radio = MediaSource::url("https://radio.example/live.mp3");
const MediaSource kWav = MediaSource::file("/cache/jingle.wav");
const MediaSource kOggRadio = MediaSource::url("https://radio.example/live.ogg");

std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// Decides by a case-sensitive suffix only.
bool isMp3(const MediaSource& source) {
  return source.location.ends_with(".mp3");
}

// As our own player does by a source's first bytes.
FakeAudioPlayer::Script refusingAllButMp3() {
  FakeAudioPlayer::Script script;
  // An empty exception_ptr lets the play succeed.
  script.playFailure = [](const MediaSource& source) {
    return isMp3(source) ? std::exception_ptr{}
                         : std::make_exception_ptr(MediaNotSupported("not an MP3"));
  };
  return script;
}

// Plays of `source` fail with `error`; other sources fare as they did.
void failPlaysOf(FakeAudioPlayer& player, const MediaSource& source, std::exception_ptr error) {
  // Captures the previous rule by value, so repeated calls chain: the newest source is matched
  // first, and every other source falls back to the older rules. Example: after
  // failPlaysOf(kNextSong) on samples, kNextSong fails "cannot open", kWav is still refused and
  // kSong plays.
  auto before = player.script().playFailure;
  player.script().playFailure = [source, error, before](const MediaSource& asked) {
    if (asked == source) return error;
    return before ? before(asked) : std::exception_ptr{};
  };
}

// The router over two fakes, as the engine gets it.
struct Rig {
  std::shared_ptr<FakeAudioPlayer> samples = std::make_shared<FakeAudioPlayer>(refusingAllButMp3());
  std::shared_ptr<FakeAudioPlayer> pipeline =
      std::make_shared<FakeAudioPlayer>(FakeAudioPlayer::Script{});
  // Members initialize in declaration order, so both fakes exist before create() receives them.
  std::shared_ptr<SourceKindAudioPlayer> player = SourceKindAudioPlayer::create(samples, pipeline);
};

// Ops recorded at index from onward. Callers take calls().size() as a mark before acting.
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

// The text a finished task failed with; empty if it did not.
std::string failureOf(const Task<void>& task) {
  if (!task.failed()) return "";
  try {
    task.get();
  } catch (const std::exception& error) {
    return error.what();
  }
  // Reached only if get() returns without throwing.
  return "?";
}

// One player sounding its source, and what plays next on the other one.
struct Switch {
  // Raw pointers into a Rig's shared_ptrs, valid while that Rig lives.
  FakeAudioPlayer* from;
  FakeAudioPlayer* to;
  MediaSource next;
};

// Public: the cases of a table arrange their rig through it.
class SourceKindAudioPlayerTest : public ::testing::Test {
 public:
  TestLoop loop;
  ScopedDebugLogCapture log;
  // Declared after loop, so the rig is destroyed before the loop it ran on.
  Rig rig;

  // Checks the fixture's own rig; table cases check their per-case Rig inside the loop.
  void TearDown() override {
    expectReleasedClean(rig);
    EXPECT_EQ(loop.unhandledFailures(), std::vector<std::string>{});
  }

  void expectReleasedClean(Rig& r) {
    // runUntilIdle() after release() lets any asynchronous teardown finish before the counts are
    // read.
    r.player->release();
    loop.runUntilIdle();
    EXPECT_TRUE(r.samples->isReleased());
    EXPECT_TRUE(r.pipeline->isReleased());
    EXPECT_EQ(r.samples->activeListeners() + r.pipeline->activeListeners(), 0u);
    EXPECT_EQ(r.samples->activeTimers() + r.pipeline->activeTimers(), 0);
    EXPECT_EQ(r.samples->callsAfterRelease() + r.pipeline->callsAfterRelease(), 0);
  }

  // A failed ASSERT returns only from this helper, so the caller goes on. get() rethrows a failed
  // task, and gtest reports that exception.
  void run(Task<void> task) {
    loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    task.get();
  }

  // The WAV, refused by our own player, sounds on the pipeline.
  void wavPlaying(Rig& r) {
    // Samples refuses the WAV, so the router makes the play again on pipeline, both within one
    // runUntilIdle().
    run(r.player->play(kWav));
    ASSERT_EQ(r.pipeline->state(), State::playing);
    ASSERT_EQ(r.pipeline->source(), kWav);
  }

  // An MP3 sounds on our own player, after the WAV was refused there: the WAV's next play goes
  // straight to the pipeline.
  void songPlayingWavKnown(Rig& r) {
    // The switch to the MP3 stops pipeline once samples sounds. The WAV is remembered, so its next
    // play skips samples.
    wavPlaying(r);
    run(r.player->play(kSong));
    ASSERT_EQ(r.samples->state(), State::playing);
    ASSERT_EQ(r.pipeline->state(), State::stopped);
  }

  // The two ways between the players: `from` sounds, and `next` is a source of the other one.
  Switch fromPipeline(Rig& r) {
    wavPlaying(r);
    return Switch{r.pipeline.get(), r.samples.get(), kSong};
  }
  Switch fromSamples(Rig& r) {
    songPlayingWavKnown(r);
    return Switch{r.samples.get(), r.pipeline.get(), kWav};
  }
};

using Arrange = Switch (SourceKindAudioPlayerTest::*)(Rig&);

TEST_F(SourceKindAudioPlayerTest, EveryPlayGoesToSamplesUnlessRefusedThereAndLaterCallsFollowIt) {
  struct Case {
    const char* name;
    std::vector<MediaSource> plays;
    std::vector<MediaSource> onSamples;
    std::vector<MediaSource> onPipeline;
    bool lastOnSamples;
  };
  const std::vector<Case> cases = {
      {"before any play", {}, {}, {}, true},
      {"an MP3 file", {kSong}, {kSong}, {}, true},
      {"an MP3 stream", {kMp3Radio}, {kMp3Radio}, {}, true},
      {"an MP3 file after an MP3 stream", {kMp3Radio, kSong}, {kMp3Radio, kSong}, {}, true},
      {"a WAV file", {kWav}, {kWav}, {kWav}, false},
      {"an Ogg stream", {kOggRadio}, {kOggRadio}, {kOggRadio}, false},
      {"an MP3 after a refused source", {kWav, kSong}, {kWav, kSong}, {kWav}, true},
      {"a refused source again", {kWav, kSong, kWav}, {kWav, kSong}, {kWav, kWav}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Every play is made at 2s; the loop below checks that position reached whichever fake played.
    for (const auto& source : c.plays) run(r.player->play(source, 2s));
    EXPECT_EQ(played(*r.samples), c.onSamples);
    EXPECT_EQ(played(*r.pipeline), c.onPipeline);
    for (const auto* p : {r.samples.get(), r.pipeline.get()}) {
      for (const auto& call : p->callsOf(Op::play)) {
        EXPECT_EQ(call.position, 2s);
      }
    }

    // After the plays, pause, resume, seek and stop go only to the fake that took the last play.
    // Before any play that is samples. Example: for kWav, kSong, kWav the last play went to
    // pipeline, so samples receives none of them.
    FakeAudioPlayer& last = c.lastOnSamples ? *r.samples : *r.pipeline;
    FakeAudioPlayer& other = c.lastOnSamples ? *r.pipeline : *r.samples;
    EXPECT_EQ(last.state(), c.plays.empty() ? State::stopped : State::playing);
    const std::size_t lastMark = last.calls().size();
    const std::size_t otherMark = other.calls().size();
    run(r.player->pause());
    run(r.player->resume());
    run(r.player->seek(7s));
    run(r.player->stop());
    EXPECT_EQ(opsSince(last, lastMark),
              (std::vector<Op>{Op::pause, Op::resume, Op::seek, Op::stop}));
    const auto seeks = last.callsOf(Op::seek);
    ASSERT_FALSE(seeks.empty());
    EXPECT_EQ(seeks.back().position, 7s);
    EXPECT_EQ(opsSince(other, otherMark), std::vector<Op>{});
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, ARefusedPlayIsMadeAgainOnThePipelineAndGoesStraightThereLater) {
  struct Case {
    const char* name;
    MediaSource source;
    Duration from;
    bool onInstant;
  };
  const std::vector<Case> cases = {
      {"a WAV file from its start", kWav, 0s, false},
      {"an Ogg stream from a position", kOggRadio, 90s, false},
      {"a WAV file on an instant", kWav, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    StreamRecorder<State> states(r.player->stateChanges());
    // It reads the first bytes before it refuses.
    r.samples->script().playFailureAfter = 1s;
    r.player->prepare(c.source);
    const Instant at = loop.now() + 5s;

    auto playing = c.onInstant ? r.player->playAt(c.source, at) : r.player->play(c.source, c.from);
    // At 500 ms the refusal has not arrived, so pipeline has had no call at all, not even for the
    // prepare.
    loop.advance(500ms);
    EXPECT_TRUE(r.pipeline->calls().empty());
    // At 1s the refusal arrives, and pipeline gets one play with the same position and, for
    // playAt, the same instant.
    loop.advance(500ms);
    ASSERT_TRUE(playing.done());
    EXPECT_EQ(failureOf(playing), "");
    ASSERT_EQ(r.pipeline->callsOf(Op::play).size(), 1u);
    const auto call = r.pipeline->callsOf(Op::play)[0];
    EXPECT_EQ(call.source, c.source);
    EXPECT_EQ(call.position, c.from);
    EXPECT_EQ(call.soundAt, c.onInstant ? std::optional<Instant>(at) : std::nullopt);
    // Passes the 5s instant, so the playAt case is sounding too.
    loop.advance(5s);
    EXPECT_EQ(r.pipeline->state(), State::playing);
    EXPECT_EQ(states.errors(), std::vector<std::string>{});
    EXPECT_EQ(states.last(), State::playing);

    // From then on our own player is not asked of it again, for a play or ahead of one.
    run(r.player->play(kSong));
    r.player->prepare(c.source);
    run(r.player->play(c.source, c.from));
    EXPECT_EQ(played(*r.samples), (std::vector<MediaSource>{c.source, kSong}));
    EXPECT_EQ(played(*r.pipeline), (std::vector<MediaSource>{c.source, c.source}));
    ASSERT_EQ(r.samples->prepared().size(), 1u);
    ASSERT_EQ(r.pipeline->prepared().size(), 1u);
    EXPECT_EQ(r.pipeline->prepared()[0].source, c.source);
    EXPECT_EQ(r.pipeline->state(), State::playing);
    EXPECT_EQ(r.samples->state(), State::stopped);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, ARefusalThatALaterPlayOvertookIsNotMadeAgain) {
  struct Case {
    const char* name;
    std::vector<MediaSource> before;  // played to the end of their refusal first
    MediaSource later;
    std::vector<MediaSource> onPipeline;
    bool laterOnSamples;
  };
  const std::vector<Case> cases = {
      {"an MP3", {}, kSong, {}, true},
      {"a source refused in its turn", {}, kOggRadio, {kOggRadio}, false},
      {"a source refused before", {kOggRadio}, kOggRadio, {kOggRadio, kOggRadio}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Each refusal arrives 2s after its play.
    r.samples->script().playFailureAfter = 2s;
    for (const auto& source : c.before) {
      auto earlier = r.player->play(source);
      // Three seconds lets the refusal arrive, so each earlier source lands on pipeline and is
      // remembered.
      loop.advance(3s);
      ASSERT_EQ(failureOf(earlier), "");
    }

    auto first = r.player->play(kWav);
    loop.advance(1s);
    // Issued at 1s, before kWav's refusal at 2s. The WAV is therefore never made again on
    // pipeline: no case lists it among pipeline's plays, and first may end either way.
    auto later = r.player->play(c.later);
    loop.advance(5s);
    ASSERT_TRUE(first.done());
    if (first.failed()) {
      EXPECT_THROW(first.get(), MediaNotSupported);
    }
    ASSERT_TRUE(later.done());
    EXPECT_EQ(failureOf(later), "");
    EXPECT_EQ(played(*r.pipeline), c.onPipeline);
    FakeAudioPlayer& sounding = c.laterOnSamples ? *r.samples : *r.pipeline;
    EXPECT_EQ(sounding.state(), State::playing);
    EXPECT_EQ(sounding.source(), c.later);
    expectReleasedClean(r);
  }
}

// A stop, pause or seek asked while our own player still weighs a source is the engine's latest
// word: the refused source is not made to sound on the pipeline after it.
TEST_F(SourceKindAudioPlayerTest, ARefusalThatALaterStopPauseOrSeekOvertookIsNotMadeAgain) {
  for (const char* call : {"stop", "pause", "seek"}) {
    SCOPED_TRACE(call);
    Rig r;
    r.samples->script().playFailureAfter = 2s;
    auto first = r.player->play(kWav);
    loop.advance(1s);
    const std::string which = call;
    // Issued at 1s, before kWav's refusal at 2s, and each of the three must keep the WAV off
    // pipeline.
    auto overtaking = which == "stop"    ? r.player->stop()
                      : which == "pause" ? r.player->pause()
                                         : r.player->seek(std::chrono::seconds(30));
    loop.advance(5s);
    ASSERT_TRUE(first.done());
    EXPECT_THROW(first.get(), MediaNotSupported);
    EXPECT_TRUE(played(*r.pipeline).empty());
    EXPECT_NE(r.pipeline->state(), State::playing);
    expectReleasedClean(r);
  }
}

// The overtaken play had left the pipeline sounding; by its failure our own player sounds a
// later MP3, left sounding in turn for the pipeline's next source.
TEST_F(SourceKindAudioPlayerTest, AnOvertakenPlaysFailureLeavesALaterHandoverAlone) {
  struct Case {
    const char* name;
    MediaSource overtaken;
  };
  for (const Case& c : {Case{"a refusal", kWav}, Case{"a failure to open", kNextSong}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    run(r.player->play(kOggRadio));
    ASSERT_EQ(r.pipeline->state(), State::playing);
    // kNextSong fails with a plain error. Samples' failures come 3s after a play, and pipeline
    // reaches playing 5s after one.
    failPlaysOf(*r.samples, kNextSong, failure("cannot open"));
    r.samples->script().playFailureAfter = 3s;
    r.pipeline->script().playingAfter = 5s;

    // Timeline: the overtaken play at 0, kSong sounding on samples at 0.5s, and the Ogg stream at
    // 1s going straight to pipeline, which sounds at 6s. The overtaken failure arrives at 3s.
    auto overtaken = r.player->play(c.overtaken);
    loop.advance(500ms);
    run(r.player->play(kSong));
    ASSERT_EQ(r.samples->state(), State::playing);
    loop.advance(500ms);
    run(r.player->play(kOggRadio, 1min));
    const std::size_t samplesStops = stops(*r.samples);
    // At 4s the overtaken failure has arrived, yet samples keeps sounding with no new stop.
    loop.advance(3s);
    ASSERT_TRUE(overtaken.done());
    if (overtaken.failed()) {
      EXPECT_THROW(overtaken.get(), std::runtime_error);
    }
    EXPECT_EQ(r.samples->state(), State::playing);
    EXPECT_EQ(stops(*r.samples), samplesStops);
    // At 6s pipeline sounds, and only then is samples stopped, once.
    loop.advance(2s);
    EXPECT_EQ(r.pipeline->state(), State::playing);
    EXPECT_EQ(stops(*r.samples), samplesStops + 1);
    EXPECT_EQ(played(*r.pipeline), (std::vector<MediaSource>{kOggRadio, kOggRadio}));
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, AFailureOtherThanARefusalIsThePlaysOwnWithNoSecondPlayer) {
  struct Case {
    const char* name;
    MediaSource source;
    bool samplesFails;  // otherwise the pipeline fails the source our player refused
    std::vector<MediaSource> onSamples;
    std::vector<MediaSource> onPipeline;
  };
  const std::vector<Case> cases = {
      {"our own player cannot open an MP3", kSong, true, {kSong, kSong}, {}},
      {"the pipeline refuses the WAV too", kWav, false, {kWav}, {kWav, kWav}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // A plain error on samples is not a refusal, so no second player is tried, and the next
    // attempt goes to samples again.
    if (c.samplesFails) {
      failPlaysOf(*r.samples, c.source, failure("cannot open"));
    } else {
      // Pipeline refusing with MediaNotSupported does not send the WAV back to samples: the second
      // attempt goes straight to pipeline, so samples holds the WAV once and pipeline twice.
      failPlaysOf(*r.pipeline, c.source, std::make_exception_ptr(MediaNotSupported("cannot open")));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto playing = r.player->play(c.source);
      loop.runUntilIdle();
      ASSERT_TRUE(playing.done());
      EXPECT_EQ(failureOf(playing), "cannot open");
    }
    EXPECT_EQ(played(*r.samples), c.onSamples);
    EXPECT_EQ(played(*r.pipeline), c.onPipeline);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, APlayOnTheOtherPlayerLeavesTheActiveOneSoundingUntilItPlays) {
  struct Case {
    const char* name;
    Arrange arrange;
    // What the player still sounding reports before the new one plays: not the engine's source.
    std::function<void(FakeAudioPlayer&)> meanwhile;
  };
  const auto completes = [](FakeAudioPlayer& p) { p.completeNow(); };
  const auto breaks = [](FakeAudioPlayer& p) { p.failNow(failure("stream cut")); };
  const std::vector<Case> cases = {
      {"to an MP3, the WAV reaches its end", &SourceKindAudioPlayerTest::fromPipeline, completes},
      {"to an MP3, the WAV breaks", &SourceKindAudioPlayerTest::fromPipeline, breaks},
      {"to the WAV, the MP3 reaches its end", &SourceKindAudioPlayerTest::fromSamples, completes},
      {"to the WAV, the MP3 breaks", &SourceKindAudioPlayerTest::fromSamples, breaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Switch s = (this->*c.arrange)(r);
    StreamRecorder<State> states(r.player->stateChanges());
    StreamRecorder<PlaybackCompleted> completions(r.player->completions());
    StreamRecorder<Duration> positions(r.player->positionChanges());
    const std::size_t stopsBefore = stops(*s.from);
    // The new fake reaches playing 2s after its play.
    s.to->script().playingAfter = 2s;

    run(r.player->play(s.next));
    // At 1.5s the old fake still sounds and is not stopped, and the router reports no position
    // from it.
    loop.advance(1500ms);
    EXPECT_EQ(stops(*s.from), stopsBefore);
    EXPECT_EQ(s.from->state(), State::playing);
    EXPECT_TRUE(positions.values().empty());
    // The old fake completes or fails, and the router passes neither on: no completion, no error,
    // no extra state.
    c.meanwhile(*s.from);

    // At 2.5s the new fake sounds and the old one has been stopped exactly once; the 10s after it
    // bring no second stop.
    loop.advance(1s);
    ASSERT_EQ(s.to->state(), State::playing);
    EXPECT_EQ(stops(*s.from), stopsBefore + 1);
    loop.advance(10s);
    EXPECT_EQ(stops(*s.from), stopsBefore + 1);
    EXPECT_EQ(states.values(), (std::vector<State>{State::loading, State::playing}));
    EXPECT_EQ(states.errors(), std::vector<std::string>{});
    EXPECT_TRUE(completions.values().empty());
    EXPECT_FALSE(positions.values().empty());

    // A completion from the fake now playing is passed on.
    s.to->completeNow();
    loop.runUntilIdle();
    EXPECT_EQ(completions.values().size(), 1u);
    expectReleasedClean(r);
  }
}

// The engine asks for each kind whether a start can be placed, and places it on our own player.
TEST_F(SourceKindAudioPlayerTest, APlayOnAnInstantGoesWithItAndOurOwnPlayerSaysWhetherItIsPlaced) {
  // Pipeline's answer is not used: the file answer follows samples' script, and url stays false
  // even when samples answers true.
  rig.pipeline->script().startsOnTime = true;
  EXPECT_FALSE(rig.player->startsOnTime(MediaSource::Kind::file));
  rig.samples->script().startsOnTime = true;
  EXPECT_TRUE(rig.player->startsOnTime(MediaSource::Kind::file));
  EXPECT_FALSE(rig.player->startsOnTime(MediaSource::Kind::url));

  wavPlaying(rig);
  const Instant at = loop.now() + 2s;
  // The play goes to samples with soundAt set, and pipeline keeps sounding until that instant.
  run(rig.player->playAt(kSong, at));
  ASSERT_EQ(rig.samples->callsOf(Op::play).size(), 2u);
  EXPECT_EQ(rig.samples->callsOf(Op::play)[1].soundAt, at);
  loop.advance(1900ms);
  EXPECT_EQ(rig.pipeline->state(), State::playing);
  EXPECT_EQ(stops(*rig.pipeline), 0u);
  // At 2s samples sounds, and pipeline is stopped once.
  loop.advance(100ms);
  EXPECT_EQ(rig.samples->state(), State::playing);
  EXPECT_EQ(stops(*rig.pipeline), 1u);
}

TEST_F(SourceKindAudioPlayerTest, AHandoverEndsAtTheNextStopPauseOrPlay) {
  struct Case {
    const char* name;
    Arrange arrange;
    std::function<Task<void>(SourceKindAudioPlayer&, const MediaSource&)> call;
    Op reachesNewPlayer;
  };
  const auto stop = [](SourceKindAudioPlayer& p, const MediaSource&) { return p.stop(); };
  const auto pause = [](SourceKindAudioPlayer& p, const MediaSource&) { return p.pause(); };
  const auto playAgain = [](SourceKindAudioPlayer& p, const MediaSource& next) {
    return p.play(next, 30s);
  };
  const std::vector<Case> cases = {
      {"to an MP3, stop", &SourceKindAudioPlayerTest::fromPipeline, stop, Op::stop},
      {"to an MP3, pause", &SourceKindAudioPlayerTest::fromPipeline, pause, Op::pause},
      {"to an MP3, its play again", &SourceKindAudioPlayerTest::fromPipeline, playAgain, Op::play},
      {"to the WAV, stop", &SourceKindAudioPlayerTest::fromSamples, stop, Op::stop},
      {"to the WAV, pause", &SourceKindAudioPlayerTest::fromSamples, pause, Op::pause},
      {"to the WAV, its play again", &SourceKindAudioPlayerTest::fromSamples, playAgain, Op::play},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Switch s = (this->*c.arrange)(r);
    const std::size_t stopsBefore = stops(*s.from);
    // With no playingAfter the new fake never reaches playing by itself, so the old one keeps
    // sounding.
    s.to->script().playingAfter.reset();
    run(r.player->play(s.next));
    loop.advance(5s);
    ASSERT_EQ(stops(*s.from), stopsBefore);

    const std::size_t mark = s.to->calls().size();
    // The call stops the old fake, and the new fake receives exactly that one op.
    run(c.call(*r.player, s.next));
    EXPECT_EQ(stops(*s.from), stopsBefore + 1);
    EXPECT_EQ(opsSince(*s.to, mark), std::vector<Op>{c.reachesNewPlayer});
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, APlayBackOnThePlayerStillSoundingHandsOverInsideItWithoutAStop) {
  struct Case {
    const char* name;
    Arrange arrange;
    // Played on the new player, which never sounds, before the play back.
    bool newPlayerAsked;
    MediaSource back;
  };
  const std::vector<Case> cases = {
      {"to the WAV again", &SourceKindAudioPlayerTest::fromPipeline, true, kWav},
      {"to the MP3 again", &SourceKindAudioPlayerTest::fromSamples, true, kSong},
      // Our own player refuses it first: the pipeline, still sounding, takes it in turn.
      {"to an Ogg stream it never had", &SourceKindAudioPlayerTest::fromPipeline, false, kOggRadio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Switch s = (this->*c.arrange)(r);
    const std::size_t stopsBefore = stops(*s.from);
    const auto playsBefore = played(*s.from);
    // The play on the other fake is made first; that fake never reaches playing.
    if (c.newPlayerAsked) {
      s.to->script().playingAfter.reset();
      run(r.player->play(s.next));
    }

    // The play back goes to the fake still sounding with no stop. For the Ogg stream, samples is
    // asked first and refuses, and pipeline then takes it.
    run(r.player->play(c.back));
    loop.advance(5s);
    EXPECT_EQ(stops(*s.from), stopsBefore);
    auto expected = playsBefore;
    expected.push_back(c.back);
    EXPECT_EQ(played(*s.from), expected);
    EXPECT_EQ(s.from->state(), State::playing);
    // What never sounded may not linger.
    EXPECT_NE(s.to->state(), State::loading);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, ASwitchAwayFromAPlayerThatDoesNotPlayStopsItBeforeTheNewPlay) {
  struct Case {
    const char* name;
    // Leaves the old player in `oldState`, and says which player that is.
    std::function<Switch(SourceKindAudioPlayerTest&, Rig&)> arrange;
    State oldState;
    bool stopFails = false;
  };
  const auto pipelineTo = [](Rig& r) { return Switch{r.pipeline.get(), r.samples.get(), kSong}; };
  const std::vector<Case> cases = {
      {"the WAV loading",
       [pipelineTo](SourceKindAudioPlayerTest& t, Rig& r) {
         r.pipeline->script().playingAfter.reset();
         t.run(r.player->play(kWav));
         return pipelineTo(r);
       },
       State::loading},
      {"the WAV paused",
       [pipelineTo](SourceKindAudioPlayerTest& t, Rig& r) {
         t.wavPlaying(r);
         t.run(r.player->pause());
         return pipelineTo(r);
       },
       State::paused},
      {"the WAV completed",
       [pipelineTo](SourceKindAudioPlayerTest& t, Rig& r) {
         // The WAV lasts 1s, so advancing 2s leaves pipeline completed.
         r.pipeline->script().lengths[kWav.location] = 1s;
         t.wavPlaying(r);
         t.loop.advance(2s);
         return pipelineTo(r);
       },
       State::completed},
      {"the WAV stopped",
       [pipelineTo](SourceKindAudioPlayerTest& t, Rig& r) {
         t.wavPlaying(r);
         t.run(r.player->stop());
         return pipelineTo(r);
       },
       State::stopped},
      {"the WAV paused, and its stop fails",
       [pipelineTo](SourceKindAudioPlayerTest& t, Rig& r) {
         t.wavPlaying(r);
         t.run(r.player->pause());
         // The next stop fails once. The switch still goes on, the old fake stays paused, and the
         // failure text is logged.
         r.pipeline->failCalls(Op::stop, failure("output gone"), 1);
         return pipelineTo(r);
       },
       State::paused, true},
      {"the MP3 paused",
       [](SourceKindAudioPlayerTest& t, Rig& r) {
         t.songPlayingWavKnown(r);
         t.run(r.player->pause());
         return Switch{r.samples.get(), r.pipeline.get(), kWav};
       },
       State::paused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Switch s = c.arrange(*this, r);
    ASSERT_EQ(s.from->state(), c.oldState);
    const std::size_t stopsBefore = stops(*s.from);
    std::size_t stopsAtPlay = 0;
    FakeAudioPlayer* old = s.from;
    auto refusal = s.to->script().playFailure;
    // Records how many stops the old fake had at the moment the new play arrives, before deferring
    // to the earlier refusal rule.
    s.to->script().playFailure = [old, &stopsAtPlay, refusal](const MediaSource& source) {
      stopsAtPlay = stops(*old);
      return refusal ? refusal(source) : std::exception_ptr{};
    };

    run(r.player->play(s.next));
    // The old fake, not playing, was stopped before the new play was made.
    EXPECT_EQ(stopsAtPlay, stopsBefore + 1);
    loop.advance(5s);
    EXPECT_EQ(s.to->state(), State::playing);
    EXPECT_EQ(stops(*s.from), stopsBefore + 1);
    if (c.stopFails) {
      EXPECT_EQ(s.from->state(), c.oldState);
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
    Arrange arrange;
    bool playFails;  // otherwise it breaks while it loads
  };
  const std::vector<Case> cases = {
      {"the MP3's play fails", &SourceKindAudioPlayerTest::fromPipeline, true},
      {"the MP3 breaks while loading", &SourceKindAudioPlayerTest::fromPipeline, false},
      {"the WAV's play fails", &SourceKindAudioPlayerTest::fromSamples, true},
      {"the WAV breaks while loading", &SourceKindAudioPlayerTest::fromSamples, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Switch s = (this->*c.arrange)(r);
    StreamRecorder<State> states(r.player->stateChanges());
    const std::size_t stopsBefore = stops(*s.from);
    if (c.playFails) {
      // The new play fails "cannot open" 2s after it is made.
      failPlaysOf(*s.to, s.next, failure("cannot open"));
      s.to->script().playFailureAfter = 2s;
    } else {
      // Without playingAfter the new fake stays loading until failNow() below.
      s.to->script().playingAfter.reset();
    }

    auto playing = r.player->play(s.next);
    loop.advance(1s);
    // At 1s the old fake still sounds.
    EXPECT_EQ(stops(*s.from), stopsBefore);
    if (!c.playFails) s.to->failNow(failure("cannot decode"));
    loop.advance(2s);
    // By 3s the new source has failed, and the old fake has been stopped once.
    EXPECT_EQ(stops(*s.from), stopsBefore + 1);
    ASSERT_TRUE(playing.done());
    // A failed play fails the task with no stream error. A break while loading leaves the task
    // successful and sends the error down the state stream.
    if (c.playFails) {
      EXPECT_EQ(failureOf(playing), "cannot open");
      EXPECT_EQ(states.errors(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(failureOf(playing), "");
      EXPECT_EQ(states.errors(), std::vector<std::string>{"cannot decode"});
    }
    EXPECT_EQ(states.last(), State::stopped);
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, VolumeReachesBothPlayersAndFailsOnlyAsTheActiveOneDoes) {
  // A volume goes to both fakes, not only to the active one.
  run(rig.player->setVolume(0.4));
  EXPECT_EQ(rig.samples->volumes(), std::vector<double>{0.4});
  EXPECT_EQ(rig.pipeline->volumes(), std::vector<double>{0.4});

  struct Case {
    const char* name;
    bool pipelineActive;
    bool pipelineFails;
    bool callFails;
  };
  const std::vector<Case> cases = {
      {"our own active, our own fails", false, false, true},
      {"our own active, the pipeline fails", false, true, false},
      {"the pipeline active, the pipeline fails", true, true, true},
      {"the pipeline active, our own fails", true, false, false},
  };
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.pipelineActive) wavPlaying(r);
    FakeAudioPlayer& failing = c.pipelineFails ? *r.pipeline : *r.samples;
    // The next setVolume fails once on the chosen fake. The call fails only when that fake is the
    // active one; before any play, samples is the active one.
    failing.failCalls(Op::setVolume, failure("volume is not a number"), 1);

    auto setting = r.player->setVolume(notANumber);
    loop.runUntilIdle();
    ASSERT_TRUE(setting.done());
    EXPECT_EQ(failureOf(setting), c.callFails ? "volume is not a number" : "");
    ASSERT_EQ(r.samples->volumes().size(), 1u);
    ASSERT_EQ(r.pipeline->volumes().size(), 1u);
    // The NaN reaches both fakes unchanged, even the one that fails.
    EXPECT_TRUE(std::isnan(r.samples->volumes()[0]));
    EXPECT_TRUE(std::isnan(r.pipeline->volumes()[0]));
    expectReleasedClean(r);
  }
}

TEST_F(SourceKindAudioPlayerTest, ReleaseReleasesBothPlayersEndsTheStreamsAndLaterCallsFail) {
  StreamRecorder<State> states(rig.player->stateChanges());
  StreamRecorder<Duration> positions(rig.player->positionChanges());
  StreamRecorder<Duration> durations(rig.player->durationChanges());
  StreamRecorder<PlaybackCompleted> completions(rig.player->completions());
  wavPlaying(rig);

  rig.player->release();
  loop.runUntilIdle();
  EXPECT_TRUE(rig.samples->isReleased());
  EXPECT_TRUE(rig.pipeline->isReleased());
  EXPECT_TRUE(states.done() && positions.done() && durations.done() && completions.done());
  EXPECT_EQ(rig.samples->activeListeners() + rig.pipeline->activeListeners(), 0u);

  const std::size_t samplesCalls = rig.samples->calls().size();
  const std::size_t pipelineCalls = rig.pipeline->calls().size();
  SourceKindAudioPlayer& p = *rig.player;
  // All eight calls are made before any is checked, and each has already failed with a
  // runtime_error.
  for (auto call : {p.play(kSong), p.play(kWav), p.playAt(kSong, loop.now() + 1s), p.pause(),
                    p.resume(), p.stop(), p.seek(1s), p.setVolume(0.5)}) {
    ASSERT_TRUE(call.failed());
    EXPECT_THROW(call.get(), std::runtime_error);
  }
  // After release, prepare() and a second release() reach neither fake, and startsOnTime() answers
  // false.
  p.prepare(kNextSong);
  p.prepare(kWav);
  p.release();
  EXPECT_FALSE(p.startsOnTime(MediaSource::Kind::file));
  EXPECT_EQ(rig.samples->calls().size(), samplesCalls);
  EXPECT_EQ(rig.pipeline->calls().size(), pipelineCalls);
  EXPECT_TRUE(rig.samples->prepared().empty());
  EXPECT_TRUE(rig.pipeline->prepared().empty());
}

TEST_F(SourceKindAudioPlayerTest, ARefusalThatComesAfterTheReleaseIsNotMadeAgain) {
  // The refusal would arrive at 2s, after the release at 1s.
  rig.samples->script().playFailureAfter = 2s;
  auto playing = rig.player->play(kWav);
  loop.advance(1s);
  rig.player->release();
  loop.advance(5s);
  // A refusal after release brings no play on pipeline. The task may still end either way.
  EXPECT_TRUE(rig.pipeline->callsOf(Op::play).empty());
  ASSERT_TRUE(playing.done());
  if (playing.failed()) {
    EXPECT_THROW(playing.get(), std::runtime_error);
  }
}

}  // namespace
}  // namespace tevano
