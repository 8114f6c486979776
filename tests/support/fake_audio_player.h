#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "platform/audio_player.h"
#include "support/fake_event_channel.h"

namespace tevano::testing {

// An audio player on the virtual-time loop. After a play it reports loading, then playing
// (after a scripted time, or never); while playing its position advances with the loop's
// clock and is reported at a fixed interval, and when the source's scripted length is reached
// it reports completion. Every call is recorded with its virtual time; any kind of call can be
// made to fail. Timers and listeners still in place are counted.
class FakeAudioPlayer final : public AudioPlayer,
                              public std::enable_shared_from_this<FakeAudioPlayer> {
 public:
  enum class Op { play, pause, resume, stop, seek, setVolume, release };

  struct Call {
    Op op;
    Instant at;
    MediaSource source;   // play
    Duration position{};  // play (from), seek
    double volume = 0;    // setVolume
    std::optional<Instant> soundAt;  // playAt
  };

  struct Script {
    // How long after a play it reports playing; nothing: never.
    std::optional<Duration> playingAfter = Duration::zero();
    // Every call completes this long after it was made.
    Duration callDelay{0};
    Duration positionInterval = std::chrono::seconds(1);
    // Length of a source by its location; otherwise `defaultLength` (nothing: never ends).
    std::map<std::string, Duration> lengths;
    std::function<std::optional<Duration>(const MediaSource&)> lengthOf;
    std::optional<Duration> defaultLength;
    // A play of a source for which this yields a failure fails so (a source that does not load).
    std::function<std::exception_ptr(const MediaSource&)> playFailure;
    // How long such a play tries to load before it fails.
    Duration playFailureAfter{0};
    // How long a seek of a playing source holds its target before the position moves on (an
    // output that refills after the seek).
    Duration seekLag{0};
    // Places a play of a file on an instant (playAt): it sounds then, but never sooner than
    // `playingAfter` after the call.
    bool startsOnTime = false;
  };

  explicit FakeAudioPlayer(Script script);
  ~FakeAudioPlayer() override;

  Task<void> play(MediaSource source, Duration from = Duration::zero()) override;
  bool startsOnTime(MediaSource::Kind kind) const override {
    return script_.startsOnTime && kind == MediaSource::Kind::file;
  }
  Task<void> playAt(MediaSource source, Instant at) override;
  // Recorded apart from the calls (it is a hint that changes nothing heard).
  void prepare(const MediaSource& source) override;
  Task<void> pause() override;
  Task<void> resume() override;
  Task<void> stop() override;
  Task<void> seek(Duration position) override;
  Task<void> setVolume(double volume) override;
  void release() override;

  Stream<Duration> positionChanges() override { return positions_.stream(); }
  Stream<Duration> durationChanges() override { return durations_.stream(); }
  Stream<AudioPlayerState> stateChanges() override { return states_.stream(); }
  Stream<PlaybackCompleted> completions() override { return completions_.stream(); }

  // --- scripting
  Script& script() { return script_; }
  // The next `times` calls of this kind fail with `failure` (times < 0: every call until
  // told otherwise; a null failure clears the script). The call is still recorded.
  void failCalls(Op op, std::exception_ptr failure, int times = -1);
  // What plays now has played to its end.
  void completeNow();
  // What plays fails as a cut stream does: a failure on the state stream, then stopped, and no
  // completion.
  void failNow(std::exception_ptr failure);
  // The output hangs: no more position events and no completion until the next play or seek.
  void stall();
  // The next `times` seeks are taken and complete but leave the media where it is, as a
  // pipeline that drops a seek made while it starts.
  void dropSeeks(int times) { droppedSeeks_ = times; }

  // --- reading back
  const std::vector<Call>& calls() const { return calls_; }
  struct Prepared {
    MediaSource source;
    Instant at;
  };
  const std::vector<Prepared>& prepared() const { return prepared_; }
  std::vector<Call> callsOf(Op op) const;
  std::vector<double> volumes() const;
  AudioPlayerState state() const { return state_; }
  Duration position() const;
  double volume() const { return volume_; }
  std::optional<MediaSource> source() const { return source_; }
  bool isReleased() const { return released_; }
  int callsAfterRelease() const { return callsAfterRelease_; }
  // Timers of this player still armed, and listeners of its streams still in place.
  int activeTimers() const;
  std::size_t activeListeners() const;

 private:
  Task<void> begin(Call call);
  Task<void> start(MediaSource source, Duration from, std::optional<Instant> at);
  std::optional<Duration> lengthOf(const MediaSource& source) const;
  void startPlaying();
  void finish();
  void cancelTimers();
  void setState(AudioPlayerState state);

  Script script_;
  std::vector<Call> calls_;
  std::vector<Prepared> prepared_;
  int droppedSeeks_ = 0;
  struct Failure {
    std::exception_ptr failure;
    int times;
  };
  std::map<Op, Failure> failures_;
  AudioPlayerState state_ = AudioPlayerState::stopped;
  std::optional<MediaSource> source_;
  Duration position_{0};  // while not advancing
  Instant anchor_{};      // when the position last started to advance
  bool advancing_ = false;
  double volume_ = 1.0;
  bool released_ = false;
  int callsAfterRelease_ = 0;
  std::uint64_t playCalls_ = 0;
  Timer playingTimer_;
  Timer positionTimer_;
  Timer completionTimer_;
  FakeEventChannel<Duration> positions_;
  FakeEventChannel<Duration> durations_;
  FakeEventChannel<AudioPlayerState> states_;
  FakeEventChannel<PlaybackCompleted> completions_;
};

// Makes fake players from one script and keeps every player it made, in order.
class FakeAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  std::shared_ptr<AudioPlayer> create() override;

  // Applies to the players made from now on.
  FakeAudioPlayer::Script& defaults() { return defaults_; }
  const std::vector<std::shared_ptr<FakeAudioPlayer>>& players() const { return players_; }
  std::shared_ptr<FakeAudioPlayer> player(std::size_t index) const { return players_.at(index); }

  // Sums over every player made.
  int activeTimers() const;
  std::size_t activeListeners() const;
  std::size_t callCount() const;
  int callsAfterRelease() const;
  bool allReleased() const;

 private:
  FakeAudioPlayer::Script defaults_;
  std::vector<std::shared_ptr<FakeAudioPlayer>> players_;
};

}  // namespace tevano::testing
