#include "platform/qt/qt_mp3_audio_player.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/scheduler.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_media_bytes.h"
#include "qt_test_support.h"

namespace tevano::testing {

std::string testMedia(std::string_view name);  // tones made with the suite

namespace {

using namespace std::chrono_literals;

long long ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What one player reported, each with when it came.
struct FileRecord {
  std::vector<std::pair<AudioPlayerState, Instant>> states;
  std::vector<std::string> errors;
  std::vector<Duration> positions;
  std::vector<Duration> durations;
  int completions = 0;
  bool statesDone = false;
  std::vector<StreamSubscription> subscriptions;

  explicit FileRecord(AudioPlayer& player) {
    subscriptions.push_back(player.stateChanges().listen(
        [this](const AudioPlayerState& s) { states.emplace_back(s, Scheduler::current().now()); },
        [this](std::exception_ptr e) { errors.push_back(describeFailure(e)); },
        [this] { statesDone = true; }));
    subscriptions.push_back(
        player.positionChanges().listen([this](const Duration& p) { positions.push_back(p); }));
    subscriptions.push_back(
        player.durationChanges().listen([this](const Duration& d) { durations.push_back(d); }));
    subscriptions.push_back(
        player.completions().listen([this](const PlaybackCompleted&) { ++completions; }));
  }
  ~FileRecord() {
    for (auto& s : subscriptions) s.cancel().detach();
  }
  std::optional<Instant> reached(AudioPlayerState state) const {
    for (const auto& [s, at] : states) {
      if (s == state) return at;
    }
    return std::nullopt;
  }
  std::vector<AudioPlayerState> sequence() const {
    std::vector<AudioPlayerState> out;
    for (const auto& entry : states) out.push_back(entry.first);
    return out;
  }
};

// Runs with no sound server, so the player's stream is counted by the steady clock: what is
// checked is where the player places samples, not what a sound card makes of them.
class QtMp3AudioPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("PULSE_SERVER", "unix:/nonexistent/tevano-test-pulse");
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
    if (dir_) return;
    dir_ = new QTemporaryDir();
    writeFile(path("tone.mp3"), testMedia("untagged44"));
    writeFile(path("long.mp3"), testMedia("untagged4s"));
    writeFile(path("nine.mp3"), testMedia("untagged9s"));
    writeFile(path("tone.wav"), wavTone(1.2));
    writeFile(path("garbage.mp3"), std::string(20000, 'x'));
    // An ID3 tag says MP3, but no frame follows.
    writeFile(path("broken.mp3"), std::string("ID3\x04\0\0\0\0\0\x0a", 10) + std::string(10, '\0') +
                                      std::string(20000, 'x'));
  }
  static std::string path(const std::string& name) {
    return dir_->filePath(QString::fromStdString(name)).toStdString();
  }
  static MediaSource file(const std::string& name) { return MediaSource::file(path(name)); }

  std::shared_ptr<QtMp3AudioPlayer> make(QtMp3AudioPlayer::Options options = {}) {
    auto player = QtMp3AudioPlayer::create(options);
    players.push_back(player);
    return player;
  }
  void TearDown() override {
    for (auto& p : players) p->release();
    runQtFor(20ms);
  }

  QtEventLoop loop;
  std::vector<std::shared_ptr<QtMp3AudioPlayer>> players;
  static inline QTemporaryDir* dir_ = nullptr;
};

// The MP3s carry their encoder's lead without a tag saying so: cut off, the length is the tone's
// (the end's padding, not known without a tag, plays: up to a frame of the file). The long one is
// decoded in several bursts, each sample once and in turn.
TEST_F(QtMp3AudioPlayerTest, PlaysAFileToItsEndAndCompletesOnce) {
  struct Case {
    const char* name;
    double ms;
  };
  for (const Case& c : {Case{"tone.mp3", 1200}, Case{"nine.mp3", 9000}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    auto player = make();
    FileRecord record(*player);
    auto play = player->play(file(name));
    ASSERT_TRUE(waitFor(play, 5s));
    EXPECT_EQ(failureText(play), "");
    ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 15s));
    runQtFor(300ms);
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.sequence(),
              (std::vector<AudioPlayerState>{AudioPlayerState::loading, AudioPlayerState::playing,
                                             AudioPlayerState::completed}));
    ASSERT_FALSE(record.durations.empty());
    EXPECT_NEAR(static_cast<double>(ms(record.durations.back())), c.ms + 13, 15.0);
    // Heard for its length: from the playing state to the completion (its last sample heard).
    const Duration heard = *record.reached(AudioPlayerState::completed) -
                           *record.reached(AudioPlayerState::playing);
    EXPECT_NEAR(static_cast<double>(ms(heard)), c.ms + 13, 15.0);
    ASSERT_GE(record.positions.size(), 5u);
    EXPECT_TRUE(std::is_sorted(record.positions.begin(), record.positions.end()));
    EXPECT_TRUE(record.errors.empty());
  }
}

// A play sounds its start latency after the call, prepared or not, from silence or while another
// source sounds, or on the instant it is given (no sooner than the first sample not yet written
// to the stream); the one it replaces plays on until then and never completes.
TEST_F(QtMp3AudioPlayerTest, APlaySoundsItsStartLatencyAfterTheCallOrOnItsInstant) {
  struct Case {
    const char* name;
    bool prepared;
    bool whileSounding;
    std::optional<Duration> at;  // playAt, this long after the call
    Duration sounds;             // after the call
    Duration within;
  };
  const Duration latency = QtMp3AudioPlayer::Options{}.startLatency;
  const Duration written = QtMp3AudioPlayer::Options{}.writeAhead;
  const Case cases[] = {
      {"from silence", false, false, std::nullopt, latency, 25ms},
      {"prepared, from silence", true, false, std::nullopt, latency, 25ms},
      {"while another sounds", false, true, std::nullopt, latency, 25ms},
      {"prepared, while another sounds", true, true, std::nullopt, latency, 25ms},
      {"on its instant, while another sounds", true, true, 650ms, 650ms, 25ms},
      // What is written sounds as it is: the stream holds `writeAhead` of the last one, less
      // what was heard since the last write (they are 80 ms apart), so it starts 160 to 240 ms on.
      {"on an instant sooner than it can", true, true, 20ms, written - 40ms, 65ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = make();
    FileRecord record(*player);
    if (c.whileSounding) {
      auto first = player->play(file("long.mp3"));
      ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 5s));
      runQtFor(500ms);
    }
    if (c.prepared) {
      player->prepare(file("tone.mp3"));
      runQtFor(300ms);
    }
    record.states.clear();
    const Instant asked = loop.now();
    auto play = c.at ? player->playAt(file("tone.mp3"), asked + *c.at)
                     : player->play(file("tone.mp3"));
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 5s));
    EXPECT_EQ(failureText(play), "");
    EXPECT_NEAR(static_cast<double>(ms(*record.reached(AudioPlayerState::playing) - asked)),
                static_cast<double>(ms(c.sounds)), static_cast<double>(ms(c.within)));
    EXPECT_LT(ms(player->position()), 40);
    ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 5s));
    runQtFor(500ms);
    EXPECT_EQ(record.completions, 1) << "the replaced source never completes";
    EXPECT_TRUE(record.errors.empty());
  }
}

TEST_F(QtMp3AudioPlayerTest, PlaysFromAPositionAndSeeksWhereTheMediaWouldBeByThen) {
  auto player = make();
  FileRecord record(*player);
  auto play = player->play(file("long.mp3"), 1s);
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 5s));
  EXPECT_NEAR(static_cast<double>(ms(player->position())), 1000.0, 30.0);
  EXPECT_GE(record.positions.front(), 1s);

  auto seek = player->seek(2s);
  ASSERT_TRUE(waitFor(seek));
  const Instant at = loop.now();
  runQtFor(600ms);
  // Past its landing, it runs as if it had landed at the call.
  EXPECT_NEAR(static_cast<double>(ms(player->position())),
              static_cast<double>(ms(2s + (loop.now() - at))), 30.0);
  EXPECT_EQ(record.completions, 0);
  // A position past the end: nothing to play.
  auto beyond = player->play(file("tone.mp3"), 5s);
  ASSERT_TRUE(waitFor(beyond, 5s));
  EXPECT_NE(failureText(beyond), "");
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
}

TEST_F(QtMp3AudioPlayerTest, PauseHoldsThePositionAndResumeGoesOnFromIt) {
  auto player = make();
  FileRecord record(*player);
  auto play = player->play(file("long.mp3"));
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 5s));
  runQtFor(300ms);
  auto pause = player->pause();
  const Duration held = player->position();
  runQtFor(400ms);
  EXPECT_NEAR(static_cast<double>(ms(player->position())), static_cast<double>(ms(held)), 5.0);
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
  record.states.clear();
  auto resume = player->resume();
  ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 5s));
  runQtFor(300ms);
  EXPECT_NEAR(static_cast<double>(ms(player->position() - held)), 300.0, 40.0);
}

TEST_F(QtMp3AudioPlayerTest, NoCompletionForAStopOrARelease) {
  auto stopped = make();
  auto released = make();
  FileRecord stoppedRecord(*stopped);
  FileRecord releasedRecord(*released);
  auto a = stopped->play(file("tone.mp3"));
  auto b = released->play(file("tone.mp3"));
  ASSERT_TRUE(runQtUntil(
      [&] {
        return stoppedRecord.reached(AudioPlayerState::playing).has_value() &&
               releasedRecord.reached(AudioPlayerState::playing).has_value();
      },
      5s));
  auto stop = stopped->stop();
  released->release();
  runQtFor(1500ms);
  EXPECT_EQ(stoppedRecord.completions, 0);
  EXPECT_EQ(stopped->state(), AudioPlayerState::stopped);
  EXPECT_EQ(releasedRecord.completions, 0);
  EXPECT_TRUE(releasedRecord.statesDone);
  auto after = released->play(file("tone.mp3"));
  EXPECT_NE(failureText(after), "");
  // A stopped player plays again.
  stoppedRecord.states.clear();
  auto again = stopped->play(file("tone.mp3"));
  ASSERT_TRUE(runQtUntil([&] { return stoppedRecord.completions > 0; }, 5s));
}

TEST_F(QtMp3AudioPlayerTest, FilesThatCannotPlayFailTheCall) {
  struct Case {
    const char* name;
    bool notMp3;  // refused as another kind of media, which another player may play
  };
  for (const auto& [name, notMp3] : {Case{"missing.mp3", false}, Case{"broken.mp3", false},
                                     Case{"garbage.mp3", true}, Case{"tone.wav", true}}) {
    SCOPED_TRACE(name);
    auto player = make(QtMp3AudioPlayer::Options{.loadTimeout = 2s});
    FileRecord record(*player);
    auto play = player->play(file(name));
    ASSERT_TRUE(waitFor(play, 4s));
    EXPECT_NE(failureText(play), "");
    EXPECT_EQ(failureText(play).find(path(name)), std::string::npos) << "no path in a failure";
    bool refused = false;
    try {
      play.get();
    } catch (const MediaNotSupported&) {
      refused = true;
    } catch (...) {
    }
    EXPECT_EQ(refused, notMp3);
    EXPECT_EQ(player->state(), AudioPlayerState::stopped);
    EXPECT_EQ(record.completions, 0);
  }
  auto player = make();
  auto stream = player->play(MediaSource::url("http://127.0.0.1:1/x.mp3"));
  EXPECT_NE(failureText(stream), "");
}

TEST_F(QtMp3AudioPlayerTest, VolumeRampsToItsTargetAndRefusesNonNumbers) {
  auto player = make();
  auto play = player->play(file("tone.mp3"));
  auto half = player->setVolume(0.5);
  EXPECT_TRUE(half.done());
  auto nan = player->setVolume(std::nan(""));
  EXPECT_NE(failureText(nan), "");
  auto loud = player->setVolume(7.0);
  EXPECT_DOUBLE_EQ(player->volume(), 1.0);
}

// A stream is decoded as its bytes arrive (here slowly, in pieces), from its start or from a
// position, where it lands as a file would; one whose bytes break off, or are refused, fails.
TEST_F(QtMp3AudioPlayerTest, PlaysAStreamAsItArrivesFromItsStartOrAPosition) {
  const std::string song = testMedia("untagged4s");
  LocalHttpServer server;
  server.setPacing(8 * 1024, 20ms);
  server.setHandler([&](const RecordedHttpRequest& request) -> std::optional<std::string> {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/song") return rangeReply(request, song, "audio/mpeg");
    if (path == "/cut") return rangeReply(request, song, "audio/mpeg", song.size() / 3);
    return LocalHttpServer::reply(403, "Forbidden", {}, "expired");
  });
  auto opener = std::make_shared<QtMediaBytesOpener>(nullptr);
  auto streamed = [&](QtMp3AudioPlayer::Options options = {}) {
    auto player = QtMp3AudioPlayer::create(options, opener);
    players.push_back(player);
    return player;
  };
  {
    SCOPED_TRACE("from its start");
    auto player = streamed();
    FileRecord record(*player);
    auto play = player->play(MediaSource::url(server.url("/song?signature=x")));
    ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 15s));
    EXPECT_EQ(failureText(play), "");
    EXPECT_NEAR(static_cast<double>(ms(*record.reached(AudioPlayerState::completed) -
                                       *record.reached(AudioPlayerState::playing))),
                4013.0, 30.0);
    EXPECT_TRUE(record.errors.empty());
  }
  {
    SCOPED_TRACE("from a position");
    auto player = streamed();
    FileRecord record(*player);
    auto play = player->play(MediaSource::url(server.url("/song")), 2500ms);
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 10s));
    EXPECT_NEAR(static_cast<double>(ms(player->position())), 2500.0, 30.0);
    ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 10s));
    EXPECT_NEAR(static_cast<double>(ms(*record.reached(AudioPlayerState::completed) -
                                       *record.reached(AudioPlayerState::playing))),
                1513.0, 40.0);
  }
  {
    // Bytes slower than the sound: the silences stand in for what did not come, and the source
    // keeps its place in time (it does not fall back by all of them).
    SCOPED_TRACE("slower than the sound");
    server.setPacing(4 * 1024, 700ms);
    auto player = streamed();
    FileRecord record(*player);
    auto play = player->play(MediaSource::url(server.url("/song")));
    ASSERT_TRUE(runQtUntil([&] { return record.reached(AudioPlayerState::playing).has_value(); }, 10s));
    const Instant playing = *record.reached(AudioPlayerState::playing);
    runQtFor(3s);
    EXPECT_NEAR(static_cast<double>(ms(player->position())),
                static_cast<double>(ms(loop.now() - playing)), 60.0);
    ASSERT_TRUE(runQtUntil([&] { return record.completions > 0; }, 20s));
    server.setPacing(8 * 1024, 20ms);
  }
  for (const char* path : {"/cut", "/expired"}) {
    SCOPED_TRACE(path);
    auto player = streamed(QtMp3AudioPlayer::Options{.loadTimeout = 5s, .stallTimeout = 2s});
    FileRecord record(*player);
    auto play = player->play(MediaSource::url(server.url(path)));
    ASSERT_TRUE(runQtUntil([&] { return play.done() && (play.failed() || !record.errors.empty()); }, 15s));
    EXPECT_EQ(record.completions, 0);
    EXPECT_EQ(player->state(), AudioPlayerState::stopped);
  }
}

}  // namespace
}  // namespace tevano::testing
