// Manual mode: the mode switch and a user-ordered queue of the day's tracks, played once.
// Manual plays take a play generation too, so only the newest request reaches the player.

#include <utility>

#include "app/vm/player_vm.h"
#include "app/vm/player_vm_internal.h"
#include "base/log.h"

namespace tevano {

using namespace player_vm_detail;

// Gives the queue entry at manualIndex_, or nothing when the index is unset, negative or past the
// queue's end; this is the highlighted track, which is not always the one that sounds (after the
// queue's end or a failed pick nowPlaying_ is empty while the index stays).
std::optional<PlaylistMediaItem> PlayerVm::manualNowPlaying() const {
  if (!manualIndex_ || *manualIndex_ < 0 ||
      static_cast<std::size_t>(*manualIndex_) >= manualQueue_.size()) {
    return std::nullopt;
  }
  return manualQueue_[static_cast<std::size_t>(*manualIndex_)];
}

// Asking for the mode already set does nothing. The old mode's playback is stopped first, and a
// failing clock sync is settled, so the switch still happens.
Task<void> PlayerVm::setMode(PlayerMode mode) {
  auto self = shared_from_this();
  if (disposed_ || mode == mode_) co_return;
  // stopPlayback reads mode_ before it changes, so the stop that matches the old mode runs
  // (stopManual in manual, stop otherwise).
  auto stopped = stopPlayback();
  co_await stopped;
  if (self->disposed_) co_return;
  if (mode == PlayerMode::manual) {
    // Manual mode's announcements are on the schedule clock too, not on the PC's.
    auto sync = settle(self->_syncClock());
    co_await sync;
    if (self->disposed_) co_return;
  }
  // mode_ is set before the timers are armed again, because _rescheduleAnnouncementTimers arms
  // them only while running or in manual mode.
  self->mode_ = mode;
  self->_rescheduleAnnouncementTimers();
  self->notifyListeners();
}

Task<void> PlayerVm::stopPlayback() {
  auto self = shared_from_this();
  if (mode_ == PlayerMode::manual) {
    auto stopped = stopManual();
    co_await stopped;
  } else {
    auto stopped = stop();
    co_await stopped;
  }
}

Task<void> PlayerVm::stopManual() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  // A manual pick, a stop-mode announcement or a resume after a cut under way must not reach
  // the stopped player.
  advanceGeneration();
  if (silenceTimer_) silenceTimer_->cancel();
  silenceTimer_.reset();
  auto cancelled = cancelManualCompletionSubscription();
  co_await cancelled;
  if (self->disposed_) co_return;
  auto stopped = self->player_->stop();
  co_await stopped;
  if (self->disposed_) co_return;
  // Announcements are dropped with the stop: no timer and no queued announcement is left until the
  // timers are armed again, for instance by setMode or updateScheduledAnnouncements.
  self->cancelAnnouncementTimers();
  self->pendingAnnouncements_.clear();
  self->isManualPlaying_ = false;
  self->manualIndex_.reset();
  self->position_ = Duration::zero();
  self->duration_ = Duration::zero();
  self->nowPlaying_.reset();
  auto unlock = self->_setWakelock(false);
  co_await unlock;
  if (self->disposed_) co_return;
  self->notifyListeners();
}

// An index outside the list ends the call at once, with no state changed. After each awaited step
// the generation is checked, so a newer request stops this one before it touches the player.
Task<void> PlayerVm::playManualAt(Venue venue, std::vector<PlaylistMediaItem> tracks, int index) {
  auto self = shared_from_this();
  if (disposed_ || index < 0 || static_cast<std::size_t>(index) >= tracks.size()) co_return;
  // The newest request wins: older ones, scheduled plays and a stop-mode announcement end.
  const std::int64_t g = advanceGeneration();
  // The request counter tells, after a superseded pick, whether it is still the newest one and so
  // the one that must clear the busy state.
  const std::uint64_t request = ++manualRequest_;

  if (watchdogTimer_) watchdogTimer_->cancel();
  if (silenceTimer_) silenceTimer_->cancel();
  watchdogTimer_.reset();
  silenceTimer_.reset();
  auto cancelled = cancelCompletionSubscription();
  co_await cancelled;
  if (self->stale(g)) co_return;
  // A manual pick ends the scheduled loop: with isRunning_ false, the scheduled paths that check
  // it do nothing.
  self->isRunning_ = false;
  self->isSilent_ = false;

  // The item is copied out before the list is moved into manualQueue_, since tracks is empty after
  // the move.
  const PlaylistMediaItem item = tracks[static_cast<std::size_t>(index)];
  self->venue_ = venue;
  self->manualQueue_ = std::move(tracks);
  self->manualIndex_ = index;
  self->errorMessage_.reset();
  self->isBusy_ = true;
  self->notifyListeners();

  bool abandoned = false;
  std::exception_ptr failure;
  try {
    do {
      auto fetch = self->fetchLink(venue, item);
      std::string url = co_await fetch;
      // The assignment records why the loop was left, so that a stale request is told apart from a
      // failure after the catch.
      if ((abandoned = self->stale(g))) break;
      auto resolve = self->_resolveSource(std::move(url), item);
      MediaSource source = co_await resolve;
      if ((abandoned = self->stale(g))) break;
      auto cancelledManual = self->cancelManualCompletionSubscription();
      co_await cancelledManual;
      if ((abandoned = self->stale(g))) break;
      auto stopped = self->player_->stop();
      co_await stopped;
      if ((abandoned = self->stale(g))) break;
      auto play = self->player_->play(source);
      co_await play;
      if ((abandoned = self->stale(g))) break;
      auto lock = self->_setWakelock(true);
      co_await lock;
      if ((abandoned = self->stale(g))) break;
      self->nowPlaying_ = item;
      self->isManualPlaying_ = true;
      self->manualCompletionSubscription_ = self->listenForCompletion(true);
      self->isBusy_ = false;
      self->notifyListeners();
    } while (false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return;
  // A failure that arrives after a newer request took over is that request's business: it is
  // treated as abandoned and shows no error.
  if (!abandoned && failure && self->stale(g)) abandoned = true;
  if (abandoned) {
    // Superseded: a newer request clears the busy state itself.
    if (request == self->manualRequest_ && self->isBusy_) {
      self->isBusy_ = false;
      self->notifyListeners();
    }
    co_return;
  }
  if (!failure) co_return;

  // A track the backend reports missing is skipped. The busy state is cleared before a failure of
  // the next pick is passed on, so the screen does not stay busy.
  auto backend = sourceFailure(failure);
  if (backend && backend->notFound) {
    auto next = settle(self->_playNextManual());
    std::exception_ptr nextFailure = co_await next;
    if (self->disposed_) co_return;
    self->isBusy_ = false;
    self->notifyListeners();
    if (nextFailure) std::rethrow_exception(nextFailure);
    co_return;
  }
  debugLog("[Player] playManualAt failed: " + failureText(failure));
  self->errorMessage_ = backend ? backend->message : kPlayErrorPrefix + failureText(failure);
  self->isManualPlaying_ = false;
  self->isBusy_ = false;
  self->notifyListeners();
}

// Steps to the following queue entry. At the end of the queue (for example index 2 of three tracks
// gives 3, not below 3) it only marks nothing as playing and keeps the index, so play/pause can
// start that last track again.
Task<void> PlayerVm::_playNextManual() {
  auto self = shared_from_this();
  if (disposed_ || !venue_ || !manualIndex_) co_return;
  const int next = *manualIndex_ + 1;
  if (next >= 0 && static_cast<std::size_t>(next) < manualQueue_.size()) {
    // manualQueue_ is passed by value, so playManualAt gets its own vector to move into
    // manualQueue_.
    auto play = playManualAt(*venue_, manualQueue_, next);
    co_await play;
    co_return;
  }
  isManualPlaying_ = false;
  nowPlaying_.reset();
  notifyListeners();
}

Task<void> PlayerVm::manualNext() {
  auto self = shared_from_this();
  if (disposed_ || !venue_ || !manualIndex_) co_return;
  const int next = *manualIndex_ + 1;
  // On the last track nothing happens: unlike the step after a completion, the current play is
  // left as it is.
  if (static_cast<std::size_t>(next) >= manualQueue_.size()) co_return;
  auto play = playManualAt(*venue_, manualQueue_, next);
  co_await play;
}

Task<void> PlayerVm::manualPrevious() {
  auto self = shared_from_this();
  if (disposed_ || !venue_ || !manualIndex_) co_return;
  const int previous = *manualIndex_ - 1;
  // On the first track there is nothing before it, and the call does nothing.
  if (previous < 0) co_return;
  auto play = playManualAt(*venue_, manualQueue_, previous);
  co_await play;
}

// No generation is advanced: the seek acts on whatever the main player holds at that moment.
Task<void> PlayerVm::manualSeek(Duration position) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  auto seek = player_->seek(position);
  co_await seek;
}

Task<void> PlayerVm::manualPlayPause() {
  auto self = shared_from_this();
  if (disposed_ || !manualNowPlaying()) co_return;
  // The player holds the highlighted track only when it is the one that sounded last; after
  // the queue's end or a failed pick there is nothing to resume, so the track starts again.
  if (!isManualPlaying_ && (!nowPlaying_ || nowPlaying_->id != manualNowPlaying()->id) && venue_) {
    auto play = playManualAt(*venue_, manualQueue_, *manualIndex_);
    co_await play;
    co_return;
  }
  // The new state is computed first: true when the call resumes, false when it pauses.
  const bool playing = !isManualPlaying_;
  if (isManualPlaying_) {
    auto pause = player_->pause();
    co_await pause;
  } else {
    auto resume = player_->resume();
    co_await resume;
  }
  if (self->disposed_) co_return;
  self->isManualPlaying_ = playing;
  auto lock = self->_setWakelock(playing);
  co_await lock;
  if (self->disposed_) co_return;
  self->notifyListeners();
}

void PlayerVm::onManualPlayingFailure(const std::exception_ptr& failure) {
  // Only a track that sounded: a pick under way learns of its failure from its play call.
  if (!isManualPlaying_ || !manualCompletionSubscription_ || !nowPlaying_ || !venue_) return;
  debugLog("[Player] çalma kesildi: " + failureText(failure));
  const PlaylistMediaItem item = *nowPlaying_;
  // The position is taken before anything is reset, so the retry resumes where the sound was cut.
  const Duration at = position_;
  cancelManualCompletionSubscription().detach();
  // Nothing sounds until the retry: the screen offers the track again meanwhile, and any
  // pick, stop or mode change (a newer generation) ends the retry.
  isManualPlaying_ = false;
  nowPlaying_.reset();
  errorMessage_ = kPlayErrorPrefix + failureText(failure);
  notifyListeners();
  // The current generation is handed on; any pick, stop or mode change after this advances it and
  // turns the timer's call into nothing.
  armManualResume(playGeneration_, item, at);
}

// Replaces any pending retry or silence timer, so only one resume is ever waiting. The timer holds
// only a weak reference, so a disposed engine is not kept alive by it.
void PlayerVm::armManualResume(std::int64_t generation, PlaylistMediaItem item, Duration at) {
  if (silenceTimer_) silenceTimer_->cancel();
  std::weak_ptr<PlayerVm> weak = weak_from_this();
  silenceTimer_ = Timer::start(takeRetryDelay(), [weak, generation, item, at] {
    if (auto vm = weak.lock(); vm && !vm->stale(generation)) {
      vm->_resumeManualAfterCut(generation, item, at).detach();
    }
  });
}

Task<void> PlayerVm::_resumeManualAfterCut(std::int64_t generation, PlaylistMediaItem item,
                                           Duration at) {
  auto self = shared_from_this();
  const std::int64_t g = generation;
  // No new generation is taken: the resume goes on with the attempt that was cut, so anything that
  // advanced the generation meanwhile wins.
  if (stale(g) || !venue_) co_return;
  std::exception_ptr failure;
  try {
    auto fetch = self->fetchLink(*self->venue_, item);
    std::string url = co_await fetch;
    if (self->stale(g)) co_return;
    auto resolve = self->_resolveSource(std::move(url), item);
    MediaSource source = co_await resolve;
    if (self->stale(g)) co_return;
    auto stopped = self->player_->stop();
    co_await stopped;
    if (self->stale(g)) co_return;
    auto play = self->player_->play(source, at);
    co_await play;
    if (self->stale(g)) co_return;
    auto lock = self->_setWakelock(true);
    co_await lock;
    if (self->stale(g)) co_return;
    self->nowPlaying_ = item;
    self->isManualPlaying_ = true;
    self->errorMessage_.reset();
    // After a resume that succeeds, the retry delay is reset, so a later cut does not inherit the
    // pauses of this one.
    self->retryDelay_.reset();
    self->manualCompletionSubscription_ = self->listenForCompletion(true);
    self->notifyListeners();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || self->stale(g)) co_return;
  auto backend = sourceFailure(failure);
  if (backend && backend->notFound) {
    // The track is gone meanwhile: the queue goes on as after any missing pick.
    auto next = self->_playNextManual();
    co_await next;
    co_return;
  }
  // Still unreachable: tried again after a longer pause, until a user's action supersedes it.
  debugLog("[Player] manual resume failed: " + failureText(failure));
  self->errorMessage_ = backend ? backend->message : kPlayErrorPrefix + failureText(failure);
  self->notifyListeners();
  // The same generation is armed again, so the chain of retries ends as soon as a newer action
  // makes it stale.
  self->armManualResume(g, item, at);
}

// Replaces the queue without touching playback. The highlighted track is found again by its id,
// and the first entry with that id wins. If the id is gone, the index is unset and
// manualNowPlaying gives nothing.
void PlayerVm::updateManualQueue(std::vector<PlaylistMediaItem> tracks) {
  if (disposed_) return;
  const auto current = manualNowPlaying();
  manualQueue_ = std::move(tracks);
  manualIndex_.reset();
  if (current) {
    for (std::size_t i = 0; i < manualQueue_.size(); ++i) {
      if (manualQueue_[i].id == current->id) {
        manualIndex_ = static_cast<int>(i);
        break;
      }
    }
  }
  notifyListeners();
}

}  // namespace tevano
