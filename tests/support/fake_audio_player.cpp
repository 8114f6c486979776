#include "support/fake_audio_player.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tevano::testing {

namespace {

Instant now() {
  return Scheduler::current().now();
}

// Resolves after the script's delay and then rethrows any scripted failure, so a failing call
// waits that delay too.
Task<void> settle(Duration wait, std::exception_ptr failure) {
  if (wait > Duration::zero()) co_await delay(wait);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

FakeAudioPlayer::FakeAudioPlayer(Script script) : script_(std::move(script)) {}

FakeAudioPlayer::~FakeAudioPlayer() {
  cancelTimers();
}

// Every call is recorded, even after release, where it adds to callsAfterRelease and fails with
// logic_error.
Task<void> FakeAudioPlayer::begin(Call call) {
  const Op op = call.op;
  calls_.push_back(std::move(call));
  if (released_) {
    ++callsAfterRelease_;
    return Task<void>::failure(
        std::make_exception_ptr(std::logic_error("the player has been released")));
  }
  std::exception_ptr failure;
  if (auto it = failures_.find(op); it != failures_.end()) {
    failure = it->second.failure;
    // A failure with a positive count is used that many times and then removed; a negative count
    // never runs out.
    if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  }
  // With no positive callDelay the task is settled on return, so callers see the outcome without
  // running the scheduler.
  if (script_.callDelay <= Duration::zero()) {
    return failure ? Task<void>::failure(failure) : Task<void>::ready();
  }
  return settle(script_.callDelay, failure);
}

Task<void> FakeAudioPlayer::play(MediaSource source, Duration from) {
  return start(std::move(source), from, std::nullopt);
}

Task<void> FakeAudioPlayer::playAt(MediaSource source, Instant at) {
  return start(std::move(source), Duration::zero(), at);
}

Task<void> FakeAudioPlayer::start(MediaSource source, Duration from, std::optional<Instant> at) {
  auto self = shared_from_this();
  std::exception_ptr unloadable = script_.playFailure ? script_.playFailure(source) : nullptr;
  // Each play gets a number, so a delayed load failure can tell whether a newer play has arrived
  // since.
  const std::uint64_t call = ++playCalls_;
  // Only a playAt whose source kind passes startsOnTime holds loading until its instant; otherwise
  // playAt starts from zero like play.
  const bool onTime = at && startsOnTime(source.kind);
  auto ready = begin(Call{Op::play, now(), source, from, 0, at});
  co_await ready;
  if (released_) co_return;
  if (unloadable) {
    if (script_.playFailureAfter > Duration::zero()) {
      cancelTimers();
      advancing_ = false;
      setState(AudioPlayerState::loading);
      co_await delay(script_.playFailureAfter);
      // A later play or stop has taken the player meanwhile.
      if (released_ || call != playCalls_ || state_ != AudioPlayerState::loading) {
        std::rethrow_exception(unloadable);
      }
    }
    // Clearing the source makes completeNow and failNow ignore the player until another play
    // succeeds.
    cancelTimers();
    advancing_ = false;
    source_.reset();
    setState(AudioPlayerState::stopped);
    std::rethrow_exception(unloadable);
  }
  // The replaced source's timers are cancelled, so it never completes or emits positions once a
  // new play takes over.
  cancelTimers();
  advancing_ = false;
  source_ = std::move(source);
  position_ = from;
  setState(AudioPlayerState::loading);
  // Without playingAfter no timer is set, so the source stays in loading.
  if (script_.playingAfter) {
    std::weak_ptr<FakeAudioPlayer> weak = self;
    Duration after = *script_.playingAfter;
    // With playingAfter at 100 ms and an instant 650 ms away, the wait is 650 ms; with an instant
    // already past, it is 100 ms.
    if (onTime) after = std::max(after, *at - now());
    playingTimer_ = Timer::start(after, [weak] {
      if (auto player = weak.lock()) player->startPlaying();
    });
  }
}

// Only records the source and the time; it changes no state and is not logged as a call.
void FakeAudioPlayer::prepare(const MediaSource& source) {
  if (released_) {
    ++callsAfterRelease_;
    return;
  }
  prepared_.push_back(Prepared{source, now()});
}

Task<void> FakeAudioPlayer::pause() {
  auto self = shared_from_this();
  auto ready = begin(Call{Op::pause, now(), {}, {}, 0});
  co_await ready;
  if (released_) co_return;
  // Pausing from stopped, paused or completed resolves with no change and no state event.
  if (state_ != AudioPlayerState::playing && state_ != AudioPlayerState::loading) co_return;
  // Folding in the elapsed time before clearing advancing_ keeps the held position where playback
  // was.
  position_ = position();
  advancing_ = false;
  cancelTimers();
  setState(AudioPlayerState::paused);
}

Task<void> FakeAudioPlayer::resume() {
  auto self = shared_from_this();
  auto ready = begin(Call{Op::resume, now(), {}, {}, 0});
  co_await ready;
  if (released_) co_return;
  // Only a paused source resumes; after an end or a stop there is nothing to continue.
  if (state_ == AudioPlayerState::paused) startPlaying();
}

Task<void> FakeAudioPlayer::stop() {
  auto self = shared_from_this();
  auto ready = begin(Call{Op::stop, now(), {}, {}, 0});
  co_await ready;
  if (released_) co_return;
  cancelTimers();
  advancing_ = false;
  // The source is kept, so a seek can still clamp to its length.
  position_ = Duration::zero();
  setState(AudioPlayerState::stopped);
}

Task<void> FakeAudioPlayer::seek(Duration position) {
  auto self = shared_from_this();
  auto ready = begin(Call{Op::seek, now(), {}, position, 0});
  co_await ready;
  if (released_) co_return;
  // A dropped seek resolves without error, but the position does not move.
  if (droppedSeeks_ > 0) {
    --droppedSeeks_;
    co_return;
  }
  if (source_) {
    // A seek past the end lands on the end: a playing source then completes at once.
    if (auto length = lengthOf(*source_); length && position > *length) position = *length;
  }
  // Only a playing source restarts its clock here; a paused or loading one keeps the new position
  // and advances from it later. For example, a seek to 9 s on a 4 s source lands at 4 s, and the
  // completion timer gets zero.
  const bool wasAdvancing = advancing_ || state_ == AudioPlayerState::playing;
  position_ = position;
  positions_.emit(position);
  if (wasAdvancing && state_ == AudioPlayerState::playing) {
    positionTimer_.cancel();
    completionTimer_.cancel();
    advancing_ = false;
    // With seekLag, the position holds at the target for that long before it advances again.
    if (script_.seekLag > Duration::zero()) {
      std::weak_ptr<FakeAudioPlayer> weak = self;
      playingTimer_ = Timer::start(script_.seekLag, [weak] {
        if (auto player = weak.lock()) player->startPlaying();
      });
    } else {
      startPlaying();
    }
  }
}

Task<void> FakeAudioPlayer::setVolume(double volume) {
  auto self = shared_from_this();
  auto ready = begin(Call{Op::setVolume, now(), {}, {}, volume});
  co_await ready;
  if (released_) co_return;
  // A volume of 7.0 is stored as 1.0, and -1 as 0.
  volume_ = std::clamp(volume, 0.0, 1.0);
}

// Runs at once and bypasses begin, so neither scripted failures nor callDelay apply; a second
// release only counts as a call after release.
void FakeAudioPlayer::release() {
  calls_.push_back(Call{Op::release, now(), {}, {}, 0});
  if (released_) {
    ++callsAfterRelease_;
    return;
  }
  released_ = true;
  cancelTimers();
  advancing_ = false;
}

void FakeAudioPlayer::failCalls(Op op, std::exception_ptr failure, int times) {
  // A null failure or a count of zero removes the op's entry instead of storing it.
  if (!failure || times == 0) {
    failures_.erase(op);
    return;
  }
  failures_[op] = Failure{std::move(failure), times};
}

// Acts only on a current source that is neither stopped nor completed, and finishes it at once
// instead of waiting for the timer.
void FakeAudioPlayer::completeNow() {
  if (!source_ || released_) return;
  if (state_ == AudioPlayerState::stopped || state_ == AudioPlayerState::completed) return;
  finish();
}

void FakeAudioPlayer::failNow(std::exception_ptr failure) {
  if (!source_ || released_) return;
  if (state_ == AudioPlayerState::stopped || state_ == AudioPlayerState::completed) return;
  position_ = position();
  advancing_ = false;
  cancelTimers();
  // The error goes out on the state stream before the stopped state, so listeners see the failure
  // first.
  states_.emitError(std::move(failure));
  setState(AudioPlayerState::stopped);
}

// Freezes the position without changing state, so the player still reports playing; nothing
// advances it until a resume from pause or a seek while playing restarts the clock.
void FakeAudioPlayer::stall() {
  if (!advancing_) return;
  position_ = position();
  advancing_ = false;
  positionTimer_.cancel();
  completionTimer_.cancel();
}

std::vector<FakeAudioPlayer::Call> FakeAudioPlayer::callsOf(Op op) const {
  std::vector<Call> result;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
               [op](const Call& call) { return call.op == op; });
  return result;
}

std::vector<double> FakeAudioPlayer::volumes() const {
  std::vector<double> result;
  for (const auto& call : calls_) {
    if (call.op == Op::setVolume) result.push_back(call.volume);
  }
  return result;
}

// Example: with position_ at 1 s, advancing, and the anchor set 300 ms ago, this returns 1.3 s.
Duration FakeAudioPlayer::position() const {
  return advancing_ ? position_ + (now() - anchor_) : position_;
}

int FakeAudioPlayer::activeTimers() const {
  return int(playingTimer_.isActive()) + int(positionTimer_.isActive()) +
         int(completionTimer_.isActive());
}

std::size_t FakeAudioPlayer::activeListeners() const {
  return positions_.listeners() + durations_.listeners() + states_.listeners() +
         completions_.listeners();
}

// The length is looked up in this order: the script's lengthOf function, then the lengths map by
// location, then defaultLength. If all are empty, the source never completes by itself.
std::optional<Duration> FakeAudioPlayer::lengthOf(const MediaSource& source) const {
  if (script_.lengthOf) {
    if (auto length = script_.lengthOf(source)) return length;
  }
  if (auto it = script_.lengths.find(source.location); it != script_.lengths.end()) {
    return it->second;
  }
  return script_.defaultLength;
}

void FakeAudioPlayer::startPlaying() {
  playingTimer_.cancel();
  // The playing state is not emitted again when already playing, but the duration is emitted each
  // time playback starts.
  if (state_ != AudioPlayerState::playing) setState(AudioPlayerState::playing);
  const auto length = source_ ? lengthOf(*source_) : std::nullopt;
  if (length) durations_.emit(*length);
  advancing_ = true;
  anchor_ = now();
  std::weak_ptr<FakeAudioPlayer> weak = weak_from_this();
  positionTimer_ = Timer::periodic(script_.positionInterval, [weak] {
    if (auto player = weak.lock()) player->positions_.emit(player->position());
  });
  if (length) {
    // Example: a 4 s length at position 2.5 s gives a 1.5 s completion timer; a position past the
    // length clamps to zero.
    const Duration remaining = std::max(Duration::zero(), *length - position_);
    completionTimer_ = Timer::start(remaining, [weak] {
      if (auto player = weak.lock()) player->finish();
    });
  }
}

void FakeAudioPlayer::finish() {
  position_ = position();
  advancing_ = false;
  cancelTimers();
  // The completed state is emitted before the completion event.
  setState(AudioPlayerState::completed);
  completions_.emit(PlaybackCompleted{});
}

void FakeAudioPlayer::cancelTimers() {
  playingTimer_.cancel();
  positionTimer_.cancel();
  completionTimer_.cancel();
}

void FakeAudioPlayer::setState(AudioPlayerState state) {
  state_ = state;
  states_.emit(state);
}

// Each player gets its own copy of the default script and is held by the factory, so its totals
// stay readable after a test drops it.
std::shared_ptr<AudioPlayer> FakeAudioPlayerFactory::create() {
  auto player = std::make_shared<FakeAudioPlayer>(defaults_);
  players_.push_back(player);
  return player;
}

int FakeAudioPlayerFactory::activeTimers() const {
  int total = 0;
  for (const auto& player : players_) total += player->activeTimers();
  return total;
}

std::size_t FakeAudioPlayerFactory::activeListeners() const {
  std::size_t total = 0;
  for (const auto& player : players_) total += player->activeListeners();
  return total;
}

std::size_t FakeAudioPlayerFactory::callCount() const {
  std::size_t total = 0;
  for (const auto& player : players_) total += player->calls().size();
  return total;
}

int FakeAudioPlayerFactory::callsAfterRelease() const {
  int total = 0;
  for (const auto& player : players_) total += player->callsAfterRelease();
  return total;
}

// True when no player has been created.
bool FakeAudioPlayerFactory::allReleased() const {
  return std::all_of(players_.begin(), players_.end(),
                     [](const auto& player) { return player->isReleased(); });
}

}  // namespace tevano::testing
