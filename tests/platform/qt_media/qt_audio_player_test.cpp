/*
 * Drives QtAudioPlayer through real GStreamer playback of generated tones, from files in a
 * temporary directory and from a LocalHttpServer that serves byte ranges. Each test subscribes a
 * PlayerRecord to a player's state, position, duration and completion streams, then runs the Qt
 * loop until an expected event arrives. Assertions check the recorded history: the state order, a
 * single completion, monotonic positions, durations within a tolerance, and errors in place of
 * completions for broken streams. Players come from make(), so TearDown can release all of them
 * and let their last events drain before the loop goes away.
 */
#include "platform/qt/qt_audio_player.h"
#include "platform/qt/qt_audio_player_factory.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

// Everything one player reported, in order.
struct PlayerRecord {
  // Every state in arrival order; tests clear it between rounds to look at one play at a time.
  std::vector<AudioPlayerState> states;
  // The error side of the state stream, rendered as text.
  std::vector<std::string> stateErrors;
  std::vector<Duration> positions;
  std::vector<Duration> durations;
  int completions = 0;
  // Set when the state stream finishes, which the release test expects.
  bool statesDone = false;
  std::vector<StreamSubscription> subscriptions;

  // Records are filled on the loop thread by these callbacks, so tests read them only after
  // running the loop.
  explicit PlayerRecord(AudioPlayer& player) {
    subscriptions.push_back(player.stateChanges().listen(
        [this](const AudioPlayerState& s) { states.push_back(s); },
        [this](std::exception_ptr e) { stateErrors.push_back(describeFailure(e)); },
        [this] { statesDone = true; }));
    subscriptions.push_back(
        player.positionChanges().listen([this](const Duration& p) { positions.push_back(p); }));
    subscriptions.push_back(
        player.durationChanges().listen([this](const Duration& d) { durations.push_back(d); }));
    subscriptions.push_back(
        player.completions().listen([this](const PlaybackCompleted&) { ++completions; }));
  }
  ~PlayerRecord() {
    // Cancelling stops any callback from reaching this record after it is destroyed; the result of
    // each cancel is detached, not awaited.
    for (auto& s : subscriptions) s.cancel().detach();
  }
  // Searches the whole history, so a state counts even if later states followed it.
  bool reached(AudioPlayerState state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

// Truncates to whole milliseconds, for example 1,199.9 ms gives 1199.
long long ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class QtAudioPlayerTest : public ::testing::Test {
 protected:
  // The three suites built on this fixture share these statics, so the factory_ check makes the
  // tones and files get built only once.
  static void SetUpTestSuite() {
    // No sound server on CI: GStreamer's autoaudiosink falls back to its null sink.
    qputenv("PULSE_SERVER", "unix:/nonexistent/tevano-test-pulse");
    if (factory_) return;
    factory_ = new QtAudioPlayerFactory();
    dir_ = new QTemporaryDir();
    wav_ = wavTone(1.2);
    longWav_ = wavTone(4.0);
    hugeWav_ = wavTone(30.0);
    ogg_ = oggTone(1.2);
    hugeMp3_ = encodedTone(30.0, "mp3");
    writeFile(path("tone.wav"), wav_);
    writeFile(path("long.wav"), longWav_);
    writeFile(path("tone.ogg"), ogg_);
    // 20,000 'x' bytes with a .wav name, which no decoder can read.
    writeFile(path("garbage.wav"), std::string(20000, 'x'));
  }
  static std::string path(const std::string& name) {
    return dir_->filePath(QString::fromStdString(name)).toStdString();
  }

  void SetUp() override {
    // Maps each path to its tone; every audio path is answered with range support so the player
    // can seek and resume.
    server.setHandler([](const RecordedHttpRequest& request) -> std::optional<std::string> {
      if (request.target == "/tone.wav") return rangeReply(request, wav_, "audio/wav");
      if (request.target == "/long.wav") return rangeReply(request, longWav_, "audio/wav");
      if (request.target == "/huge.wav") return rangeReply(request, hugeWav_, "audio/wav");
      if (request.target == "/tone.ogg") return rangeReply(request, ogg_, "audio/ogg");
      if (request.target == "/huge.mp3") return rangeReply(request, hugeMp3_, "audio/mpeg");
      // No reply at all, so the player waits until its load timeout.
      if (request.target == "/silent") return std::nullopt;
      if (request.target == "/stalling.wav") {
        // Serves a third, then holds every later request open without a word.
        auto reply = rangeReply(request, longWav_, "audio/wav", longWav_.size() / 3);
        // An empty reply is turned into silence, so a reader past the third hangs instead of
        // seeing the stream end.
        if (reply && reply->empty()) return std::nullopt;
        return reply;
      }
      if (request.target == "/broken.wav") {
        // The same cut, but the empty reply is sent, so the stream ends early instead of stalling.
        return rangeReply(request, longWav_, "audio/wav", longWav_.size() / 3);
      }
      return LocalHttpServer::reply(404, "Not Found", {}, "");
    });
  }

  static QtAudioPlayer::Options loadingAhead() {
    QtAudioPlayer::Options options;
    options.loadAhead = true;
    return options;
  }
  // Keeps each player so TearDown can release it, even when a test fails partway.
  std::shared_ptr<QtAudioPlayer> make(QtAudioPlayer::Options options = {}) {
    auto player = QtAudioPlayer::create(options);
    players.push_back(player);
    return player;
  }
  void TearDown() override {
    for (auto& p : players) p->release();
    // Lets the events queued by each release run while the loop and server still exist.
    runQtFor(20ms);
  }

  // Declared first, so it outlives the server and players on destruction.
  QtEventLoop loop;
  LocalHttpServer server;
  std::vector<std::shared_ptr<QtAudioPlayer>> players;
  static inline QtAudioPlayerFactory* factory_ = nullptr;
  static inline QTemporaryDir* dir_ = nullptr;
  static inline std::string wav_, longWav_, hugeWav_, ogg_, hugeMp3_;
};

struct SourceCase {
  const char* name;
  bool http;
  const char* file;
};

class QtAudioPlayerSources : public QtAudioPlayerTest,
                             public ::testing::WithParamInterface<SourceCase> {};

TEST_P(QtAudioPlayerSources, PlaysToTheEndAndCompletesExactlyOnce) {
  auto player = make();
  PlayerRecord record(*player);
  const auto source = GetParam().http
                          ? MediaSource::url(server.url(std::string("/") + GetParam().file))
                          : MediaSource::file(path(GetParam().file));
  auto play = player->play(source);
  ASSERT_TRUE(waitFor(play, 5s));
  EXPECT_EQ(failureText(play), "");
  // Completion is waited for separately from play, since play's task finishes once playback
  // starts.
  ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 5s));
  // The extra 400 ms would catch a second, spurious completion.
  runQtFor(400ms);  // nothing more comes
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.states,
            (std::vector<AudioPlayerState>{AudioPlayerState::loading, AudioPlayerState::playing,
                                           AudioPlayerState::completed}));
  // OGG over HTTP has at most an estimate of its length, and not always one.
  if (!GetParam().http || std::string(GetParam().file) != "tone.ogg") {
    ASSERT_FALSE(record.durations.empty());
    EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), 1200.0, 60.0);
  }
  ASSERT_GE(record.positions.size(), 5u);
  // Positions never go backwards during one play.
  EXPECT_TRUE(std::is_sorted(record.positions.begin(), record.positions.end()));
  EXPECT_TRUE(record.stateErrors.empty());
}

// The empty prefix and the name lambda make each test named by its case, for example
// QtAudioPlayerSources.WavOverHttp.
INSTANTIATE_TEST_SUITE_P(, QtAudioPlayerSources,
                         ::testing::Values(SourceCase{"WavFile", false, "tone.wav"},
                                           SourceCase{"OggFile", false, "tone.ogg"},
                                           SourceCase{"WavOverHttp", true, "tone.wav"},
                                           SourceCase{"OggOverHttp", true, "tone.ogg"}),
                         [](const auto& sourceCase) { return std::string(sourceCase.param.name); });

TEST_F(QtAudioPlayerTest, PlaysFromAPositionWithRangeRequests) {
  auto player = make();
  PlayerRecord record(*player);
  // Starts 25 s into the 30 s tone, so the start position must come from a seek into the HTTP
  // stream.
  auto play = player->play(MediaSource::url(server.url("/huge.wav")), 25s);
  ASSERT_TRUE(waitFor(play, 5s));
  EXPECT_EQ(failureText(play), "");
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  EXPECT_NEAR(static_cast<double>(ms(player->position())), 25000.0, 60.0);
  ASSERT_FALSE(record.positions.empty());
  EXPECT_GE(record.positions.front(), 25s - 60ms);
  // The seek was served by a range from the middle, not by reading from the start.
  bool ranged = false;
  for (const auto& request : server.requests()) {
    auto range = request.header("Range");
    // rfind at 0 is a prefix test: a header like "bytes=0-" means a read from the start, and
    // anything else is a range from the middle.
    if (range && range->rfind("bytes=0-", 0) != 0) ranged = true;
  }
  EXPECT_TRUE(ranged);
}

TEST_F(QtAudioPlayerTest, PlaysTheSameSourceAgainAfterItsEndAndAfterAStop) {
  auto player = make();
  PlayerRecord record(*player);
  // Rounds 0 and 2 play to the end and round 1 is stopped, so exactly two completions are
  // expected.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    record.states.clear();
    auto play = player->play(MediaSource::file(path("tone.wav")));
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
    if (round == 1) {
      auto stop = player->stop();
      continue;
    }
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::completed); }, 5s));
  }
  EXPECT_EQ(record.completions, 2);
  EXPECT_TRUE(record.stateErrors.empty());
}

// Loading the next source ahead leaves what plays alone; the play of it, of another source and
// of the same source again each play the source they name, on the two Qt players in turn.
TEST_F(QtAudioPlayerTest, ASourceLoadedAheadChangesNothingUntilItsPlay) {
  auto player = make(loadingAhead());
  PlayerRecord record(*player);
  auto first = player->play(MediaSource::file(path("long.wav")));
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  player->prepare(MediaSource::file(path("tone.wav")));
  // Prepare is only a hint: a missing file, an unsupported scheme and a repeated source must
  // neither fail nor disturb what plays.
  player->prepare(MediaSource::file(path("missing.wav")));  // a hint: no failure
  player->prepare(MediaSource::url("ftp://example.invalid/x"));
  player->prepare(MediaSource::file(path("tone.wav")));
  const Duration before = player->position();
  runQtFor(400ms);
  // Still the first source, moving on, its length and state untouched.
  EXPECT_NEAR(static_cast<double>(ms(player->position() - before)), 400.0, 80.0);
  EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), 4000.0, 60.0);
  EXPECT_EQ(record.states.back(), AudioPlayerState::playing);
  EXPECT_EQ(record.completions, 0);

  struct Step {
    const char* name;
    const char* prepared;  // nothing: no prepare before the play
    const char* played;
    double length;
  };
  const Step steps[] = {{"the prepared source", "tone.wav", "tone.wav", 1200},
                        {"another than prepared", "tone.wav", "long.wav", 4000},
                        {"unprepared", nullptr, "tone.wav", 1200},
                        {"the same again", "tone.wav", "tone.wav", 1200}};
  bool firstStep = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The first step relies on the tone.wav prepared earlier, so it is not prepared again.
    if (!firstStep && step.prepared) player->prepare(MediaSource::file(path(step.prepared)));
    firstStep = false;
    record.states.clear();
    const int completions = record.completions;
    auto play = player->play(MediaSource::file(path(step.played)));
    ASSERT_TRUE(waitFor(play, 5s));
    EXPECT_EQ(failureText(play), "");
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
    // Each play begins near zero, not at the previous source's position.
    EXPECT_LT(ms(player->position()), 300);
    EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), step.length, 60.0);
    // Only sources under 2 s are played to their end; long.wav is left to the next play.
    if (step.length < 2000) {
      ASSERT_TRUE(runQtUntil([&] { return record.completions > completions; }, 5s));
      EXPECT_EQ(record.completions, completions + 1);
    }
  }
  EXPECT_TRUE(record.stateErrors.empty());
}

// A play with no stop before it, while a source sounds: the player reports only the new source
// from the call on, the old one never completes, and what is loaded ahead meanwhile is there
// for the play after.
TEST_F(QtAudioPlayerTest, APlayWhileASourceSoundsTakesOverWithoutItsNews) {
  auto player = make(loadingAhead());
  PlayerRecord record(*player);
  auto first = player->play(MediaSource::file(path("long.wav")));
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  // After 3 s of the 4 s tone, about 1 s is left, so the old source would end during the 1.2 s
  // play that follows.
  runQtFor(3s);  // the old source ends within the new one's run
  player->prepare(MediaSource::file(path("tone.wav")));
  runQtFor(200ms);
  record.states.clear();
  record.positions.clear();
  auto next = player->play(MediaSource::file(path("tone.wav")));
  player->prepare(MediaSource::file(path("long.wav")));  // while the old one still sounds
  ASSERT_TRUE(waitFor(next, 5s));
  EXPECT_EQ(failureText(next), "");
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  // Under 1300 ms, so no position from long.wav, by then past 3 s, leaks into the new play's
  // reports.
  for (const Duration p : record.positions) EXPECT_LT(ms(p), 1300);
  ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 5s));
  // Outlasts the point where long.wav would have ended, so a completion of it would show up here.
  runQtFor(1500ms);
  EXPECT_EQ(record.completions, 1);
  EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), 1200.0, 60.0);

  record.states.clear();
  // The long.wav prepared while tone.wav was starting is played now, from its start and with its
  // own length.
  auto after = player->play(MediaSource::file(path("long.wav")));
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  EXPECT_LT(ms(player->position()), 300);
  EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), 4000.0, 60.0);
  auto stop = player->stop();
  // The state is already stopped when stop returns, before the loop runs.
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
  EXPECT_TRUE(record.stateErrors.empty());
}

// As the engine goes on at a completion: the next play sounds each time, prepared or not, and
// a stop between rounds changes nothing.
TEST_F(QtAudioPlayerTest, APlayRightAfterACompletionSoundsEveryTime) {
  const char* short_ = "short.wav";
  // A 0.5 s tone keeps eight rounds quick.
  writeFile(path(short_), wavTone(0.5));
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "not prepared");
    auto player = make(loadingAhead());
    PlayerRecord record(*player);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      record.states.clear();
      const int completions = record.completions;
      auto first = player->play(MediaSource::file(path(short_)));
      // Prepares the same source while it plays, so the next play may reuse it.
      if (prepared) player->prepare(MediaSource::file(path(short_)));
      ASSERT_TRUE(runQtUntil([&] { return record.completions > completions; }, 5s));
      record.states.clear();
      // Played straight after the completion, with no loop turns in between, as the engine does.
      auto next = player->play(MediaSource::file(path(short_)));
      ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s))
          << ::testing::PrintToString(record.states.size());
      auto stop = player->stop();
    }
    EXPECT_TRUE(record.stateErrors.empty());
  }
}

// With an output latency the player reports what is heard: the pipeline's position less the
// latency, and a start position is where the heard sound starts.
TEST_F(QtAudioPlayerTest, PositionsCountTheOutputLatency) {
  QtAudioPlayer::Options late;
  late.outputLatency = 250ms;
  auto player = make(late);
  PlayerRecord record(*player);
  auto play = player->play(MediaSource::file(path("long.wav")), 1s);
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  // With 250 ms of latency, the reported position is the pipeline's position less 250 ms, so a 1 s
  // start still reads near 1000.
  EXPECT_NEAR(static_cast<double>(ms(player->position())), 1000.0, 80.0);
  ASSERT_FALSE(record.positions.empty());
  EXPECT_GE(record.positions.front(), 1s - 80ms);
  auto seek = player->seek(2s);
  ASSERT_TRUE(waitFor(seek));
  runQtFor(300ms);
  // 2 s from the seek plus the 300 ms that followed, about 2300 ms.
  EXPECT_NEAR(static_cast<double>(ms(player->position())), 2300.0, 120.0);
}

TEST_F(QtAudioPlayerTest, PauseHoldsThePositionAndResumeGoesOnFromIt) {
  auto player = make();
  PlayerRecord record(*player);
  auto play = player->play(MediaSource::file(path("long.wav")));
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  runQtFor(300ms);
  auto pause = player->pause();
  ASSERT_TRUE(waitFor(pause));
  // Gives the pause time to settle before the held position is taken.
  runQtFor(50ms);
  const Duration held = player->position();
  runQtFor(400ms);
  // A paused player may drift by no more than 15 ms.
  EXPECT_NEAR(static_cast<double>(ms(player->position())), static_cast<double>(ms(held)), 15.0);
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
  record.states.clear();
  auto resume = player->resume();
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
  runQtFor(300ms);
  // The resumed position runs on from the held one, so about 300 ms are added.
  EXPECT_NEAR(static_cast<double>(ms(player->position() - held)), 300.0, 80.0);
}

TEST_F(QtAudioPlayerTest, SeekLandsOnTheTarget) {
  // An OGG stream over HTTP cannot seek at all (GStreamer reads it in push mode).
  for (const char* file : {"/huge.wav", "/huge.mp3"}) {
    SCOPED_TRACE(file);
    auto player = make();
    PlayerRecord record(*player);
    auto play = player->play(MediaSource::url(server.url(file)));
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing); }, 5s));
    auto seek = player->seek(20s);
    ASSERT_TRUE(waitFor(seek));
    const Instant at = loop.now();
    runQtFor(500ms);
    // The position runs with the clock from the target, less the seek's brief stall.
    const auto expected = 20s + (loop.now() - at);
    // Over local HTTP a seek stalls playback by up to about 100 ms (a new range request).
    EXPECT_NEAR(static_cast<double>(ms(player->position())), static_cast<double>(ms(expected)),
                150.0);
    ASSERT_FALSE(record.positions.empty());
    // No reported position falls before the seek target.
    EXPECT_GE(record.positions.back(), 20s);
    EXPECT_EQ(record.completions, 0);
  }
}

TEST_F(QtAudioPlayerTest, NoCompletionForAStopAReleaseOrANewSource) {
  auto stopped = make();
  auto released = make();
  auto replaced = make();
  PlayerRecord stoppedRecord(*stopped);
  PlayerRecord releasedRecord(*released);
  PlayerRecord replacedRecord(*replaced);
  // Three players side by side.
  auto a = stopped->play(MediaSource::file(path("tone.wav")));
  auto b = released->play(MediaSource::file(path("tone.wav")));
  auto c = replaced->play(MediaSource::file(path("tone.wav")));
  ASSERT_TRUE(runQtUntil(
      [&] {
        return stoppedRecord.reached(AudioPlayerState::playing) &&
               releasedRecord.reached(AudioPlayerState::playing) &&
               replacedRecord.reached(AudioPlayerState::playing);
      },
      5s));
  runQtFor(500ms);
  auto stop = stopped->stop();
  released->release();
  // 3.5 s into the 4 s tone, the replacing source ends about half a second later, after the first
  // tones would have.
  auto next = replaced->play(MediaSource::file(path("long.wav")), 3500ms);
  // Past the end of the first sources, and the replacing source has its end.
  runQtUntil([&] { return replacedRecord.completions > 0 || !replacedRecord.stateErrors.empty(); },
             5s);
  runQtFor(300ms);

  EXPECT_EQ(stoppedRecord.completions, 0);
  EXPECT_EQ(stopped->state(), AudioPlayerState::stopped);
  EXPECT_EQ(releasedRecord.completions, 0);
  // Release finishes the state stream.
  EXPECT_TRUE(releasedRecord.statesDone);
  // The replacing source completes, once.
  EXPECT_EQ(replacedRecord.completions, 1);
  EXPECT_EQ(failureText(next), "");
  EXPECT_TRUE(replacedRecord.stateErrors.empty());
}

struct FailureCase {
  const char* name;
  const char* source;  // a file name, or an HTTP path when it starts with "/"
};

class QtAudioPlayerFailures : public QtAudioPlayerTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QtAudioPlayerFailures, FailTheCall) {
  // A 2 s load timeout lets the /silent case fail within the 4 s wait.
  auto player = make(QtAudioPlayer::Options{.loadTimeout = 2s});
  PlayerRecord record(*player);
  const std::string source = GetParam().source;
  auto play = player->play(source.front() == '/' ? MediaSource::url(server.url(source))
                                                 : MediaSource::file(path(source)));
  ASSERT_TRUE(waitFor(play, 4s));
  EXPECT_NE(failureText(play), "");
  // The server's address must not appear in the message a caller could show.
  EXPECT_EQ(failureText(play).find("127.0.0.1"), std::string::npos) << "no URL in a failure";
  // Every failed play leaves the player stopped, and no completion is sent.
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
  EXPECT_EQ(record.completions, 0);
}

INSTANTIATE_TEST_SUITE_P(, QtAudioPlayerFailures,
                         ::testing::Values(FailureCase{"MissingFile", "missing.wav"},
                                           FailureCase{"UndecodableFile", "garbage.wav"},
                                           FailureCase{"NotFound", "/missing.wav"},
                                           FailureCase{"NoAnswer", "/silent"}),
                         [](const auto& failureCase) {
                           return std::string(failureCase.param.name);
                         });

TEST_F(QtAudioPlayerTest, AStreamThatBreaksIsAnErrorNotACompletion) {
  auto player = make(QtAudioPlayer::Options{.loadTimeout = 3s});
  PlayerRecord record(*player);
  auto play = player->play(MediaSource::url(server.url("/broken.wav")));
  ASSERT_TRUE(waitFor(play, 5s));
  // Waits for whichever comes first, so a completion would be caught as well as an error.
  ASSERT_TRUE(
      runQtUntil([&] { return !record.stateErrors.empty() || record.completions > 0; }, 8s));
  EXPECT_EQ(record.completions, 0);
  // Exactly one error: the cut stream must be reported once.
  EXPECT_EQ(record.stateErrors.size(), 1u);
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
}

TEST_F(QtAudioPlayerTest, AStreamThatStallsIsAnErrorNotAHang) {
  // The 1 s stall timeout turns the held request into an error well within the 6 s wait.
  auto player = make(QtAudioPlayer::Options{.loadTimeout = 3s, .stallTimeout = 1s});
  PlayerRecord record(*player);
  auto play = player->play(MediaSource::url(server.url("/stalling.wav")));
  ASSERT_TRUE(waitFor(play, 5s));
  ASSERT_TRUE(
      runQtUntil([&] { return !record.stateErrors.empty() || record.completions > 0; }, 6s));
  EXPECT_EQ(record.completions, 0);
  EXPECT_EQ(record.stateErrors.size(), 1u);
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
}

TEST_F(QtAudioPlayerTest, VolumeRampsToItsTargetAndRefusesNonNumbers) {
  auto player = make();
  auto play = player->play(MediaSource::file(path("tone.wav")));
  auto half = player->setVolume(0.5);
  // The volume call is done at once, even though the ramp itself takes time.
  EXPECT_TRUE(half.done());
  auto nan = player->setVolume(std::nan(""));
  // NaN is refused with a failed task.
  EXPECT_NE(failureText(nan), "");
  auto loud = player->setVolume(7.0);  // clamped
  runQtFor(100ms);
  // 7.0 is clamped, and after 100 ms the ramp has reached 1.0.
  EXPECT_DOUBLE_EQ(player->volume(), 1.0);
}

}  // namespace
}  // namespace tevano::testing
