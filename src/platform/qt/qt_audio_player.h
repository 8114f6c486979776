#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QUrl>

#include "base/async/scheduler.h"
#include "platform/audio/gain_ramp.h"
#include "platform/audio_player.h"

class QObject;
class QMediaPlayer;
class QAudioOutput;

namespace tevano {

// A play, seek or volume the player could not carry out: a source that cannot be opened or
// decoded, a load that did not finish in time, a stream that broke.
class AudioPlayerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AudioPlayer on Qt Multimedia (the GStreamer backend on Linux).
//
// - play completes once the source has loaded and playing was asked for; it fails when the
//   source cannot be opened or decoded or does not load within `loadTimeout`. A later play,
//   stop or release completes a play still loading.
// - States: loading from a play; playing only once the position advances (sound flows), also
//   after a resume; paused; stopped; completed when the source has played to its end.
// - Positions come every 100 ms while playing, and at each seek. A position set before the
//   media has loaded is kept and applied when it has.
// - Completion comes exactly once per play that reaches the end: never for a stop, a release or
//   a new source, nor for a stream that ends well short of its duration.
// - A failure after the play call has completed (a broken stream, no sound within
//   `loadTimeout`, a position that stands still for `stallTimeout` while playing) is an error
//   event of stateChanges, followed by the stopped state.
// - Volume changes ramp linearly over `volumeRamp`, so no step is heard; the call completes at
//   once and a later change starts from wherever the ramp is.
// - Two Qt players live as long as this player and take turns: a play loads its source on the
//   one not playing and switches to it, so no player or output is made per track, and at most
//   two sound-server streams are open. With `loadAhead`, prepare loads the next source there
//   ahead (paused at its start), and a play of that source then starts without a load. A play
//   while a source sounds (no stop before it) leaves that source sounding until the new one
//   sounds, so a change asked ahead by the start's cost has no gap.
// - Positions are those heard: the output's latency (`outputLatency`) is taken off what the
//   pipeline reports, and added to a seek. Position zero is the source's first sample: an MP3
//   file without a LAME tag starts with its encoder's and decoder's delay (about 25 ms of
//   silence), which positions and seeks count (a tagged file GStreamer trims itself, at both
//   ends). A play from the start still plays that lead (a seek past it as the sink starts
//   costs far more), and the padding at the end of an untagged file cannot be known.
//
// Runs on the thread's current loop, which must be driven by Qt (QtEventLoop).
class QtAudioPlayer final : public AudioPlayer, public std::enable_shared_from_this<QtAudioPlayer> {
 public:
  struct Options {
    Duration loadTimeout = std::chrono::seconds(15);
    Duration volumeRamp = std::chrono::milliseconds(30);
    // Playing without the position moving for this long is a stalled stream.
    Duration stallTimeout = std::chrono::seconds(10);
    // How long after the pipeline's position a sample is heard (the sink's buffer). The
    // factory sets it from the buffer it asks of the sound server.
    Duration outputLatency{0};
    // Whether prepare loads ahead. Off: on Qt 6.4's GStreamer back-end with PulseAudio a source
    // loaded ahead, once played, sounds for 169 ms and then stalls for as long as it waited, so a
    // play loads its source itself.
    bool loadAhead = false;
  };

  static std::shared_ptr<QtAudioPlayer> create(Options options);
  static std::shared_ptr<QtAudioPlayer> create() { return create(Options{}); }
  ~QtAudioPlayer() override;

  Task<void> play(MediaSource source, Duration from = Duration::zero()) override;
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

  // The position now, read from the output (not the last event); zero without media.
  Duration position() const;
  AudioPlayerState state() const { return state_; }
  double volume() const;

  explicit QtAudioPlayer(Options options);  // use create()

 private:
  struct PendingPlay {
    Completer<void> done;
    std::uint64_t generation = 0;
    Duration from{0};
  };

  // One Qt player with its output; its signals reach this player only while it is the one
  // playing (player_).
  struct Deck {
    std::unique_ptr<QObject> context;  // owns the Qt player and output; receiver of their signals
    QMediaPlayer* player = nullptr;
    QAudioOutput* output = nullptr;
    QUrl source;  // what it holds, loaded or loading
    // The lead its decoder puts out before the source's first sample (an MP3's delays).
    Duration lead{0};
  };

  void connectSignals(Deck& deck);
  void makeDeck(Deck& deck);
  void renewOutput(Deck& deck);
  Deck& idleDeck() { return decks_[1 - active_]; }
  // A heard position as the pipeline's, in milliseconds.
  long long qtMs(Duration heard) const;
  std::optional<QUrl> urlOf(const MediaSource& source, std::string* why) const;
  // Gives `deck` the source, with the lead to skip at its start; true when it held it already
  // (and is loaded).
  static bool load(Deck& deck, const QUrl& url);
  Duration lead() const { return decks_[active_].lead; }
  void retirePlayer();
  // Stops the deck that still plays out the last source, if one does; then loads what was
  // asked ahead meanwhile, unless `dropPrepared`.
  void endOverlap(bool dropPrepared = false);
  void onMediaStatus(int status);
  void onError(const std::string& text);
  void onPosition(long long ms);
  void onLoaded();
  void awaitSound(Duration anchor);
  void checkSound();
  void checkStall();
  void setState(AudioPlayerState state);
  void settlePending();
  void failPending(const std::string& text);
  void failPlaying(const std::string& text);
  void stopTimers();

  Options options_;
  Deck decks_[2];
  int active_ = 0;
  // The playing deck's.
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* output_ = nullptr;
  std::optional<PendingPlay> pending_;
  std::uint64_t generation_ = 0;
  QUrl url_;
  bool restarted_ = false;
  // A play that came while the last source still sounded leaves it sounding on the other deck
  // until the new one sounds; what prepare asks meanwhile waits for that deck.
  bool overlapping_ = false;
  std::optional<MediaSource> preparedMeanwhile_;
  std::string location_;  // of the current source, kept out of error texts
  AudioPlayerState state_ = AudioPlayerState::stopped;
  bool loaded_ = false;
  bool completionSent_ = false;
  bool released_ = false;
  Duration duration_{0};
  Duration lastBelowEnd_{0};  // the last position short of the end, for a truncated stream
  std::optional<Duration> soundAnchor_;
  int seekRetries_ = 0;
  // A seek of the playing media until a position at its target shows it landed.
  std::optional<Duration> seekTarget_;
  Instant seekDeadline_{};
  Instant seekAskedAt_{};
  Instant soundDeadline_{};
  Timer deadline_;
  Timer soundPoll_;
  Timer stallCheck_;
  Duration movedPosition_{0};
  Instant movedAt_{};
  // The output's volume over the loop clock's ticks, given to the output every few
  // milliseconds while it ramps.
  GainRamp gain_;
  Timer ramp_;
  StreamController<Duration> positions_ = StreamController<Duration>::broadcast();
  StreamController<Duration> durations_ = StreamController<Duration>::broadcast();
  StreamController<AudioPlayerState> states_ = StreamController<AudioPlayerState>::broadcast();
  StreamController<PlaybackCompleted> completions_ =
      StreamController<PlaybackCompleted>::broadcast();
};

}  // namespace tevano
