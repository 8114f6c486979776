#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAudioFormat>
#include <QElapsedTimer>

#include "base/async/scheduler.h"
#include "platform/audio/clip_timeline.h"
#include "platform/audio/gain_ramp.h"
#include "platform/audio/mp3_decoder.h"
#include "platform/audio_player.h"
#include "platform/media_bytes.h"
#include "platform/qt/sink_tick_quieter.h"

class QAudioSink;
class QIODevice;
class QObject;

namespace tevano {

// AudioPlayer for every MP3, a cached file or a stream, that places every sample itself: the
// source's bytes (a file's, or a download's as they arrive) are decoded by our own decoder
// (mpg123, then soxr to the output's rate) into one long-lived audio stream (QAudioSink) in the
// output device's own format, which this player writes a little ahead of what is heard. So a new
// source starts at a known output sample, not whenever a media pipeline happens to get going,
// and no converter of the platform's stands between:
//
// - A play starts its source exactly `startLatency` after the call, heard, whatever was playing:
//   what sounded before plays on up to that sample (no gap at a track change), and the playing
//   state comes at that instant. Only a source not decoded in time starts later. playAt starts
//   it on the instant it is given instead, no sooner than the first sample not yet written.
// - prepare decodes the next source's first seconds ahead, so its play needs no decoder start.
// - A seek of a playing source, and a play from a position, land where the media would be had
//   they landed at the call; what plays between the call and the landing is silent. A stream
//   started past its start is read from the byte its decoder names: from the download of it
//   already under way when that has the byte or nearly, otherwise by a range of its own.
// - Positions are those heard: the stream's own playback clock less `outputLatency`. Position
//   zero is the source's first encoded sample (the decoder takes an MP3's lead off).
// - Completion comes once per play whose last sample has been heard; never for a stop, a
//   release or a new source.
// - Failures: a source whose first bytes are no MP3 fails the play with MediaNotSupported (a
//   player of another kind may take it); one that cannot be opened, fetched or decoded fails
//   the play (or, once it has started, is an error event of stateChanges followed by the
//   stopped state); so does a source that gives no sample within `loadTimeout`, and a stream
//   whose bytes stop coming for `stallTimeout` while it plays.
// - A source whose decoder or bytes fall behind while it sounds is silent meanwhile and goes on
//   where it would be by then: it keeps its place in time, not its samples.
// - Volume ramps linearly over `volumeRamp` from the next sample written.
// - Decoding runs in steps of at most `decodeStep` a loop turn, so the loop is never held long.
// - With no audio output device the samples are "heard" by the steady clock, so playback,
//   positions and completions behave the same with nothing to hear.
//
// Runs on the thread's current loop, which must be driven by Qt (QtEventLoop).
class QtMp3AudioPlayer final : public AudioPlayer,
                                public std::enable_shared_from_this<QtMp3AudioPlayer> {
 public:
  struct Options {
    Duration loadTimeout = std::chrono::seconds(15);
    Duration volumeRamp = std::chrono::milliseconds(30);
    // How long after a play call its first sample is heard: more than the stream is written
    // ahead, and than a decoder takes to give its first samples.
    Duration startLatency = std::chrono::milliseconds(300);
    // How far ahead of what is heard the stream is kept written.
    Duration writeAhead = std::chrono::milliseconds(240);
    // What the stream's playback clock still runs ahead of the sound.
    Duration outputLatency{0};
    // A stream whose bytes stop coming this long while it plays fails.
    Duration stallTimeout = std::chrono::seconds(20);
    // The most decoded in one loop turn.
    Duration decodeStep = std::chrono::milliseconds(500);
  };

  // `bytes` opens the sources' bytes; files are read from disk without it.
  static std::shared_ptr<QtMp3AudioPlayer> create(Options options,
                                                  std::shared_ptr<MediaBytesOpener> bytes);
  static std::shared_ptr<QtMp3AudioPlayer> create(Options options) {
    return create(options, nullptr);
  }
  static std::shared_ptr<QtMp3AudioPlayer> create() { return create(Options{}, nullptr); }
  ~QtMp3AudioPlayer() override;

  Task<void> play(MediaSource source, Duration from = Duration::zero()) override;
  bool startsOnTime(MediaSource::Kind) const override { return true; }
  Task<void> playAt(MediaSource source, Instant at) override;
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

  // The heard position now; zero without a source.
  Duration position() const;
  AudioPlayerState state() const { return state_; }
  double volume() const { return gain_.target(); }

  // The output's format: the device's own rate and channels, in float where it takes float.
  int outputRate() const { return rate_; }
  int outputChannels() const { return channels_; }
  bool outputIsFloat() const { return float_; }

  QtMp3AudioPlayer(Options options, std::shared_ptr<MediaBytesOpener> bytes);  // use create()

 private:
  // One source being decoded into the stream.
  struct Clip {
    Clip() = default;
    Clip(const Clip&) = delete;
    Clip& operator=(const Clip&) = delete;
    ~Clip();
    MediaSource source;
    std::shared_ptr<MediaBytes> bytes;
    std::int64_t readAt = 0;  // the source's next byte to feed
    std::unique_ptr<Mp3Decoder> decoder;
    bool headChecked = false;  // its first bytes were found to be an MP3's
    bool sought = false;       // a start past zero has been asked of the decoder
    // Decoded samples not yet written (interleaved, the output's format), from media frame
    // `queuedFrom`.
    std::vector<float> queue;
    std::size_t queueRead = 0;  // in samples
    std::int64_t queuedFrom = 0;
    bool finished = false;
    bool refilling = true;  // decoded until the queue is full again
    bool stepQueued = false;  // a decode step waits for the next loop turn
    std::string failure;
    Duration duration{0};
    // Where it lands in the stream, from the media frame it starts at (frames before it are not
    // played: a start past zero; a seek's, moved on with any later landing).
    ClipTimeline timeline;
    Instant starvedSince{};              // when its bytes last ran out while it was wanted
    bool starved = false;
  };

  struct PendingPlay {
    Completer<void> done;
  };

  std::unique_ptr<Clip> makeClip(const MediaSource& source, std::int64_t from);
  bool holds(const Clip* clip) const;
  void listenTo(Clip& clip);
  void onBytes(Clip* clip);
  void onDecoderFailed(Clip* clip, const std::string& text);
  void onDecoderFinished(Clip* clip);
  void failLater(Clip* clip, const std::string& text);
  void pullDecoded(Clip& clip);
  // Feeds the decoder what its bytes hold; false when nothing was there to feed.
  bool feed(Clip& clip);
  // Once the head is read: moves a start past zero to its frame, reading on from the download
  // or by a range of its own.
  void seekClip(Clip& clip);
  void queueStep(Clip* clip);
  std::int64_t queuedFrames(const Clip& clip) const;
  // Takes `frames` off the front of the clip's queue, unwritten.
  void dropQueued(Clip& clip, std::int64_t frames);

  bool ensureOutput(std::string* why);
  void closeOutput();
  void quietSinkTick();
  std::int64_t heardFrame() const;
  std::int64_t rawHeardFrame() const;
  void followStreamClock();
  void writeAhead();
  void writeFrames(std::int64_t count);
  // Writes up to `count` frames of `clip` at the output; returns how many it had.
  std::int64_t writeClip(Clip& clip, std::int64_t count);
  void writeSilence(std::int64_t count);
  void writeOut(const float* samples, std::int64_t frames);
  void placeIncoming();

  Task<void> begin(MediaSource source, Duration from, std::optional<Instant> at);
  // `at`: the instant its first sample is to be heard; otherwise the start latency from now.
  void startPlay(std::unique_ptr<Clip> clip, bool keepsTime, std::optional<Instant> at = {});
  void onTick();
  void checkMilestones();
  void setState(AudioPlayerState state);
  void settlePending();
  void failPending(const std::string& text);
  void failPlaying(const std::string& text);
  void dropClips();
  std::int64_t toFrames(Duration d) const;
  Duration toDuration(std::int64_t frames) const;

  Options options_;
  std::shared_ptr<MediaBytesOpener> opener_;
  QAudioFormat format_;
  int channels_ = 2;
  int rate_ = 48000;
  bool float_ = true;
  QAudioSink* sink_ = nullptr;
  std::unique_ptr<QObject> sinkContext_;
  SinkTickQuieter tickQuieter_{"QPulseAudioSink", 20};
  QIODevice* io_ = nullptr;
  // The clock of a stream with no device: what it counted before a pause, and since.
  QElapsedTimer nullClock_;
  std::int64_t nullHeld_ = 0;
  bool nullRunning_ = false;
  bool nullOutput_ = false;
  // The steady clock the stream's own is followed on (heard = offset + elapsed frames).
  QElapsedTimer streamClock_;
  std::int64_t clockOffset_ = 0;
  bool clockAnchored_ = false;
  bool outputOpen_ = false;
  std::int64_t written_ = 0;  // output frames written since the stream opened
  qsizetype sinkCapacity_ = 0;  // the sink's room, in bytes, with nothing written
  std::int64_t idleFrames_ = 0;
  std::vector<float> scratch_;
  std::vector<std::int16_t> scratch16_;

  // The clip the player reports (the latest play), the one still sounding before it lands, and
  // the one decoded ahead by prepare.
  std::unique_ptr<Clip> current_;
  std::unique_ptr<Clip> sounding_;
  std::unique_ptr<Clip> prepared_;
  std::optional<PendingPlay> pending_;
  std::uint64_t generation_ = 0;
  AudioPlayerState state_ = AudioPlayerState::stopped;
  bool paused_ = false;
  bool playingSent_ = false;
  bool completionSent_ = false;
  bool released_ = false;

  GainRamp gain_;

  Timer tick_;
  Timer milestone_;
  Timer loadDeadline_;
  StreamController<Duration> positions_ = StreamController<Duration>::broadcast();
  StreamController<Duration> durations_ = StreamController<Duration>::broadcast();
  StreamController<AudioPlayerState> states_ = StreamController<AudioPlayerState>::broadcast();
  StreamController<PlaybackCompleted> completions_ =
      StreamController<PlaybackCompleted>::broadcast();
};

}  // namespace tevano
