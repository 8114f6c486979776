// Scheduled playback: start and stop, the re-synchronisation, the guarded play of one track,
// the step to the next track, the skip chain and the silence between windows; the watchdog and
// the programme updates.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/services/device_identity.h"
#include "app/utils/number_utils.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"
#include "app/vm/player_vm_internal.h"
#include "base/async/stream_ops.h"
#include "base/log.h"

namespace tevano {

using namespace player_vm_detail;

namespace {

// How far the schedule clock at time of day `t` has passed the slot of track `next` of the
// window: in the loop cycle nearest to `t`, so a change a little early is negative.
Duration slotLateness(const PlaylistSegment& segment, std::size_t next, Duration t) {
  Duration loop = Duration::zero();
  Duration slot = Duration::zero();
  for (std::size_t k = 0; k < segment.tracks.size(); ++k) {
    if (k == next) slot = loop;
    loop = saturatingAdd(loop, PlaylistTimeUtils::parseDuration(segment.tracks[k].duration));
  }
  if (loop < Duration(1)) return Duration::zero();
  Duration lateness = ((t - segment.start) % loop) - slot;
  if (lateness > loop / 2) lateness -= loop;
  if (lateness <= -loop / 2) lateness += loop;
  return lateness;
}

// The cached file of a key, or nothing; a cache that fails holds nothing (the streaming path
// looks again and says so).
Task<std::optional<std::string>> cachedPath(std::shared_ptr<MediaCache> cache, std::string key) {
  try {
    auto lookup = cache->fileFor(std::move(key));
    auto file = co_await lookup;
    if (file) co_return file->path;
  } catch (...) {
  }
  co_return std::nullopt;
}

// Ends `signal` once `link` has settled, whatever it yields; its awaiter reads the result. A
// link nobody waits for any more is read here, so its late failure is not left unhandled.
Task<void> fireWhenSettled(Task<std::string> link, Completer<void> signal) {
  auto settled = settle(std::move(link));
  co_await settled;
  fire(signal);
}

// The backend's word on an item that already plays from the cache: one it reports missing is
// skipped as if its URL had been refused before the play; any other failure, no answer
// included, leaves the file playing.
Task<void> confirmCachedPlay(std::shared_ptr<PlayerVm> vm, std::int64_t generation,
                             PlaybackPosition position, PlaylistMediaItem item, int skipped,
                             bool retrySoon, Task<std::exception_ptr> check) {
  std::exception_ptr failure = co_await check;
  if (!failure || vm->playGeneration() != generation) co_return;
  auto backend = sourceFailure(failure);
  if (backend && backend->notFound) {
    debugLog("[Player] parça çalınamadı, atlanıyor: " + item.id);
    auto skip = vm->_skipToNextPlayable(position, std::move(item), skipped, retrySoon);
    co_await skip;
    co_return;
  }
  debugLog("[Player] URL check failed, the cached file plays on: " + failureText(failure));
}

}  // namespace

Task<void> PlayerVm::start(Venue venue, std::vector<PlaylistSegment> segments, std::string planId,
                           std::vector<ResolvedScheduledAnnouncement> announcements) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (!_hasTimeToPlay(segments)) {
    errorMessage_ = kNoTracksText;
    notifyListeners();
    co_return;
  }
  isBusy_ = true;
  errorMessage_.reset();
  notifyListeners();
  venue_ = std::move(venue);
  segments_ = std::move(segments);
  planId_ = std::move(planId);
  scheduledAnnouncements_ = std::move(announcements);
  // A stop, a mode change or a manual pick while the start waits has the last word; a stop
  // still under way ends before it reaches the fields.
  const std::int64_t g = advanceGeneration();
  // A manual pick that overtook the start keeps its own busy state.
  const std::uint64_t request = manualRequest_;
  auto abandon = [self, request] {
    if (self->manualRequest_ == request) self->isBusy_ = false;
    self->notifyListeners();
  };

  std::exception_ptr failure;
  try {
    auto sync = self->_syncClock();
    co_await sync;
    if (self->disposed_) co_return;
    if (self->stale(g)) {
      abandon();
      co_return;
    }
    self->isRunning_ = true;
    auto lock = self->_setWakelock(true);
    co_await lock;
    if (self->disposed_) co_return;
    if (self->stale(g)) {
      abandon();
      co_return;
    }
    self->_rescheduleAnnouncementTimers();
    auto resync = self->_resyncToServerTime();
    co_await resync;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return;
  if (failure) {
    debugLog("[Player] start failed: " + failureText(failure));
    auto backend = sourceFailure(failure);
    self->errorMessage_ = backend ? backend->message : kStartFailedText;
    self->isRunning_ = false;
    self->nowPlaying_.reset();
    // Not running: the lock and the announcement timers follow the running state.
    self->cancelAnnouncementTimers();
    auto unlock = self->_setWakelock(false);
    co_await unlock;
    if (self->disposed_) co_return;
  }
  self->isBusy_ = false;
  self->notifyListeners();
}

Task<void> PlayerVm::stop() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  // A play or a stop-mode announcement still under way must not reach the stopped player.
  const std::int64_t g = advanceGeneration();
  ++stops_;
  // Not running from here on: nothing that comes while the players stop begins a play.
  isRunning_ = false;
  cancelPlaybackTimers();
  auto cancelled = cancelCompletionSubscription();
  co_await cancelled;
  // A start or a manual pick after this stop owns the fields.
  if (self->stale(g)) co_return;
  self->cancelAnnouncementTimers();
  self->pendingAnnouncements_.clear();
  if (self->announcementPlayer_) {
    auto stopAnnouncement = self->announcementPlayer_->stop();
    co_await stopAnnouncement;
    if (self->stale(g)) co_return;
  }
  auto stopMain = self->player_->stop();
  co_await stopMain;
  if (self->stale(g)) co_return;
  self->isRunning_ = false;
  self->isSilent_ = false;
  self->nowPlaying_.reset();
  self->currentPosition_.reset();
  self->position_ = Duration::zero();
  self->duration_ = Duration::zero();
  auto unlock = self->_setWakelock(false);
  co_await unlock;
  if (self->stale(g)) co_return;
  self->notifyListeners();
}

Task<void> PlayerVm::_resyncToServerTime() {
  auto self = shared_from_this();
  if (disposed_ || !isRunning_ || !venue_ || segments_.empty()) co_return;
  std::exception_ptr failure;
  try {
    const DateTime now = self->_serverNow();
    auto position = resolvePlaybackPosition(now, self->segments_);
    if (self->silenceTimer_) self->silenceTimer_->cancel();
    self->silenceTimer_.reset();
    if (!position) {
      auto silent = self->_goSilentUntilNextSegment(now);
      co_await silent;
      co_return;
    }
    self->isSilent_ = false;
    // On a slot's very instant a play from the start would sound its start cost behind the
    // plan: it joins instead, as a start a moment later does (it seeks to the live offset),
    // where a start costs more than the tolerance: always on a player that places starts (it
    // sounds a fixed latency after the call), else as the last starts took.
    const bool startCosts = self->player_->startsOnTime(MediaSource::Kind::file) ||
                            self->startCost_ > kChangeTolerance ||
                            (self->soundCost_ && *self->soundCost_ > kChangeTolerance);
    if (position->offset == Duration::zero() && startCosts) position->offset = Duration(1);
    auto play = self->_playAt(*position, 0);
    co_await play;
    // A stop while the play was under way leaves no watchdog behind.
    if (!self->disposed_ && self->isRunning_) self->_startWatchdogTimer();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || self->disposed_) co_return;
  auto backend = sourceFailure(failure);
  if (!backend) std::rethrow_exception(failure);
  debugLog("[Player] _resyncToServerTime failed: " + backend->message);
  self->errorMessage_ = backend->message;
  self->notifyListeners();
  self->retryLater();
}

void PlayerVm::onPlayingFailure(const std::exception_ptr& failure) {
  if (mode_ == PlayerMode::manual) {
    onManualPlayingFailure(failure);
    return;
  }
  // Only the loop's track that has taken effect: a play still under way learns of its failure
  // from the play call, and a stop-mode announcement (which holds no loop subscription) ends at
  // its time limit.
  if (!isRunning_ || isSilent_ || !completionSubscription_) {
    return;
  }
  debugLog("[Player] çalma kesildi: " + failureText(failure));
  // No completion follows a failure: this track's subscription ends here, and the retry
  // rejoins the live position (an unreachable backend then takes the usual failure paths).
  cancelCompletionSubscription().detach();
  retryLater();
}

void PlayerVm::retryLater() {
  if (disposed_ || !isRunning_) return;
  if (silenceTimer_) silenceTimer_->cancel();
  std::weak_ptr<PlayerVm> weak = weak_from_this();
  silenceTimer_ = Timer::start(takeRetryDelay(), [weak] {
    if (auto vm = weak.lock(); vm && !vm->disposed_) vm->_resyncToServerTime().detach();
  });
}

Task<void> PlayerVm::_playAt(PlaybackPosition position, int skipped) {
  return _playAt(position, skipped, PlayStart{});
}

Task<void> PlayerVm::_playAt(PlaybackPosition position, int skipped, PlayStart start) {
  auto self = shared_from_this();
  const bool retrySoon = start.retrySoon;
  const bool handover = start.handover;
  const std::optional<Instant> soundAt = start.soundAt;
  if (disposed_ || !venue_ || position.segmentIndex >= segments_.size() ||
      position.trackIndex >= segments_[position.segmentIndex].tracks.size()) {
    co_return;
  }
  const PlaylistMediaItem item = segments_[position.segmentIndex].tracks[position.trackIndex];
  const Venue venue = *venue_;
  const std::int64_t g = advanceGeneration();
  const DateTime begun = pcNow();
  if (handoverTimer_) handoverTimer_->cancel();
  handoverTimer_.reset();

  // The source. A cached item plays from its file at once, and its URL is asked beside the
  // play, only for the backend's word that the item still exists; any other waits for its URL.
  MediaSource source;
  std::optional<Task<std::exception_ptr>> check;
  std::exception_ptr fetchFailure;
  auto cached = cachedPath(self->cacheManager_, _cacheKey(item));
  std::optional<std::string> file = co_await cached;
  if (self->stale(g)) co_return;
  if (file) {
    source = MediaSource::file(*file);
    check = settle(self->fetchLink(venue, item));
  } else {
    try {
      auto fetch = self->fetchLink(venue, item);
      if (!fetch.done()) {
        // A hung call would cost its whole time-out in silence: a link that does not come soon
        // gives way to the window's next cached track, and the call runs on to its own bound.
        Wait wait = self->beginWait(true);
        Completer<void> signal = wait.signal;
        Timer patience = Timer::start(kLinkPatience, [signal] { fire(signal); });
        fireWhenSettled(fetch, signal).detach();
        auto waited = signal.task();
        co_await waited;
        patience.cancel();
        self->endWait(wait.id);
        if (self->stale(g)) co_return;
        if (!fetch.done()) {
          auto next = self->nextCachedTrack(position, item.id, skipped);
          auto found = co_await next;
          if (self->stale(g)) co_return;
          if (found && !fetch.done()) {
            debugLog("[Player] no link for " + item.id +
                     " yet: the window's next cached track plays meanwhile");
            auto play = self->_playAt(
                PlaybackPosition{position.segmentIndex, found->first, Duration::zero()},
                skipped + found->second, PlayStart{.retrySoon = true});
            co_await play;
            co_return;
          }
        }
      }
      std::string url = co_await fetch;
      if (self->stale(g)) co_return;
      auto resolve = self->_resolveSource(std::move(url), item);
      source = co_await resolve;
      if (self->stale(g)) co_return;
    } catch (...) {
      fetchFailure = std::current_exception();
    }
  }
  if (fetchFailure) {
    auto backend = sourceFailure(fetchFailure);
    if (self->stale(g)) co_return;
    if (backend && backend->notFound) {
      debugLog("[Player] parça çalınamadı, atlanıyor: " + item.id);
      auto skip = self->_skipToNextPlayable(position, item, skipped, retrySoon);
      co_await skip;
      co_return;
    }
    if (backend) std::rethrow_exception(fetchFailure);
    // No answer from the backend: the file a download finished while the URL was awaited plays
    // all the same; else the window's next cached track, else the live position again soon.
    auto lookup = cachedPath(self->cacheManager_, _cacheKey(item));
    std::optional<std::string> path = co_await lookup;
    if (self->stale(g)) co_return;
    if (!path) {
      debugLog("[Player] no link for " + item.id + ", not cached: " + failureText(fetchFailure));
      auto fallback = self->playNextCachedOrSilence(position, item.id, skipped, fetchFailure);
      co_await fallback;
      co_return;
    }
    debugLog("[Player] no link for " + item.id + ", playing it from the cache: " +
             failureText(fetchFailure));
    source = MediaSource::file(*path);
  }

  auto cancelled = self->cancelCompletionSubscription();
  co_await cancelled;
  if (self->stale(g)) co_return;
  if (!handover) {
    auto stopped = self->player_->stop();
    co_await stopped;
    if (self->stale(g)) co_return;
  }

  // The play sequence: muted until the seek when the track is joined past its start.
  const bool needsSeek = position.offset > Duration::zero();
  bool onTime = false;
  std::exception_ptr playFailure;
  std::optional<Wait> playing;
  std::optional<FirstMatching<AudioPlayerState>> states;
  std::optional<StreamSubscription> completion;
  Instant asked{};
  auto gate = std::make_shared<CompletionGate>();
  auto dropCompletion = [&completion] {
    if (completion) completion->cancel().detach();
    completion.reset();
  };
  try {
    if (needsSeek) {
      self->mutedBy_ = g;
      auto mute = self->player_->setVolume(0.0);
      co_await mute;
      if (self->disposed_) co_return;
      // Listening before the play call, so a quick playing state is not missed.
      playing = self->beginWait(true);
      states.emplace(
          self->player_->stateChanges(),
          [](const AudioPlayerState& state) { return state == AudioPlayerState::playing; },
          playing->signal);
    }
    // Listening before the play call too: a short media can end before the play takes effect.
    completion = self->listenForCompletion(false, gate);
    asked = Scheduler::current().now();
    onTime = soundAt && !needsSeek && self->player_->startsOnTime(source.kind);
    auto play = onTime ? self->player_->playAt(source, *soundAt) : self->player_->play(source);
    co_await play;
    if (needsSeek && !self->stale(g)) {
      auto reported = states->within(kPlayingStateTimeout);
      const FirstMatch<AudioPlayerState> outcome = co_await reported;
      if (outcome.timedOut) debugLog("[Player] playing state timeout, seek yine de denenecek");
      // The source failed before it sounded: nothing to seek, the play has failed.
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      if (!self->stale(g)) {
        self->startCost_ = pcNow() - begun;
        self->soundCost_ = Scheduler::current().now() - asked;
      }
      if (!self->stale(g)) {
        auto seek = self->player_->seek(self->_liveOffsetFor(position) +
                                             self->seekLead_[leadIndex(source.kind)]);
        co_await seek;
      }
    }
    if (!self->stale(g)) {
      debugLog("[Player] playback started successfully at offset=" + _offsetText(position.offset));
    }
  } catch (...) {
    playFailure = std::current_exception();
  }
  if (states) states->cancel().detach();
  if (playing) self->endWait(playing->id);
  if (self->disposed_) {
    dropCompletion();
    co_return;
  }

  if (playFailure) {
    dropCompletion();
    debugLog("[Player] play() THREW: " + failureText(playFailure) + "\n" +
             failureTrace(playFailure));
    if (!self->stale(g)) {
      self->errorMessage_ = kPlayErrorPrefix + failureText(playFailure);
      self->notifyListeners();
    }
  }
  if (needsSeek && self->mutedBy_ == g) {
    auto restore = self->player_->setVolume(self->isDucked_ ? kDuckedVolume : kFullVolume);
    auto ignored = settle(restore);
    co_await ignored;
  }
  if (playFailure && !self->stale(g)) {
    // A source that did not load counts as a failed track: after a pause the chain goes on
    // with the window's next cached track.
    if (self->silenceTimer_) self->silenceTimer_->cancel();
    std::weak_ptr<PlayerVm> weak = self;
    self->silenceTimer_ = Timer::start(self->takeRetryDelay(), [weak, g, position, item, skipped] {
      auto vm = weak.lock();
      if (!vm || vm->stale(g)) return;
      vm->_skipToNextPlayable(position, item, skipped, true).detach();
    });
  }
  if (playFailure || self->stale(g)) {
    dropCompletion();
    co_return;
  }

  // The list may have changed while the play was under way: the track is followed by its id.
  PlaybackPosition effective = position;
  const auto& now = self->segments_;
  if (position.segmentIndex >= now.size() ||
      position.trackIndex >= now[position.segmentIndex].tracks.size() ||
      now[position.segmentIndex].tracks[position.trackIndex].id != item.id) {
    if (auto found = _locate(item.id, now)) {
      effective.segmentIndex = found->segmentIndex;
      effective.trackIndex = found->trackIndex;
    }
  }
  self->nowPlaying_ = item;
  self->currentPosition_ = effective;
  self->lastProgressAt_ = pcNow();
  self->errorMessage_.reset();
  self->retryDelay_.reset();
  self->notifyListeners();
  self->_prefetchNext(effective).detach();
  self->completionSubscription_ = std::move(completion);
  if (check) {
    confirmCachedPlay(self, g, effective, item, skipped, retrySoon, std::move(*check)).detach();
  }
  if (needsSeek) self->correctJoin(g, effective, source.kind).detach();
  // A start placed on its instant tells nothing of what the next would cost.
  self->armHandover(g, effective,
                    PlayTaken{.asked = asked, .sounded = needsSeek, .measure = !onTime})
      .detach();
  if (gate->open()) self->_advanceToNextTrack().detach();
}

Task<void> PlayerVm::armHandover(std::int64_t generation, PlaybackPosition position,
                                 PlayTaken taken) {
  auto self = shared_from_this();
  const Instant asked = taken.asked;
  const bool sounded = taken.sounded;
  const bool measure = taken.measure;
  if (stale(generation)) co_return;
  if (!sounded) {
    Wait wait = beginWait(true);
    auto at = std::make_shared<std::optional<Instant>>();
    // A track that fails before it sounds ends the wait too: no cost to learn and no handover
    // to arm (the engine's failure listener brings the music back).
    auto playing = firstMatching<AudioPlayerState>(
        player_->stateChanges(),
        [at](const AudioPlayerState& state) {
          if (state != AudioPlayerState::playing || *at) return false;
          *at = Scheduler::current().now();
          return true;
        },
        kPlayingStateTimeout, wait.signal);
    co_await playing;
    self->endWait(wait.id);
    if (self->stale(generation) || !*at) co_return;
    if (measure) self->soundCost_ = **at - asked;
  }
  // A player that places the next start on its instant is asked a fixed lead ahead; any other
  // ahead by what its last start took. Only a file the cache holds is handed over to.
  const bool onTime = self->player_->startsOnTime(MediaSource::Kind::file);
  if (!onTime && (!self->soundCost_ || *self->soundCost_ > kLongestHandover)) co_return;
  const Duration lead = onTime ? kOnTimeLead : *self->soundCost_;
  auto change = self->changeAfter(position);
  if (!change) co_return;
  const Duration length = PlaylistTimeUtils::parseDuration(
      self->segments_[position.segmentIndex].tracks[position.trackIndex].duration);
  const Duration toSlot = change->at - self->_serverNow();
  if (toSlot <= Duration::zero() || toSlot > length + kLongestHandover) co_return;
  std::weak_ptr<PlayerVm> weak = self;
  self->handoverTimer_ = Timer::start(std::max(Duration::zero(), toSlot - lead),
                                      [weak, generation, position, change = *change] {
                                        if (auto vm = weak.lock(); vm && !vm->stale(generation)) {
                                          vm->handOver(generation, position, change).detach();
                                        }
                                      });
}

std::optional<PlayerVm::PlannedChange> PlayerVm::changeAfter(PlaybackPosition position) const {
  if (position.segmentIndex >= segments_.size()) return std::nullopt;
  const PlaylistSegment& segment = segments_[position.segmentIndex];
  if (position.trackIndex >= segment.tracks.size()) return std::nullopt;
  // The end of the track's slot from now, counted from its own slot (a track that sounded a
  // little ahead of it is not yet the live one).
  const DateTime now = _serverNow();
  const Duration t = now.timeOfDay();
  const Duration length =
      PlaylistTimeUtils::parseDuration(segment.tracks[position.trackIndex].duration);
  const Duration toSlot = length - slotLateness(segment, position.trackIndex, t);
  const DateTime at = now + toSlot;
  if (t >= segment.start && t + toSlot < segment.endTime()) {
    return PlannedChange{
        PlaybackPosition{position.segmentIndex, (position.trackIndex + 1) % segment.tracks.size(),
                         Duration::zero()},
        at};
  }
  // Past the window's end the plan says what starts then, read at that instant's own time of
  // day, so a window that ends at midnight is followed by the first one of the day.
  auto there = resolvePlaybackPosition(at, segments_);
  if (!there || there->offset != Duration::zero()) return std::nullopt;
  return PlannedChange{*there, at};
}

Task<void> PlayerVm::handOver(std::int64_t generation, PlaybackPosition position,
                              PlannedChange change) {
  auto self = shared_from_this();
  if (stale(generation) || !isRunning_ || mode_ != PlayerMode::scheduled || isSilent_ ||
      isAnnouncementActive_ || !currentPosition_ || position.segmentIndex >= segments_.size()) {
    co_return;
  }
  const PlaylistSegment& segment = segments_[position.segmentIndex];
  if (position.trackIndex >= segment.tracks.size() || duration_ <= Duration::zero() ||
      change.next.segmentIndex >= segments_.size() ||
      change.next.trackIndex >= segments_[change.next.segmentIndex].tracks.size()) {
    co_return;
  }
  if (!preparedNext_ || preparedNext_->first != generation ||
      preparedNext_->second !=
          segments_[change.next.segmentIndex].tracks[change.next.trackIndex].id) {
    co_return;
  }
  // The media must end about at the slot too: one that runs longer ends by its completion, and
  // the next track then joins where the plan stands.
  const Duration heard = position_ + (pcNow() - lastProgressAt_);
  const Duration toSlot = change.at - _serverNow();
  if (duration_ - heard > toSlot + kHandoverReach) {
    debugLog("[Player] no handover: the media end " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(duration_ - heard - toSlot)
                     .count()) +
             " ms after the slot");
    co_return;
  }
  const Instant soundAt = Scheduler::current().now() + std::max(Duration::zero(), toSlot);
  auto play = settle(_playAt(change.next, 0, PlayStart{.handover = true, .soundAt = soundAt}));
  std::exception_ptr failure = co_await play;
  if (!failure || self->disposed_) co_return;
  auto backend = sourceFailure(failure);
  if (!backend) std::rethrow_exception(failure);
  debugLog("[Player] handover failed: " + backend->message);
  self->errorMessage_ = backend->message;
  self->notifyListeners();
  self->retryLater();
}

Task<void> PlayerVm::correctJoin(std::int64_t generation, PlaybackPosition position,
                                 MediaSource::Kind kind) {
  auto self = shared_from_this();
  if (stale(generation)) co_return;
  const Instant sought = Scheduler::current().now();
  Wait wait = beginWait(true);
  // The least miss of the reports over the judging span: a report can only lag the sound (an
  // output whose clock moves in steps), never run ahead of it.
  auto miss = std::make_shared<std::optional<Duration>>();
  std::weak_ptr<PlayerVm> weak = self;
  auto judged = firstMatching<Duration>(
      player_->positionChanges(),
      [weak, generation, position, sought, miss](const Duration& reported) {
        auto vm = weak.lock();
        if (!vm || vm->stale(generation)) return false;
        const Duration since = Scheduler::current().now() - sought;
        if (since < kSeekSettle) return false;
        auto live = resolvePlaybackPosition(vm->_serverNow(), vm->segments_);
        if (!live || live->segmentIndex != position.segmentIndex ||
            live->trackIndex != position.trackIndex) {
          miss->reset();
          return true;
        }
        const Duration off = live->offset - reported;
        if (!*miss || off < **miss) *miss = off;
        return since >= kSeekSettle + kSeekJudging;
      },
      kSeekSettle + kSeekJudging + kPlayingStateTimeout, wait.signal);
  const FirstMatch<Duration> outcome = co_await judged;
  // A player whose source failed, or that reports nothing more, leaves the join as it is.
  if (outcome.failure || outcome.timedOut) miss->reset();
  self->endWait(wait.id);
  if (self->stale(generation) || !*miss) co_return;
  const Duration off = **miss;
  if (off <= kChangeTolerance && off >= -kChangeTolerance) co_return;
  debugLog("[Player] join missed the live offset by " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(off).count()) +
           " ms");
  // A second seek right away would cost the output a second refill, heard as another gap: the
  // next join aims ahead instead.
  if (off > kLongestSeekLag || off < -kLongestSeekLag) co_return;  // a dropped seek
  Duration& lead = self->seekLead_[leadIndex(kind)];
  lead = std::clamp(lead + off, Duration::zero(), kLongestSeekLag);
}

Task<void> PlayerVm::_advanceToNextTrack() {
  auto self = shared_from_this();
  if (disposed_ || !isRunning_ || !currentPosition_ || segments_.empty()) co_return;
  const PlaybackPosition current = *currentPosition_;
  if (current.segmentIndex >= segments_.size() || segments_[current.segmentIndex].tracks.empty()) {
    auto resync = _resyncToServerTime();
    co_await resync;
    co_return;
  }
  const PlaylistSegment& segment = segments_[current.segmentIndex];
  const DateTime now = _serverNow();
  const Duration t = now.timeOfDay();
  if (segment.start <= t && t < segment.endTime()) {
    PlaybackPosition next{current.segmentIndex, (current.trackIndex + 1) % segment.tracks.size(),
                          Duration::zero()};
    // The next track belongs at its slot on the schedule clock. A change that would land later
    // than the tolerance, counting what the last join took to start, joins at the live offset
    // instead (a positive offset seeks once the player plays), so lateness never adds up.
    const Duration lateness = slotLateness(segment, next.trackIndex, t);
    // A track that ended ahead of its slot: the next is placed on the slot where the player can.
    std::optional<Instant> soundAt;
    if (lateness < Duration::zero()) soundAt = Scheduler::current().now() - lateness;
    if (lateness + startCost_ > kChangeTolerance) {
      next.offset = std::max(lateness, Duration(1));
      const Duration length =
          PlaylistTimeUtils::parseDuration(segment.tracks[next.trackIndex].duration);
      // So late that the next track's slot is over too: the live position itself.
      if (lateness >= length) {
        if (auto live = resolvePlaybackPosition(now, segments_)) next = *live;
      }
    }
    if (next.offset > Duration::zero()) soundAt.reset();
    auto play = settle(_playAt(next, 0, PlayStart{.soundAt = soundAt}));
    std::exception_ptr failure = co_await play;
    if (!failure || self->disposed_) co_return;
    // Nobody waits for a track change: a backend failure is shown, and tried again soon.
    auto backend = sourceFailure(failure);
    if (!backend) std::rethrow_exception(failure);
    debugLog("[Player] _advanceToNextTrack failed: " + backend->message);
    self->errorMessage_ = backend->message;
    self->notifyListeners();
    self->retryLater();
    co_return;
  }
  auto resync = _resyncToServerTime();
  co_await resync;
}

Task<void> PlayerVm::_skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failed,
                                         int skipped, bool retrySoon) {
  auto self = shared_from_this();
  if (disposed_ || position.segmentIndex >= segments_.size()) co_return;
  if (retrySoon) {
    auto fallback = playNextCachedOrSilence(position, failed.id, skipped);
    co_await fallback;
    co_return;
  }
  const auto& tracks = segments_[position.segmentIndex].tracks;
  const std::size_t n = tracks.size();
  if (n == 0 || static_cast<std::size_t>(skipped) + 1 >= n) {
    debugLog("[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor");
    auto silent = _goSilentUntilNextSegment(_serverNow(), retrySoon);
    co_await silent;
    co_return;
  }
  std::size_t next = position.trackIndex % n;
  for (std::size_t i = 0; i < n; ++i) {
    if (tracks[i].id == failed.id) {
      next = (i + 1) % n;
      break;
    }
  }
  auto play = _playAt(PlaybackPosition{position.segmentIndex, next, Duration::zero()}, skipped + 1,
                      PlayStart{.retrySoon = retrySoon});
  co_await play;
}

Task<std::optional<std::pair<std::size_t, int>>> PlayerVm::nextCachedTrack(
    PlaybackPosition position, std::string failedId, int skipped) {
  auto self = shared_from_this();
  if (position.segmentIndex >= segments_.size()) co_return std::nullopt;
  // A copy: the list may be replaced while the cache answers.
  const std::vector<PlaylistMediaItem> tracks = segments_[position.segmentIndex].tracks;
  const std::size_t n = tracks.size();
  if (n == 0) co_return std::nullopt;
  std::size_t from = position.trackIndex % n;
  for (std::size_t i = 0; i < n; ++i) {
    if (tracks[i].id == failedId) {
      from = i;
      break;
    }
  }
  for (int d = 1; static_cast<std::size_t>(skipped + d) < n; ++d) {
    const std::size_t at = (from + static_cast<std::size_t>(d)) % n;
    auto lookup = cachedPath(self->cacheManager_, _cacheKey(tracks[at]));
    auto path = co_await lookup;
    if (self->disposed_) co_return std::nullopt;
    if (path) co_return std::pair<std::size_t, int>{at, d};
  }
  co_return std::nullopt;
}

Task<void> PlayerVm::playNextCachedOrSilence(PlaybackPosition position, std::string failedId,
                                             int skipped, std::exception_ptr unreachable) {
  auto self = shared_from_this();
  const std::int64_t g = playGeneration_;
  auto next = nextCachedTrack(position, std::move(failedId), skipped);
  auto found = co_await next;
  if (self->stale(g)) co_return;
  if (found) {
    auto play =
        self->_playAt(PlaybackPosition{position.segmentIndex, found->first, Duration::zero()},
                      skipped + found->second, PlayStart{.retrySoon = true});
    co_await play;
    co_return;
  }
  if (unreachable) {
    // Pressed "Başlat" with nothing to play: the user is there to see it and try again.
    if (self->isBusy_ && self->mode_ == PlayerMode::scheduled) std::rethrow_exception(unreachable);
  } else {
    debugLog("[Player] segmentte çalınabilir parça kalmadı, sessize geçiliyor");
  }
  auto silent = self->_goSilentUntilNextSegment(self->_serverNow(), true);
  co_await silent;
}

Duration PlayerVm::takeRetryDelay() {
  return retryDelay_.next();
}

Task<void> PlayerVm::_goSilentUntilNextSegment(DateTime now, bool retrySoon) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  // Going silent is an attempt of its own: an older play ends, and a newer one (or a stop)
  // meanwhile has the last word: no silence, no timer.
  const std::int64_t g = advanceGeneration();
  auto cancelled = cancelCompletionSubscription();
  co_await cancelled;
  if (self->stale(g)) co_return;
  auto stopped = self->player_->stop();
  co_await stopped;
  if (self->stale(g) || !self->isRunning_) co_return;
  self->isSilent_ = true;
  self->nowPlaying_.reset();
  self->currentPosition_.reset();
  self->notifyListeners();

  const Duration t = now.timeOfDay();
  std::optional<Duration> wait;
  for (const auto& segment : self->segments_) {
    if (segment.start > t) {
      wait = segment.start - t;
      break;
    }
  }
  if (!wait) {
    wait = (self->segments_.empty() ? Duration::zero() : self->segments_.front().start) - t + kDay;
  }
  Duration until = *wait + kSilenceGrace;
  if (retrySoon) until = std::min(until, self->takeRetryDelay());
  if (self->silenceTimer_) self->silenceTimer_->cancel();
  std::weak_ptr<PlayerVm> weak = self;
  self->silenceTimer_ = Timer::start(until, [weak] {
    if (auto vm = weak.lock(); vm && !vm->disposed_) vm->_resyncToServerTime().detach();
  });
}

// --- watchdog

void PlayerVm::_startWatchdogTimer() {
  if (watchdogTimer_) watchdogTimer_->cancel();
  std::weak_ptr<PlayerVm> weak = weak_from_this();
  watchdogTimer_ = Timer::periodic(kWatchdogPeriod, [weak] {
    if (auto vm = weak.lock(); vm && !vm->disposed_) vm->_watchdogTick().detach();
  });
}

Task<void> PlayerVm::_watchdogTick() {
  auto self = shared_from_this();
  if (disposed_ || !isRunning_ || isSilent_ || isAnnouncementActive_) co_return;
  if (venue_) {
    const std::string branchId = venue_->branchId;
    std::optional<ClaimResult> refused;
    try {
      auto identity = DeviceIdentity::getOrCreate();
      std::string deviceId = co_await identity;
      if (self->disposed_) co_return;
      auto claim = self->source_->claimBranch(branchId, deviceId);
      ClaimResult result = co_await claim;
      // Only another device's record stops playback; no answer is tried again next tick.
      if (!result.ok && result.unreachable) {
        debugLog("[Player] claim not answered, tried again at the next tick");
      } else if (!result.ok) {
        refused = std::move(result);
      }
    } catch (...) {
      // The id unreadable or the claim failing: the tick goes on.
    }
    if (self->disposed_) co_return;
    if (refused) {
      auto stopped = self->stop();
      co_await stopped;
      if (self->disposed_) co_return;
      self->errorMessage_ = refused->message.value_or("");
      self->notifyListeners();
      co_return;
    }
  }
  auto sync = settle(self->_syncClock());
  co_await sync;
  if (self->disposed_) co_return;
  if (pcNow() - self->lastProgressAt_ > kLongestWithoutProgress) {
    debugLog("[Player] ilerleme durdu, yeniden konumlanılıyor");
    auto resync = self->_resyncToServerTime();
    co_await resync;
  }
}

// --- programme updates

bool PlayerVm::_sameSchedule(const std::vector<PlaylistSegment>& a,
                             const std::vector<PlaylistSegment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].duration != b[i].duration) return false;
  }
  return true;
}

bool PlayerVm::_hasTimeToPlay(const std::vector<PlaylistSegment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const PlaylistSegment& segment) {
    return segment.duration > Duration::zero() && !segment.tracks.empty();
  });
}

bool PlayerVm::_sameProgramme(const std::vector<PlaylistSegment>& a,
                              const std::vector<PlaylistSegment>& b) {
  if (!_sameSchedule(a, b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tracks.size() != b[i].tracks.size()) return false;
    for (std::size_t k = 0; k < a[i].tracks.size(); ++k) {
      if (a[i].tracks[k].id != b[i].tracks[k].id) return false;
    }
  }
  return true;
}

std::optional<PlaybackPosition> PlayerVm::_locate(const std::string& id,
                                                  const std::vector<PlaylistSegment>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (std::size_t k = 0; k < segments[i].tracks.size(); ++k) {
      if (segments[i].tracks[k].id == id) return PlaybackPosition{i, k, Duration::zero()};
    }
  }
  return std::nullopt;
}

std::optional<std::string> PlayerVm::_successorId(const std::string& id,
                                                  const std::vector<PlaylistSegment>& segments) {
  auto found = _locate(id, segments);
  if (!found) return std::nullopt;
  const auto& tracks = segments[found->segmentIndex].tracks;
  if (tracks.size() < 2) return std::nullopt;
  return tracks[(found->trackIndex + 1) % tracks.size()].id;
}

Task<void> PlayerVm::updateSegments(std::vector<PlaylistSegment> segments, std::string planId) {
  auto self = shared_from_this();
  if (disposed_ || !isRunning_) co_return;
  if (_sameProgramme(segments_, segments) && planId == planId_) co_return;

  std::vector<PlaylistSegment> oldSegments = std::move(segments_);
  const std::string oldPlanId = std::move(planId_);
  segments_ = std::move(segments);
  planId_ = std::move(planId);

  if (!_hasTimeToPlay(segments_)) {
    errorMessage_ = kNoTracksText;
    auto stopped = stop();
    co_await stopped;
    co_return;
  }
  if (planId_ == oldPlanId && _sameSchedule(oldSegments, segments_) && nowPlaying_) {
    if (auto located = _locate(nowPlaying_->id, segments_)) {
      currentPosition_ = located;
      co_return;
    }
    if (auto successor = _successorId(nowPlaying_->id, oldSegments)) {
      if (auto next = _locate(*successor, segments_)) {
        auto play = _playAt(*next, 0);
        co_await play;
        co_return;
      }
    }
  }
  auto resync = _resyncToServerTime();
  co_await resync;
}

Task<void> PlayerVm::awaitProgramme() {
  auto self = shared_from_this();
  if (disposed_ || !isRunning_ || mode_ != PlayerMode::scheduled) co_return;
  if (segments_.empty() && planId_.empty() && isSilent_) co_return;
  debugLog("[Player] the day programme is unavailable: silent until it is back");
  segments_.clear();
  planId_.clear();
  // A stop-mode announcement that has begun ends by its own end or limit: the silence follows.
  if (announcementGeneration_ != 0 && announcementGeneration_ == playGeneration_) co_return;
  auto silent = goSilentForProgramme();
  co_await silent;
}

Task<void> PlayerVm::goSilentForProgramme() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  if (silenceTimer_) silenceTimer_->cancel();
  silenceTimer_.reset();
  auto silent = _goSilentUntilNextSegment(_serverNow());
  co_await silent;
  // With no list there is no next window to wake for: the next update ends the silence.
  if (!self->disposed_ && self->segments_.empty() && self->silenceTimer_) {
    self->silenceTimer_->cancel();
    self->silenceTimer_.reset();
  }
}

}  // namespace tevano
