#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/time/duration.h"

namespace tevano {

// What a player plays: a URL it streams, or a local file by its path.
struct MediaSource {
  enum class Kind { url, file };
  Kind kind = Kind::url;
  std::string location;

  static MediaSource url(std::string url) { return MediaSource{Kind::url, std::move(url)}; }
  static MediaSource file(std::string path) { return MediaSource{Kind::file, std::move(path)}; }
  bool operator==(const MediaSource&) const = default;
};

enum class AudioPlayerState { stopped, loading, playing, paused, completed };

// A play refused because the source is not the kind of media the player decodes (its first
// bytes say so); a player of another kind may play it.
class MediaNotSupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source has played to its end. A stop is never a completion.
struct PlaybackCompleted {};

// One audio output. Several players exist side by side and play independently. Calls take
// effect in the order they are made; each may fail. Event streams are broadcast: every call
// gives a stream of the events from then on, until the player is released.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;

  // Starts `source` from `from` (its start unless given); completes once the player has
  // taken the request, not when sound comes (a playing state event says that).
  virtual Task<void> play(MediaSource source, Duration from = Duration::zero()) = 0;
  // Whether a play of this kind of source can be placed on an instant (playAt), sample exact.
  virtual bool startsOnTime(MediaSource::Kind kind) const {
    (void)kind;
    return false;
  }
  // Plays `source` from its start so that its first sample is heard at `at` (the scheduler's
  // clock): what sounds now plays on until then. An instant sooner than the player can make
  // sounds as soon as it can. A player that cannot place a start (startsOnTime is false) plays
  // at once, as play does.
  virtual Task<void> playAt(MediaSource source, Instant at) {
    (void)at;
    return play(std::move(source));
  }
  // A hint that `source` is likely played next: a player may load it ahead, beside what it
  // plays now, so that the play of it starts without a load. Changes nothing that is heard or
  // reported, and never fails; a later play of another source simply loads that one.
  virtual void prepare(const MediaSource& source) { (void)source; }
  // Resume continues from where pause left the media.
  virtual Task<void> pause() = 0;
  virtual Task<void> resume() = 0;
  virtual Task<void> stop() = 0;
  virtual Task<void> seek(Duration position) = 0;
  // 0.0 (silent) to 1.0 (full).
  virtual Task<void> setVolume(double volume) = 0;
  // Frees the output; nothing may be asked of the player afterwards.
  virtual void release() = 0;

  virtual Stream<Duration> positionChanges() = 0;
  virtual Stream<Duration> durationChanges() = 0;
  virtual Stream<AudioPlayerState> stateChanges() = 0;
  virtual Stream<PlaybackCompleted> completions() = 0;
};

// Makes players with default settings.
class AudioPlayerFactory {
 public:
  virtual ~AudioPlayerFactory() = default;
  virtual std::shared_ptr<AudioPlayer> create() = 0;
};

}  // namespace tevano
