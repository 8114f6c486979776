// Announcements: one timer per announcement still ahead today, one announcement at a time with
// a queue for the rest, stop-and-resume on the main player and duck-and-play on a second one.

#include <algorithm>
#include <utility>

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"
#include "app/vm/player_vm_internal.h"
#include "base/async/stream_ops.h"
#include "base/log.h"

namespace tevano {

using namespace player_vm_detail;

namespace {

Duration expectedLength(const ResolvedScheduledAnnouncement& announcement) {
  return PlaylistTimeUtils::parseDuration(announcement.item.duration);
}

// The backend's answer to a link asked only for its word on a cached announcement.
struct LinkWord {
  std::exception_ptr failure;
};

// Puts the answer of `link` into `word` and ends the wait for it; an answer that comes after the
// wait has ended (the announcement has begun) changes nothing and leaves only its line.
Task<void> awaitLinkWord(Task<std::string> link, std::shared_ptr<LinkWord> word,
                         Completer<void> signal, std::string id) {
  auto settled = settle(std::move(link));
  std::exception_ptr failure = co_await settled;
  if (signal.isCompleted()) {
    if (failure) {
      debugLog("[Player] the link of announcement " + id +
               " failed after it began, it plays on: " + failureText(failure));
    }
    co_return;
  }
  word->failure = failure;
  fire(signal);
}

}  // namespace

void PlayerVm::updateScheduledAnnouncements(
    std::vector<ResolvedScheduledAnnouncement> announcements) {
  if (disposed_) return;
  scheduledAnnouncements_ = std::move(announcements);
  _rescheduleAnnouncementTimers();
}

void PlayerVm::_rescheduleAnnouncementTimers() {
  cancelAnnouncementTimers();
  if (disposed_) return;
  if (!isRunning_ && mode_ != PlayerMode::manual) return;
  if (scheduledAnnouncements_.empty()) return;
  const DateTime now = _serverNow();
  const DateTime midnight =
      DateTime::local(now.year(), now.month(), now.day(), 0, 0, 0, 0, 0, now.zone());
  std::weak_ptr<PlayerVm> weak = weak_from_this();
  for (const auto& announcement : scheduledAnnouncements_) {
    const Duration wait = (midnight + announcement.fireTime) - now;
    if (wait < Duration::zero()) continue;
    announcementTimers_.push_back(Timer::start(wait, [weak, announcement] {
      if (auto vm = weak.lock(); vm && !vm->disposed_) vm->_fireAnnouncement(announcement).detach();
    }));
  }
  // The day programme may roll over on a clock of its own, a little before or after this one:
  // at this clock's midnight the list is armed again for the new date.
  midnightTimer_ = Timer::start((midnight + kDay) - now, [weak] {
    if (auto vm = weak.lock(); vm && !vm->disposed_) vm->_rescheduleAnnouncementTimers();
  });
}

Task<void> PlayerVm::_fireAnnouncement(ResolvedScheduledAnnouncement announcement) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (!isRunning_ && mode_ != PlayerMode::manual) co_return;
  if (isAnnouncementActive_) {
    pendingAnnouncements_.push_back(std::move(announcement));
    co_return;
  }
  isAnnouncementActive_ = true;
  std::exception_ptr failure;
  try {
    if (announcement.mode == AnnouncementInterruptMode::duckAndPlay) {
      auto duck = self->_duckAndPlayAnnouncement(announcement);
      co_await duck;
    } else {
      auto stopAndPlay = self->_stopAndPlayAnnouncement(announcement);
      co_await stopAndPlay;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return;
  self->isAnnouncementActive_ = false;
  if (!self->pendingAnnouncements_.empty()) {
    auto next = std::move(self->pendingAnnouncements_.front());
    self->pendingAnnouncements_.erase(self->pendingAnnouncements_.begin());
    self->_fireAnnouncement(std::move(next)).detach();
  }
  if (failure) std::rethrow_exception(failure);
}

Instant PlayerVm::announcementInstant(const ResolvedScheduledAnnouncement& announcement) {
  const DateTime now = _serverNow();
  const DateTime midnight =
      DateTime::local(now.year(), now.month(), now.day(), 0, 0, 0, 0, 0, now.zone());
  const Duration late = std::clamp(now - (midnight + announcement.fireTime), Duration::zero(),
                                   kAnnouncementLead);
  return Scheduler::current().now() + (kAnnouncementLead - late);
}

Task<MediaSource> PlayerVm::announcementSource(PlaylistMediaItem item, Instant soundAt,
                                               bool endsWithGeneration) {
  auto self = shared_from_this();
  const Venue venue = *venue_;
  std::optional<std::string> file;
  try {
    auto lookup = cacheManager_->fileFor(_cacheKey(item));
    auto found = co_await lookup;
    if (found) file = found->path;
  } catch (...) {
    // A cache that fails holds nothing: the streaming path looks again and says so.
  }
  if (!file) {
    auto fetch = self->fetchLink(venue, item);
    std::string url = co_await fetch;
    auto resolve = self->_resolveSource(std::move(url), item);
    MediaSource source = co_await resolve;
    co_return source;
  }
  Wait wait = self->beginWait(endsWithGeneration);
  Completer<void> signal = wait.signal;
  auto word = std::make_shared<LinkWord>();
  awaitLinkWord(self->fetchLink(venue, item), word, signal, item.id).detach();
  Timer limit = Timer::start(std::max(Duration::zero(), soundAt - Scheduler::current().now()),
                             [signal] { fire(signal); });
  auto ended = signal.task();
  co_await ended;
  limit.cancel();
  self->endWait(wait.id);
  if (word->failure) {
    auto backend = sourceFailure(word->failure);
    if (backend && backend->notFound) std::rethrow_exception(word->failure);
    debugLog("[Player] no link for announcement " + item.id +
             ", playing it from the cache: " + failureText(word->failure));
  }
  co_return MediaSource::file(*file);
}

Task<void> PlayerVm::playFromStart(const std::shared_ptr<AudioPlayer>& player, MediaSource source,
                                   Instant at) {
  return player->startsOnTime(source.kind) ? player->playAt(std::move(source), at)
                                           : player->play(std::move(source));
}

Task<void> PlayerVm::_stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
  auto self = shared_from_this();
  if (disposed_ || !venue_) co_return;
  const Instant soundAt = announcementInstant(announcement);
  const bool wasManual = mode_ == PlayerMode::manual;
  std::optional<PlaylistMediaItem> resumeItem = wasManual ? manualNowPlaying() : std::nullopt;
  const bool sounded = resumeItem && nowPlaying_ && nowPlaying_->id == resumeItem->id;
  // A queue that has played to its end has nothing to resume; a pick still loading has not
  // sounded yet: it starts from its beginning.
  if (resumeItem && !sounded && !isBusy_) resumeItem.reset();
  const Duration resumeAt = sounded ? position_ : Duration::zero();
  const std::int64_t g = advanceGeneration();
  // Held until the routine ends or a newer play takes the main player.
  announcementGeneration_ = g;

  auto cancelled = cancelCompletionSubscription();
  co_await cancelled;
  auto cancelledManual = self->cancelManualCompletionSubscription();
  co_await cancelledManual;
  if (self->stale(g)) co_return;
  auto stopped = self->player_->stop();
  co_await stopped;
  if (self->stale(g)) co_return;

  std::exception_ptr failure;
  try {
    auto find = self->announcementSource(announcement.item, soundAt, true);
    MediaSource source = co_await find;
    if (self->stale(g)) co_return;
    auto full = self->player_->setVolume(kFullVolume);
    co_await full;
    if (self->stale(g)) co_return;
    auto play = playFromStart(self->player_, std::move(source), soundAt);
    co_await play;
    if (self->stale(g)) co_return;
    self->nowPlaying_ = announcement.item;
    self->currentPosition_.reset();
    self->notifyListeners();
    auto end = self->_awaitAnnouncementEnd(self->player_, expectedLength(announcement), true);
    co_await end;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    debugLog("[Player] sabit anons çalınamadı: " + failureText(failure));
  }
  if (self->stale(g)) co_return;
  if (!self->isRunning_ && self->mode_ != PlayerMode::manual) co_return;

  if (!wasManual) {
    self->announcementGeneration_ = 0;
    // The programme became unreadable while the announcement held the player.
    if (self->segments_.empty()) {
      auto silent = self->goSilentForProgramme();
      co_await silent;
      co_return;
    }
    auto resync = self->_resyncToServerTime();
    co_await resync;
    co_return;
  }
  if (!resumeItem) co_return;

  std::exception_ptr replayFailure;
  try {
    auto fetch = self->fetchLink(*self->venue_, *resumeItem);
    std::string url = co_await fetch;
    if (self->stale(g)) co_return;
    auto resolve = self->_resolveSource(std::move(url), *resumeItem);
    MediaSource source = co_await resolve;
    if (self->stale(g)) co_return;
    auto full = self->player_->setVolume(kFullVolume);
    co_await full;
    if (self->stale(g)) co_return;
    auto play = self->player_->play(source, resumeAt);
    co_await play;
    if (self->stale(g)) co_return;
    // The track sounds again, so the lock is on, whatever the interrupted pick had reached.
    auto lock = self->_setWakelock(true);
    co_await lock;
    if (self->stale(g)) co_return;
    self->nowPlaying_ = *resumeItem;
    self->isManualPlaying_ = true;
    self->manualCompletionSubscription_ = self->listenForCompletion(true);
    self->notifyListeners();
  } catch (...) {
    replayFailure = std::current_exception();
  }
  if (!replayFailure || self->disposed_) co_return;
  debugLog("[Player] resume after announcement failed: " + failureText(replayFailure));
  self->errorMessage_ = kPlayErrorPrefix + failureText(replayFailure);
  self->isManualPlaying_ = false;
  self->notifyListeners();
}

Task<void> PlayerVm::_duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
  auto self = shared_from_this();
  if (disposed_ || !venue_) co_return;
  const Instant soundAt = announcementInstant(announcement);
  // A stop while the announcement still prepares ends it: it must not start over silence.
  const std::uint64_t stops = stops_;
  bool faded = false;
  std::exception_ptr failure;
  try {
    do {
      // The sound is found first, so that its link does not eat into the lead: the fade down
      // then ends where the announcement begins.
      auto find = self->announcementSource(announcement.item, soundAt, false);
      MediaSource source = co_await find;
      if (self->disposed_) co_return;
      if (self->stops_ != stops) break;
      if (!self->announcementPlayer_) self->announcementPlayer_ = self->playerFactory_->create();
      auto announcementPlayer = self->announcementPlayer_;
      auto full = announcementPlayer->setVolume(kFullVolume);
      co_await full;
      if (self->disposed_) co_return;
      if (self->stops_ != stops) break;
      if (announcementPlayer->startsOnTime(source.kind)) {
        // Placed on its instant: asked now, so the player has the whole lead to load it, and
        // the fade timed to end on that instant.
        auto play = announcementPlayer->playAt(std::move(source), soundAt);
        co_await play;
        if (self->disposed_) co_return;
        const Duration untilFade = soundAt - kFadeLength - Scheduler::current().now();
        if (untilFade > Duration::zero()) {
          auto pause = delay(untilFade);
          co_await pause;
          if (self->disposed_) co_return;
        }
        if (self->stops_ == stops) {
          self->isDucked_ = true;
          faded = true;
          auto down = self->_fadeVolume(kFullVolume, kDuckedVolume);
          co_await down;
          if (self->disposed_) co_return;
        }
        if (self->stops_ != stops) {
          // Stopped before it sounds: it must not start over silence either.
          auto quiet = settle(announcementPlayer->stop());
          co_await quiet;
          break;
        }
      } else {
        // A play that sounds as soon as it can: after the fade.
        self->isDucked_ = true;
        faded = true;
        auto down = self->_fadeVolume(kFullVolume, kDuckedVolume);
        co_await down;
        if (self->disposed_) co_return;
        if (self->stops_ != stops) break;
        auto play = announcementPlayer->play(std::move(source));
        co_await play;
        if (self->disposed_) co_return;
      }
      auto end = self->_awaitAnnouncementEnd(announcementPlayer, expectedLength(announcement));
      co_await end;
    } while (false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return;
  if (failure) {
    debugLog("[Player] sabit anons (sesi kıs) çalınamadı: " + failureText(failure));
  }
  self->isDucked_ = false;
  if (!faded) co_return;
  auto up = self->_fadeVolume(kDuckedVolume, kFullVolume);
  co_await up;
}

Task<void> PlayerVm::_awaitAnnouncementEnd(std::shared_ptr<AudioPlayer> player, Duration expected,
                                           bool endsWithGeneration) {
  auto self = shared_from_this();
  const std::int64_t g = playGeneration_;
  Wait wait = beginWait(endsWithGeneration);
  // A failure ends the announcement as its end would.
  FirstMatching<PlaybackCompleted> completion(
      player->completions(), [](const PlaybackCompleted&) { return true; }, wait.signal);
  auto ended = completion.within(expected + kAnnouncementGrace);
  const FirstMatch<PlaybackCompleted> outcome = co_await ended;
  const bool timedOut = outcome.timedOut;
  if (timedOut) debugLog("[Player] sabit anons zamanında bitmedi, devam ediliyor");
  self->endWait(wait.id);
  auto cancelled = completion.cancel();
  co_await cancelled;
  if (self->disposed_) co_return;
  // The player is stopped only while it still plays the announcement.
  if (timedOut && (!endsWithGeneration || self->playGeneration_ == g)) {
    auto stopped = settle(player->stop());
    co_await stopped;
  }
}

Task<void> PlayerVm::_fadeVolume(double from, double to) {
  auto self = shared_from_this();
  for (int i = 1; i <= kFadeSteps; ++i) {
    if (self->disposed_) co_return;
    auto step = settle(self->player_->setVolume(from + (to - from) * i / kFadeSteps));
    if (auto failed = co_await step) break;
    if (i < kFadeSteps) {
      auto pause = delay(kFadeStepPause);
      co_await pause;
    }
  }
  if (self->disposed_) co_return;
  auto last = settle(self->player_->setVolume(to));
  co_await last;
}

}  // namespace tevano
