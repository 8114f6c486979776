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

// One AudioPlayer over two: local files play on `files` (a player that reads them sample by
// sample) and URLs on `streams`. The engine sees a single player.
//
// - A play goes to the player of its source's kind, which is the active one from then on.
//   Pause, resume, stop and seek go to the active one (`files` before any play); prepare to the
//   player of its source's kind; volume to both, so either takes over at the same level.
// - A play on the other player while the active one plays leaves that one sounding, so a track
//   asked ahead of the end of the last one starts without a gap. It is stopped once the new one
//   plays, or fails to, or at the next stop, pause or play. If the active one does not play, it
//   is stopped before the new play.
// - Events reach the router's streams only from the active player: what a player left sounding
//   reports meanwhile (its completion above all) is not the engine's current source.
class SourceKindAudioPlayer final : public AudioPlayer,
                                    public std::enable_shared_from_this<SourceKindAudioPlayer> {
 public:
  static std::shared_ptr<SourceKindAudioPlayer> create(std::shared_ptr<AudioPlayer> files,
                                                       std::shared_ptr<AudioPlayer> streams);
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
  static constexpr std::size_t kFiles = 0;
  static constexpr std::size_t kStreams = 1;

  SourceKindAudioPlayer(std::shared_ptr<AudioPlayer> files, std::shared_ptr<AudioPlayer> streams);

  static std::size_t indexFor(const MediaSource& source);
  Task<void> start(MediaSource source, Duration from, std::optional<Instant> at);
  static Task<void> awaitPlay(std::weak_ptr<SourceKindAudioPlayer> weak, Task<void> playing,
                              std::uint64_t handover);
  void subscribe();
  template <class T>
  void forward(std::size_t from, const Stream<T>& stream,
               StreamController<T> SourceKindAudioPlayer::*to);
  void onState(std::size_t from, AudioPlayerState state);
  void onStateError(std::size_t from, std::exception_ptr failure);
  // Stops the player left sounding by a play, if one still is (and, given, only that play's).
  void endHandover(std::optional<std::uint64_t> handover = std::nullopt);
  void stopQuietly(std::size_t index);
  static Task<void> released();

  std::array<std::shared_ptr<AudioPlayer>, 2> players_;
  std::array<AudioPlayerState, 2> lastStates_{AudioPlayerState::stopped, AudioPlayerState::stopped};
  std::size_t active_ = kFiles;
  std::optional<std::size_t> sounding_;
  std::uint64_t handovers_ = 0;
  bool released_ = false;
  std::vector<StreamSubscription> subscriptions_;
  StreamController<Duration> positions_ = StreamController<Duration>::broadcast();
  StreamController<Duration> durations_ = StreamController<Duration>::broadcast();
  StreamController<AudioPlayerState> states_ = StreamController<AudioPlayerState>::broadcast();
  StreamController<PlaybackCompleted> completions_ =
      StreamController<PlaybackCompleted>::broadcast();
};

}  // namespace tevano
