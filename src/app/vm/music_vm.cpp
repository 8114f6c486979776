/*
 * Follows one branch's daily programme through an AudioSource stream and keeps the user's track
 * selection and manual order in step with it. watch reads the server time to date the schedule
 * clock, lets the old subscription go and follows the new stream. A stream that fails or ends is
 * watched again after a backoff pause, and a periodic check calls watch again once the schedule
 * date moves on. A generation counter, raised by every watch and by dispose, makes older
 * coroutines and callbacks stop at their next check. Each good update reconciles the selection and
 * order against the old segments before replacing them.
 */
#include "app/vm/music_vm.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log.h"

namespace tevano {
namespace {

// The schedule clock reads UTC shifted by this, all year.
constexpr Duration kScheduleShift = std::chrono::hours(3);

// Indexed by weekday minus one, so weekday 1 reads the first entry and 7 the last.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi", "Pazar"};

// Only an AudioSourceException carries text meant for the screen; any other failure shows
// kGenericError.
std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AudioSourceException& e) {
    return e.message;
  } catch (...) {
    return MusicVm::kGenericError;
  }
}

// Rebuilds the reading's calendar fields as a local midnight, so day_ keeps the schedule date's
// year, month and day whatever the PC's zone.
DateTime localMidnightOf(const DateTime& reading) {
  return DateTime::local(reading.year(), reading.month(), reading.day());
}

// Compares calendar fields only: a local and a UTC value with the same date count as equal.
bool sameDate(const DateTime& a, const DateTime& b) {
  return a.year() == b.year() && a.month() == b.month() && a.day() == b.day();
}

}  // namespace

// The set insert decides: a duplicate leaves order_ untouched, so members_ and order_ always hold
// the same ids.
bool OrderedIdSet::add(const std::string& id) {
  if (!members_.insert(id).second) return false;
  order_.push_back(id);
  return true;
}

bool OrderedIdSet::remove(const std::string& id) {
  if (members_.erase(id) == 0) return false;
  // members_ held the id, so order_ holds it too and find cannot return end here.
  order_.erase(std::find(order_.begin(), order_.end(), id));
  return true;
}

void OrderedIdSet::clear() {
  order_.clear();
  members_.clear();
}

// day_ starts at the construction moment and is replaced by the schedule date once watch gets the
// server time.
MusicVm::MusicVm(std::shared_ptr<AudioSource> source)
    : source_(std::move(source)), day_(DateTime::fromInstant(Scheduler::current().now())) {}

MusicVm::~MusicVm() {
  // Nothing may deliver into a freed view-model, disposed or not.
  if (subscription_) subscription_->cancel().detach();
  if (dayRolloverTimer_) dayRolloverTimer_->cancel();
  if (rewatchTimer_) rewatchTimer_->cancel();
}

Task<void> MusicVm::watch(Venue venue) {
  // Holds the view-model alive across every suspension below.
  auto self = shared_from_this();
  if (isDisposed()) co_return;
  // Any coroutine still holding an older generation ends at its next comparison.
  const auto generation = ++watchGeneration_;
  // A rewatch pending for the previous venue must not fire into this one.
  if (rewatchTimer_) rewatchTimer_->cancel();
  rewatchTimer_.reset();
  venue_ = venue;
  isLoading_ = true;
  errorMessage_.reset();
  canChangePlaylistSongs_ = venue.canChangePlaylistSongs;
  notifyListeners();

  auto serverTimeQuery = source_->getServerTime();
  const DateTime serverTime = co_await serverTimeQuery;
  // A newer watch or a dispose that came during the query wins; this one quits before touching the
  // offset or the date.
  if (isDisposed() || generation != watchGeneration_) co_return;

  // The reading carries UTC+3 fields; as UTC fields less the shift they give the network's
  // instant, and its distance from the PC's clock lets the rollover check date the PC's clock.
  const Instant networkNow =
      DateTime::utc(serverTime.year(), serverTime.month(), serverTime.day(), serverTime.hour(),
                    serverTime.minute(), serverTime.second(), serverTime.millisecond(),
                    serverTime.microsecond())
          .instant() -
      kScheduleShift;
  // E.g. a PC clock two minutes behind the network gives an offset of plus two minutes, which
  // scheduleToday adds back.
  scheduleOffset_ = networkNow - Scheduler::current().now();
  day_ = localMidnightOf(serverTime);

  // False when a newer watch or a dispose arrived while the old subscription was being cancelled.
  if (!co_await dropSubscription(generation)) co_return;

  Stream<PlaybackStateUpdate> programme;
  try {
    programme = source_->watchPlaybackState(venue, day_);
  } catch (...) {
    // The venue cannot be followed at all (an id that forms no document path): show it as
    // unavailable instead of loading for ever; with nothing to follow no rollover is armed.
    debugLog("[Player] MusicVm.watch: the day programme could not be followed: " +
             describeFailure(std::current_exception()));
    if (dayRolloverTimer_) dayRolloverTimer_->cancel();
    dayRolloverTimer_.reset();
    becomeUnavailable(std::current_exception());
    co_return;
  }
  // Subscribes first, then arms the periodic date check, so the check only runs while a programme
  // is followed.
  follow(std::move(programme), generation);
  _armDayRolloverTimer();
}

Task<bool> MusicVm::dropSubscription(std::uint64_t generation) {
  auto self = shared_from_this();
  // The field is emptied before the suspension, so a dispose or another watch during the await
  // does not cancel the same subscription again.
  if (auto previous = std::exchange(subscription_, std::nullopt)) {
    auto cancellation = previous->cancel();
    co_await cancellation;
    if (isDisposed() || generation != watchGeneration_) co_return false;
  }
  co_return true;
}

void MusicVm::follow(Stream<PlaybackStateUpdate> programme, std::uint64_t generation) {
  // Weak pointers keep the subscription from keeping the view-model alive.
  std::weak_ptr<MusicVm> weak = shared_from_this();
  subscription_ = programme.listen(
      [weak](const PlaybackStateUpdate& update) {
        if (auto vm = weak.lock()) vm->onUpdate(update);
      },
      [weak, generation](std::exception_ptr failure) {
        auto vm = weak.lock();
        if (!vm) return;
        vm->onError(failure);
        // The error is shown first; the rewatch then retries the same venue and date with the
        // generation this stream was opened for.
        vm->rewatchLater(generation, "failed: " + describeFailure(failure));
      },
      [weak, generation] {
        if (auto vm = weak.lock()) vm->rewatchLater(generation, "ended");
      });
}

void MusicVm::rewatchLater(std::uint64_t generation, const std::string& why) {
  // Only the watch that opened the stream may schedule its retry, and nothing is retried without a
  // venue.
  if (isDisposed() || generation != watchGeneration_ || !venue_) return;
  // One pending retry at a time: a failure followed by an end does not stack two timers or skip a
  // backoff step.
  if (rewatchTimer_ && rewatchTimer_->isActive()) return;
  // Each call lengthens the pause, doubling from kFirstRewatch up to kLongestRewatch, until
  // onUpdate resets it.
  const Duration pause = rewatchDelay_.next();
  debugLog("[Player] MusicVm: the day programme stream " + why + ", watched again in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s");
  std::weak_ptr<MusicVm> weak = shared_from_this();
  rewatchTimer_ = Timer::start(pause, [weak, generation] {
    if (auto vm = weak.lock()) vm->rewatch(generation).detach();
  });
}

// Unlike watch, neither loading state nor date nor server offset changes here: the screen keeps
// what it shows.
Task<void> MusicVm::rewatch(std::uint64_t generation) {
  auto self = shared_from_this();
  if (isDisposed() || generation != watchGeneration_ || !venue_) co_return;
  if (!co_await dropSubscription(generation)) co_return;
  Stream<PlaybackStateUpdate> programme;
  try {
    programme = source_->watchPlaybackState(*venue_, day_);
  } catch (...) {
    // The venue was followed before, so this is no lasting fault of its ids: the next pause.
    rewatchLater(generation,
                 "could not be watched again: " + describeFailure(std::current_exception()));
    co_return;
  }
  follow(std::move(programme), generation);
}

void MusicVm::onUpdate(const PlaybackStateUpdate& update) {
  if (isDisposed()) return;
  // The stream lives: an ended one is no longer being waited out.
  if (rewatchTimer_) rewatchTimer_->cancel();
  rewatchTimer_.reset();
  rewatchDelay_.reset();
  isLoading_ = false;
  if (update.ok) {
    errorMessage_.reset();
    // Must run before segments_ is replaced: it reads the old segments to tell new tracks from
    // known ones.
    _reconcileManualState(update.segments);
    segments_ = update.segments;
    announcements_ = update.announcements;
    canChangePlaylistSongs_ = update.canChangePlaylistSongs;
    planId_ = update.planId;
  } else {
    // A refused programme also withdraws the permission to change songs and the plan id until a
    // good update returns.
    errorMessage_ = update.message.value_or(kGenericError);
    segments_.clear();
    announcements_.clear();
    activeTrackIds_.clear();
    canChangePlaylistSongs_ = false;
    planId_.clear();
  }
  notifyListeners();
}

void MusicVm::onError(std::exception_ptr failure) {
  if (isDisposed()) return;
  becomeUnavailable(std::move(failure));
}

void MusicVm::becomeUnavailable(std::exception_ptr failure) {
  // Unlike a bad update, this leaves canChangePlaylistSongs_ and planId_ as they were.
  isLoading_ = false;
  errorMessage_ = messageOf(std::move(failure));
  segments_.clear();
  announcements_.clear();
  activeTrackIds_.clear();
  notifyListeners();
}

// Keeps the user's choices across updates. E.g. old tracks A,B with only A active, new tracks B,C:
// A is gone so it is dropped, C is new so it becomes active, and B stays unselected as the user
// left it.
void MusicVm::_reconcileManualState(const std::vector<PlaylistSegment>& newSegments) {
  std::unordered_set<std::string> oldIds;
  for (const auto& segment : segments_) {
    for (const auto& track : segment.tracks) oldIds.insert(track.id);
  }
  std::vector<std::string> newIds;
  OrderedIdSet newSet;
  for (const auto& segment : newSegments) {
    for (const auto& track : segment.tracks) {
      newIds.push_back(track.id);
      newSet.add(track.id);
    }
  }

  activeTrackIds_.retainIf([&](const std::string& id) { return newSet.contains(id); });
  for (const auto& id : newSet.values()) {
    if (!oldIds.contains(id)) activeTrackIds_.add(id);
  }

  const std::unordered_set<std::string> oldManual(manualOrder_.begin(), manualOrder_.end());
  // Ids no longer in the programme leave the manual order; ids new to it are appended in programme
  // order, so a track that repeats in the day is appended once per occurrence.
  std::erase_if(manualOrder_, [&](const std::string& id) { return !newSet.contains(id); });
  for (const auto& id : newIds) {
    if (!oldManual.contains(id)) manualOrder_.push_back(id);
  }
}

std::vector<PlaylistMediaItem> MusicVm::dayTracks() const {
  std::vector<PlaylistMediaItem> tracks;
  for (const auto& segment : segments_) {
    tracks.insert(tracks.end(), segment.tracks.begin(), segment.tracks.end());
  }
  return tracks;
}

// E.g. tracks A,B,A,C with manualOrder_ C,A: places are A 0, B 1, C 2, the later A replacing the
// earlier, and the result is C, A, then the unnamed B.
std::vector<PlaylistMediaItem> MusicVm::manualTracks() const {
  // Insertion-ordered map from id to track: the place of the first occurrence, the last track.
  std::vector<std::optional<PlaylistMediaItem>> byPlace;
  std::unordered_map<std::string, std::size_t> placeOf;
  for (const auto& segment : segments_) {
    for (const auto& track : segment.tracks) {
      auto [it, added] = placeOf.try_emplace(track.id, byPlace.size());
      if (added) {
        byPlace.emplace_back(track);
      } else {
        byPlace[it->second] = track;
      }
    }
  }
  std::vector<PlaylistMediaItem> tracks;
  tracks.reserve(byPlace.size());
  for (const auto& id : manualOrder_) {
    auto it = placeOf.find(id);
    // Skips ids missing from the programme and ids named a second time, whose place was already
    // emptied.
    if (it == placeOf.end() || !byPlace[it->second]) continue;
    tracks.push_back(std::move(*byPlace[it->second]));
    byPlace[it->second].reset();
  }
  for (auto& track : byPlace) {
    if (track) tracks.push_back(std::move(*track));
  }
  return tracks;
}

std::vector<PlaylistSegment> MusicVm::activeSegments() const {
  std::vector<PlaylistSegment> active;
  for (const auto& segment : segments_) {
    // Start and duration are kept even when only some tracks survive, so the windows stay where
    // the schedule put them.
    PlaylistSegment selected{.start = segment.start, .duration = segment.duration};
    for (const auto& track : segment.tracks) {
      if (activeTrackIds_.contains(track.id)) selected.tracks.push_back(track);
    }
    if (!selected.tracks.empty()) active.push_back(std::move(selected));
  }
  return active;
}

std::string MusicVm::dayName() const {
  const int weekday = day_.weekday();
  // Any weekday outside 1 to 7 gives an empty name instead of reading past the table.
  if (weekday < 1 || weekday > 7) return "";
  return std::string(kWeekdayNames[static_cast<std::size_t>(weekday - 1)]);
}

bool MusicVm::isActive(const PlaylistMediaItem& item) const {
  return activeTrackIds_.contains(item.id);
}

void MusicVm::toggle(const PlaylistMediaItem& item) {
  if (!canChangePlaylistSongs_) return;
  // remove returns false when the id was absent, so the one line flips the selection either way.
  if (!activeTrackIds_.remove(item.id)) activeTrackIds_.add(item.id);
  notifyListeners();
}

void MusicVm::reorderManual(int oldIndex, int newIndex) {
  if (!canChangePlaylistSongs_) return;
  const auto tracks = manualTracks();
  const auto count = static_cast<int>(tracks.size());
  // newIndex may equal count, meaning after the last row.
  if (oldIndex < 0 || oldIndex >= count || newIndex < 0 || newIndex > count) return;
  // When the order holds repeats or misses ids it is rebuilt from the list as shown, so indexes
  // into manualOrder_ match those into manualTracks.
  if (manualOrder_.size() != tracks.size()) {
    manualOrder_.clear();
    for (const auto& track : tracks) manualOrder_.push_back(track.id);
  }
  auto id = std::move(manualOrder_[static_cast<std::size_t>(oldIndex)]);
  manualOrder_.erase(manualOrder_.begin() + oldIndex);
  // E.g. rows A,B,C dragged from 0 to 2: A is taken out leaving B,C, the target shifts to 1, and
  // the order becomes B,A,C.
  const int insertAt = newIndex > oldIndex ? newIndex - 1 : newIndex;
  manualOrder_.insert(manualOrder_.begin() + insertAt, std::move(id));
  notifyListeners();
}

void MusicVm::_armDayRolloverTimer() {
  // Cancels the previous timer so each watch leaves exactly one periodic check running.
  if (dayRolloverTimer_) dayRolloverTimer_->cancel();
  std::weak_ptr<MusicVm> weak = shared_from_this();
  dayRolloverTimer_ = Timer::periodic(kDayRolloverCheck, [weak] {
    if (auto vm = weak.lock()) vm->onRolloverTick();
  });
}

void MusicVm::onRolloverTick() {
  if (isDisposed() || !venue_) return;
  // A changed schedule date calls watch in full, which reads the server time again and rearms this
  // timer.
  if (sameDate(scheduleToday(), day_)) return;
  watch(*venue_).detach();
}

DateTime MusicVm::scheduleToday() const {
  const auto reading =
      DateTime::fromInstant(Scheduler::current().now() + scheduleOffset_ + kScheduleShift, true);
  return DateTime::utc(reading.year(), reading.month(), reading.day());
}

void MusicVm::dispose() {
  // Raised first, so in-flight watch and rewatch coroutines stop at their next check instead of
  // subscribing after the cancellations below.
  ++watchGeneration_;
  if (subscription_) subscription_->cancel().detach();
  subscription_.reset();
  if (dayRolloverTimer_) dayRolloverTimer_->cancel();
  dayRolloverTimer_.reset();
  if (rewatchTimer_) rewatchTimer_->cancel();
  rewatchTimer_.reset();
  ChangeNotifier::dispose();
}

}  // namespace tevano
