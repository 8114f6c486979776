#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_player.h"

namespace tevano {

// One AudioPlayer over two: every source plays on `samples` (our own, which places every
// sample), and one it refuses as not its kind of media (MediaNotSupported) on `pipeline`. The
// engine sees a single player.
//
// - A play goes to `samples` unless that refused the same source before; the player it goes to
//   is the active one from then on. A play that `samples` refuses is made again on `pipeline`,
//   unless a later call came meanwhile. Pause, resume, stop and seek go to the active one
//   (`samples` before any play); prepare to the player a play of it would go to; volume to
//   both, so either takes over at the same level.
// - A play on the other player while the active one plays leaves that one sounding, so a track
//   asked ahead of the end of the last one starts without a gap. It is stopped once the new one
//   plays, or fails to, or at the next stop, pause or play. If the active one does not play, it
//   is stopped before the new play.
// - Events reach the router's streams only from the active player: what a player left sounding
//   reports meanwhile (its completion above all) is not the engine's current source.
class SourceKindAudioPlayer final : public AudioPlayer,
                                    public std::enable_shared_from_this<SourceKindAudioPlayer> {
 public:
  static std::shared_ptr<SourceKindAudioPlayer> create(std::shared_ptr<AudioPlayer> samples,
                                                       std::shared_ptr<AudioPlayer> pipeline);
  ~SourceKindAudioPlayer() override;

  Task<void> play(MediaSource source, Duration from = Duration::zero()) override;
  bool startsOnTime(MediaSource::Kind kind) const override;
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

 private:
  static constexpr std::size_t kSamples = 0;
  static constexpr std::size_t kPipeline = 1;

  SourceKindAudioPlayer(std::shared_ptr<AudioPlayer> samples, std::shared_ptr<AudioPlayer> pipeline);

  std::size_t indexFor(const MediaSource& source) const;
  Task<void> start(MediaSource source, Duration from, std::optional<Instant> at);
  static Task<void> awaitPlay(std::weak_ptr<SourceKindAudioPlayer> weak, Task<void> playing,
                              std::optional<std::uint64_t> overlap, MediaSource source,
                              Duration from, std::optional<Instant> at, std::uint64_t play);
  void subscribe();
  template <class T>
  void forward(std::size_t from, const Stream<T>& stream,
               StreamController<T> SourceKindAudioPlayer::*to);
  void onState(std::size_t from, AudioPlayerState state);
  void onStateError(std::size_t from, std::exception_ptr failure);
  // Stops the player left sounding by a play, if one still is (and, given, only that play's).
  void endOverlap(std::optional<std::uint64_t> overlap = std::nullopt);
  void stopQuietly(std::size_t index);
  static Task<void> released();

  std::array<std::shared_ptr<AudioPlayer>, 2> players_;
  std::array<AudioPlayerState, 2> lastStates_{AudioPlayerState::stopped, AudioPlayerState::stopped};
  std::size_t active_ = kSamples;
  std::vector<MediaSource> refused_;  // sources `samples` refused, the latest last
  std::uint64_t plays_ = 0;  // plays, pauses, stops and seeks asked so far
  std::optional<std::size_t> sounding_;
  std::uint64_t overlaps_ = 0;
  bool released_ = false;
  std::vector<StreamSubscription> subscriptions_;
  StreamController<Duration> positions_ = StreamController<Duration>::broadcast();
  StreamController<Duration> durations_ = StreamController<Duration>::broadcast();
  StreamController<AudioPlayerState> states_ = StreamController<AudioPlayerState>::broadcast();
  StreamController<PlaybackCompleted> completions_ =
      StreamController<PlaybackCompleted>::broadcast();
};

}  // namespace tevano
