#include "platform/source_kind_audio_player.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/async/settle.h"
#include "base/log.h"

namespace tevano {

namespace {

// For calls on the player that is not the engine's: its failure changes nothing the engine
// could act on, so it is only logged (a detached failure would count as unhandled).
Task<void> quietly(Task<void> call, std::string what) {
  auto settled = settle(std::move(call));
  if (std::exception_ptr failure = co_await settled) {
    debugLog("source-kind player: " + what + " failed: " + describeFailure(failure));
  }
}

}  // namespace

// Only the last few refusals are kept: a source is refused once, and plays on the pipeline from
// then on.
constexpr std::size_t kRefusalsKept = 64;

std::shared_ptr<SourceKindAudioPlayer> SourceKindAudioPlayer::create(
    std::shared_ptr<AudioPlayer> samples, std::shared_ptr<AudioPlayer> pipeline) {
  std::shared_ptr<SourceKindAudioPlayer> player(
      new SourceKindAudioPlayer(std::move(samples), std::move(pipeline)));
  player->subscribe();
  return player;
}

SourceKindAudioPlayer::SourceKindAudioPlayer(std::shared_ptr<AudioPlayer> samples,
                                             std::shared_ptr<AudioPlayer> pipeline)
    : players_{std::move(samples), std::move(pipeline)} {}

SourceKindAudioPlayer::~SourceKindAudioPlayer() {
  // The inner players may outlive the router; they should not keep listeners of nobody.
  for (auto& subscription : subscriptions_) subscription.cancel().detach();
}

std::size_t SourceKindAudioPlayer::indexFor(const MediaSource& source) const {
  return std::find(refused_.begin(), refused_.end(), source) == refused_.end() ? kSamples
                                                                             : kPipeline;
}

void SourceKindAudioPlayer::subscribe() {
  std::weak_ptr<SourceKindAudioPlayer> weak = weak_from_this();
  for (std::size_t index : {kSamples, kPipeline}) {
    forward(index, players_[index]->positionChanges(), &SourceKindAudioPlayer::positions_);
    forward(index, players_[index]->durationChanges(), &SourceKindAudioPlayer::durations_);
    forward(index, players_[index]->completions(), &SourceKindAudioPlayer::completions_);
    subscriptions_.push_back(players_[index]->stateChanges().listen(
        [weak, index](const AudioPlayerState& state) {
          if (auto self = weak.lock(); self && !self->released_) self->onState(index, state);
        },
        [weak, index](std::exception_ptr failure) {
          if (auto self = weak.lock(); self && !self->released_) {
            self->onStateError(index, std::move(failure));
          }
        }));
  }
}

template <class T>
void SourceKindAudioPlayer::forward(std::size_t from, const Stream<T>& stream,
                                    StreamController<T> SourceKindAudioPlayer::*to) {
  std::weak_ptr<SourceKindAudioPlayer> weak = weak_from_this();
  // Judged at delivery, not at emission: an event of a player that was put aside meanwhile
  // is about a source the engine has left.
  subscriptions_.push_back(stream.listen(
      [weak, from, to](const T& value) {
        auto self = weak.lock();
        if (self && !self->released_ && self->active_ == from) ((*self).*to).add(value);
      },
      [weak, from, to](std::exception_ptr failure) {
        auto self = weak.lock();
        if (self && !self->released_ && self->active_ == from) {
          ((*self).*to).addError(std::move(failure));
        }
      }));
}

void SourceKindAudioPlayer::onState(std::size_t from, AudioPlayerState state) {
  lastStates_[from] = state;
  if (from != active_) return;
  states_.add(state);
  if (state == AudioPlayerState::playing) endOverlap();
}

void SourceKindAudioPlayer::onStateError(std::size_t from, std::exception_ptr failure) {
  if (from != active_) return;
  states_.addError(std::move(failure));
  // The new source will not sound: the last one must not go on in its place.
  endOverlap();
}

Task<void> SourceKindAudioPlayer::play(MediaSource source, Duration from) {
  return start(std::move(source), from, std::nullopt);
}

bool SourceKindAudioPlayer::startsOnTime(MediaSource::Kind kind) const {
  return !released_ && players_[kSamples]->startsOnTime(kind);
}

Task<void> SourceKindAudioPlayer::playAt(MediaSource source, Instant at) {
  return start(std::move(source), Duration::zero(), at);
}

Task<void> SourceKindAudioPlayer::start(MediaSource source, Duration from,
                                        std::optional<Instant> at) {
  if (released_) return released();
  const std::size_t target = indexFor(source);
  const std::size_t previous = active_;
  // A player still sounding that is asked to play again hands over inside itself; stopping it
  // first would open the very gap the overlap is there to avoid.
  if (sounding_ == target) sounding_.reset();
  endOverlap();
  active_ = target;
  std::optional<std::uint64_t> overlap;
  if (previous != target) {
    // The engine asks the next track ahead while the last one still sounds, to leave no gap.
    if (lastStates_[previous] == AudioPlayerState::playing) {
      sounding_ = previous;
      overlap = ++overlaps_;
    } else {
      stopQuietly(previous);
    }
  }
  const std::uint64_t play = ++plays_;
  auto playing = at ? players_[target]->playAt(source, *at) : players_[target]->play(source, from);
  if (!overlap && target == kPipeline) return playing;
  return awaitPlay(weak_from_this(), std::move(playing), overlap, std::move(source), from, at,
                   play);
}

Task<void> SourceKindAudioPlayer::awaitPlay(std::weak_ptr<SourceKindAudioPlayer> weak,
                                            Task<void> playing,
                                            std::optional<std::uint64_t> overlap,
                                            MediaSource source, Duration from,
                                            std::optional<Instant> at, std::uint64_t play) {
  std::exception_ptr failure;
  bool refused = false;
  try {
    co_await playing;
  } catch (const MediaNotSupported&) {
    failure = std::current_exception();
    refused = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto self = weak.lock();
  if (refused && self && !self->released_ && self->plays_ == play) {
    // Not our kind of media: the pipeline plays it, now and whenever it comes again.
    self->refused_.push_back(source);
    if (self->refused_.size() > kRefusalsKept) self->refused_.erase(self->refused_.begin());
    auto again = self->start(std::move(source), from, at);
    co_await again;
    co_return;
  }
  // Only this play's overlap: a later play has settled what sounds by now.
  if (self && overlap) self->endOverlap(*overlap);
  std::rethrow_exception(failure);
}

void SourceKindAudioPlayer::prepare(const MediaSource& source) {
  if (released_) return;
  players_[indexFor(source)]->prepare(source);
}

Task<void> SourceKindAudioPlayer::pause() {
  if (released_) return released();
  ++plays_;  // a refused play waiting for its replay is overtaken by this call
  endOverlap();
  return players_[active_]->pause();
}

Task<void> SourceKindAudioPlayer::resume() {
  if (released_) return released();
  return players_[active_]->resume();
}

Task<void> SourceKindAudioPlayer::stop() {
  if (released_) return released();
  ++plays_;  // a refused play waiting for its replay is overtaken by this call
  endOverlap();
  return players_[active_]->stop();
}

Task<void> SourceKindAudioPlayer::seek(Duration position) {
  if (released_) return released();
  ++plays_;  // a refused play waiting for its replay is overtaken by this call
  return players_[active_]->seek(position);
}

Task<void> SourceKindAudioPlayer::setVolume(double volume) {
  if (released_) return released();
  const std::size_t inactive = active_ == kSamples ? kPipeline : kSamples;
  quietly(players_[inactive]->setVolume(volume), "volume of the player put aside").detach();
  return players_[active_]->setVolume(volume);
}

void SourceKindAudioPlayer::release() {
  if (released_) return;
  released_ = true;
  sounding_.reset();
  for (auto& subscription : std::exchange(subscriptions_, {})) subscription.cancel().detach();
  for (auto& player : players_) player->release();
  positions_.close();
  durations_.close();
  states_.close();
  completions_.close();
}

void SourceKindAudioPlayer::endOverlap(std::optional<std::uint64_t> overlap) {
  if (!sounding_ || (overlap && *overlap != overlaps_)) return;
  stopQuietly(*std::exchange(sounding_, std::nullopt));
}

void SourceKindAudioPlayer::stopQuietly(std::size_t index) {
  quietly(players_[index]->stop(), "stop of the player put aside").detach();
}

Task<void> SourceKindAudioPlayer::released() {
  return Task<void>::failure(
      std::make_exception_ptr(std::runtime_error("the player has been released")));
}

}  // namespace tevano
