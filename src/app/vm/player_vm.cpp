/*
 * Drives audio playback for the player route: it turns the day's segments into a position to play,
 * resolves each track to a cached file or a stream link, prefetches the next track and keeps the
 * device awake. create wires the audio player's position, duration and state streams to the engine
 * through weak pointers. A play generation counter marks asynchronous work: work that finds the
 * generation moved on drops its result, and waits opened with beginWait can be released when the
 * generation advances. dispose raises the generation, fires every wait, cancels timers and
 * subscriptions and releases the players.
 */
#include "app/vm/player_vm.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "app/utils/number_utils.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm_internal.h"
#include "base/log.h"

namespace tevano {

namespace player_vm_detail {

// Every PC-clock reading in the engine goes through the scheduler's clock.
DateTime pcNow() {
  return DateTime::fromInstant(Scheduler::current().now());
}

// Null and any failure other than AudioSourceException give nullopt; a backend failure keeps its
// message and its not-found flag.
std::optional<SourceFailure> sourceFailure(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const AudioSourceException& e) {
    return SourceFailure{e.message, e.notFound};
  } catch (...) {
    return std::nullopt;
  }
}

// The backend's own message when there is one, otherwise a generic description of the failure.
std::string failureText(std::exception_ptr failure) {
  if (auto backend = sourceFailure(failure)) return backend->message;
  return describeFailure(failure);
}

// Names the failure's dynamic type for logs; when demangling fails the raw type name is used, and
// the buffer from __cxa_demangle is freed either way.
std::string failureTrace(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown failure";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type->name();
    std::free(name);
    return "at " + text;
  }
}

}  // namespace player_vm_detail

using namespace player_vm_detail;

namespace {

// Downloads in the background; the caller streams meanwhile, and a failed download only
// means the next play streams again.
Task<void> downloadQuietly(std::shared_ptr<MediaCache> cache, std::string url, std::string key) {
  try {
    auto download = cache->download(std::move(url), std::move(key));
    co_await download;
  } catch (...) {
  }
}

// Takes the lock itself so it does not need the view-model alive while the call completes.
Task<void> switchLockOffQuietly(std::shared_ptr<KeepAwake> lock) {
  try {
    auto off = lock->disable();
    co_await off;
  } catch (...) {
    debugLog("[Player] _setWakelock(false) failed: " + describeFailure(std::current_exception()));
  }
}

}  // namespace

PlayerVm::PlayerVm(Token, std::shared_ptr<AudioSource> source, Facilities facilities)
    : source_(std::move(source)),
      playerFactory_(std::move(facilities.players)),
      player_(playerFactory_->create()),
      cacheManager_(std::move(facilities.cache)),
      keepAwake_(std::move(facilities.keepAwake)),
      lastProgressAt_(pcNow()) {}

PlayerVm::~PlayerVm() = default;

std::shared_ptr<PlayerVm> PlayerVm::create(std::shared_ptr<AudioSource> source,
                                           Facilities facilities) {
  // The stream listeners are attached only once the object is shared-owned, since they capture a
  // weak pointer to it.
  auto vm = std::make_shared<PlayerVm>(Token{}, std::move(source), std::move(facilities));
  std::weak_ptr<PlayerVm> weak = vm;
  // A player's failure is taken from its state stream (below); the other streams' copies of it
  // have nothing to add.
  vm->positionSubscription_ = vm->player_->positionChanges().listen(
      [weak](const Duration& p) {
        auto self = weak.lock();
        if (!self || self->disposed_) return;
        self->position_ = p;
        // Stamps the PC time of the latest progress alongside the position itself.
        self->lastProgressAt_ = pcNow();
        self->notifyListeners();
      },
      [](std::exception_ptr) {});
  vm->durationSubscription_ = vm->player_->durationChanges().listen(
      [weak](const Duration& d) {
        auto self = weak.lock();
        if (!self || self->disposed_) return;
        self->duration_ = d;
        self->notifyListeners();
      },
      [](std::exception_ptr) {});
  vm->failureSubscription_ =
      vm->player_->stateChanges().listen([](const AudioPlayerState&) {},
                                         [weak](std::exception_ptr failure) {
                                           if (auto self = weak.lock(); self && !self->disposed_)
                                             self->onPlayingFailure(failure);
                                         });
  return vm;
}

// E.g. a window starting 10:00 with tracks of 3 and 2 minutes loops every 5: at 10:12 the elapsed
// 12 minutes wrap to 2, giving track 0 at 2 minutes; at 10:14 the 4 minutes pass track 0 and give
// track 1 at 1 minute.
std::optional<PlaybackPosition> PlayerVm::resolvePlaybackPosition(
    const DateTime& now, const std::vector<PlaylistSegment>& segments) {
  const Duration t = now.timeOfDay();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PlaylistSegment& segment = segments[i];
    // Windows are half-open, start included and end excluded; the first matching window with
    // tracks wins, and nullopt means no window covers the time.
    if (t < segment.start || t >= segment.endTime() || segment.tracks.empty()) continue;

    std::vector<Duration> lengths;
    lengths.reserve(segment.tracks.size());
    Duration loop = Duration::zero();
    for (const PlaylistMediaItem& track : segment.tracks) {
      lengths.push_back(PlaylistTimeUtils::parseDuration(track.duration));
      // Saturating sums keep very long or malformed durations from overflowing the loop length.
      loop = saturatingAdd(loop, lengths.back());
    }
    // When every length is zero or unparseable there is no loop to divide by, so play starts at
    // the first track.
    if (loop < Duration(1)) return PlaybackPosition{i, 0, Duration::zero()};

    // t >= start, so the elapsed time is not negative.
    Duration d = saturatingSub(t, segment.start) % loop;
    for (std::size_t k = 0;; ++k) {
      // The last track absorbs any remainder, so k never runs past the end of lengths.
      if (d < lengths[k] || k + 1 == lengths.size()) return PlaybackPosition{i, k, d};
      d -= lengths[k];
    }
  }
  return std::nullopt;
}

// When the live schedule still places the same segment and track, its offset replaces the given
// one, catching up the time spent loading; otherwise the given offset stands.
Duration PlayerVm::_liveOffsetFor(PlaybackPosition position) const {
  auto live = resolvePlaybackPosition(_serverNow(), segments_);
  if (live && live->segmentIndex == position.segmentIndex &&
      live->trackIndex == position.trackIndex) {
    return live->offset;
  }
  return position.offset;
}

DateTime PlayerVm::_serverNow() const {
  return pcNow() + serverOffset_;
}

Task<void> PlayerVm::_syncClock() {
  auto self = shared_from_this();
  auto query = source_->getServerTime();
  DateTime reading = co_await query;
  // The offset is measured against the PC clock after the answer arrives and is added back by
  // _serverNow.
  self->serverOffset_ = reading - pcNow();
}

// Prefixing the type keeps items of different types that share an id on different cache keys.
std::string PlayerVm::_cacheKey(const PlaylistMediaItem& item) {
  return std::string(nameOf(item.type)) + ":" + item.id;
}

Task<MediaSource> PlayerVm::_resolveSource(std::string url, PlaylistMediaItem item) {
  auto self = shared_from_this();
  const std::string key = _cacheKey(item);
  try {
    auto lookup = self->cacheManager_->fileFor(key);
    std::optional<CachedMediaFile> file = co_await lookup;
    // A cached file plays from disk; otherwise the download starts in the background and this play
    // streams.
    if (file) co_return MediaSource::file(file->path);
    downloadQuietly(self->cacheManager_, url, key).detach();
  } catch (...) {
    debugLog("[Player] _resolveSource: media cache failed, streaming instead: " +
             describeFailure(std::current_exception()));
  }
  co_return MediaSource::url(std::move(url));
}

Task<void> PlayerVm::_prefetchNext(PlaybackPosition position) {
  auto self = shared_from_this();
  // Returns quietly when no venue is set or the position no longer fits the current segments.
  if (!venue_ || position.segmentIndex >= segments_.size()) co_return;
  const auto& tracks = segments_[position.segmentIndex].tracks;
  if (tracks.empty()) co_return;
  // What the plan plays after this track, in this window or the one that starts at its end.
  auto change = changeAfter(position);
  const PlaylistMediaItem next =
      change ? segments_[change->next.segmentIndex].tracks[change->next.trackIndex]
             : tracks[(position.trackIndex + 1) % tracks.size()];
  // Copied before the first await, since the venue and segments may change while it is suspended.
  const Venue venue = *venue_;
  const std::string key = _cacheKey(next);
  const std::int64_t g = playGeneration_;
  // A file the cache holds is loaded ahead beside the playing track, so the change to it starts
  // without a load; only for the play that asked, and never a stream (its link may expire).
  auto prepare = [self, g, id = next.id](const std::string& path) {
    // A play that has moved on since the prefetch began gets nothing loaded beside it.
    if (self->stale(g)) return;
    self->player_->prepare(MediaSource::file(path));
    self->preparedNext_.emplace(g, id);
  };
  try {
    auto lookup = self->cacheManager_->fileFor(key);
    auto file = co_await lookup;
    if (file) prepare(file->path);
    // Nothing more is fetched once a cached file was found or the engine was disposed.
    if (file || self->disposed_) co_return;
    auto fetch = self->fetchLink(venue, next);
    std::string url = co_await fetch;
    if (self->disposed_) co_return;
    auto download = self->cacheManager_->download(std::move(url), key);
    CachedMediaFile downloaded = co_await download;
    if (self->disposed_) co_return;
    // The media server answers too.
    self->retryDelay_.reset();
    prepare(downloaded.path);
  } catch (...) {
    // A prefetch that fails leaves nothing behind; the play streams instead.
  }
}

Task<std::string> PlayerVm::fetchLink(Venue venue, PlaylistMediaItem item) {
  auto self = shared_from_this();
  auto fetch = self->source_->getStreamUrl(std::move(venue), std::move(item));
  std::string url = co_await fetch;
  // The functions answer: whatever failed before, the next retry pause is the first step again.
  if (!self->disposed_) self->retryDelay_.reset();
  co_return url;
}

Task<void> PlayerVm::_setWakelock(bool on) {
  auto self = shared_from_this();
  try {
    auto change = on ? self->keepAwake_->enable() : self->keepAwake_->disable();
    co_await change;
  } catch (...) {
    // A wake-lock failure is only logged: playback goes on without it.
    debugLog(std::string("[Player] _setWakelock(") + (on ? "true" : "false") +
             ") failed: " + describeFailure(std::current_exception()));
  }
}

// Counts microseconds; e.g. minus 3,723,000,500 gives "-1:02:03.000500", and hours do not wrap at
// 24.
std::string PlayerVm::_offsetText(Duration offset) {
  const bool negative = offset < Duration::zero();
  const auto total = negative ? -offset.count() : offset.count();
  const auto micros = total % 1'000'000;
  const auto seconds = (total / 1'000'000) % 60;
  const auto minutes = (total / 60'000'000) % 60;
  const auto hours = total / 3'600'000'000LL;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld.%06lld", negative ? "-" : "",
                static_cast<long long>(hours), static_cast<long long>(minutes),
                static_cast<long long>(seconds), static_cast<long long>(micros));
  return buffer;
}

PlayerVm::Wait PlayerVm::beginWait(bool endsWithGeneration) {
  Wait wait{nextWait_++, Completer<void>()};
  waits_.emplace(wait.id, WaitEntry{wait.signal, endsWithGeneration});
  // Once disposed nothing would fire the signal later, so it fires at once and the waiter does not
  // hang.
  if (disposed_) fire(wait.signal);
  return wait;
}

// The owner of a wait removes it when done, so a finished wait is not fired by a later generation
// change.
void PlayerVm::endWait(std::uint64_t id) {
  waits_.erase(id);
}

std::int64_t PlayerVm::advanceGeneration() {
  ++playGeneration_;
  // Only waits opened with endsWithGeneration are fired and removed; the others survive the
  // change.
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->second.endsWithGeneration) {
      fire(it->second.signal);
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  return playGeneration_;
}

void PlayerVm::cancelAnnouncementTimers() {
  for (auto& timer : announcementTimers_) timer.cancel();
  announcementTimers_.clear();
  if (midnightTimer_) midnightTimer_->cancel();
  midnightTimer_.reset();
}

void PlayerVm::cancelPlaybackTimers() {
  // Cancels and empties all three playback timers alike.
  for (auto* timer : {&watchdogTimer_, &silenceTimer_, &handoverTimer_}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
}

Task<void> PlayerVm::cancelCompletionSubscription() {
  // With nothing to cancel a completed task is returned, so callers may always await or detach the
  // result.
  if (!completionSubscription_) return Task<void>::ready();
  // The field is emptied before cancelling, so a new subscription can be stored while the old
  // one's cancellation completes.
  auto subscription = std::move(*completionSubscription_);
  completionSubscription_.reset();
  return subscription.cancel();
}

Task<void> PlayerVm::cancelManualCompletionSubscription() {
  if (!manualCompletionSubscription_) return Task<void>::ready();
  auto subscription = std::move(*manualCompletionSubscription_);
  manualCompletionSubscription_.reset();
  return subscription.cancel();
}

StreamSubscription PlayerVm::listenForCompletion(bool manual,
                                                 std::shared_ptr<CompletionGate> gate) {
  std::weak_ptr<PlayerVm> weak = weak_from_this();
  return player_->completions().listen(
      [weak, manual, gate](const PlaybackCompleted&) {
        auto self = weak.lock();
        if (!self || self->disposed_) return;
        // A gate that refuses the arrival drops the completion, so it does not advance playback.
        if (gate && !gate->arrive()) return;
        if (manual) {
          self->_playNextManual().detach();
        } else {
          self->_advanceToNextTrack().detach();
        }
      },
      // No completion follows a failure; the engine takes it from the state stream.
      [](std::exception_ptr) {});
}

void PlayerVm::dispose() {
  // A second call does nothing.
  if (disposed_) return;
  disposed_ = true;
  // Plays and announcement routines still under way see a new generation and end.
  ++playGeneration_;
  // The map is moved out before firing, so any beginWait or endWait reached from a fired signal
  // cannot alter the map being walked.
  auto waits = std::move(waits_);
  waits_.clear();
  for (auto& [id, wait] : waits) fire(wait.signal);

  cancelPlaybackTimers();
  cancelCompletionSubscription().detach();
  cancelManualCompletionSubscription().detach();
  if (positionSubscription_) positionSubscription_->cancel().detach();
  if (failureSubscription_) failureSubscription_->cancel().detach();
  failureSubscription_.reset();
  if (durationSubscription_) durationSubscription_->cancel().detach();
  positionSubscription_.reset();
  durationSubscription_.reset();
  cancelAnnouncementTimers();
  pendingAnnouncements_.clear();

  // The players are released only after every subscription to their streams is cancelled.
  player_->release();
  if (announcementPlayer_) announcementPlayer_->release();
  // Switched off through the helper, which holds only the lock, and detached since dispose does
  // not await it.
  switchLockOffQuietly(keepAwake_).detach();
  ChangeNotifier::dispose();
}

}  // namespace tevano
