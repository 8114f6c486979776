/*
 * A scripted backend for tests. Every request is logged before any wait. Answers come after the
 * shared delay, or after the URL delay for stream URLs. Scripted failures take priority over
 * scripted answers. Each watch call gets its own StreamController, which is kept in a list. The
 * emit, fail and refuse methods push to every controller in that list that still has a listener
 * and is open, and the count methods count only those.
 */
#include "support/fake_audio_source.h"

#include <algorithm>
#include <utility>

#include "base/async/scheduler.h"

namespace tevano::testing {

namespace {

constexpr Duration kScheduleShift = std::chrono::hours(3);

// A span of zero or less arms no timer, so the answer is not delayed on the loop's clock.
Task<void> waitFor(Duration span) {
  if (span > Duration::zero()) co_await delay(span);
}

// Controllers are never removed from their lists, so this count leaves out ones that are closed or
// have lost their listener. The watch counts still include them.
template <class T>
int countListened(const std::vector<StreamController<T>>& controllers) {
  return static_cast<int>(std::count_if(controllers.begin(), controllers.end(), [](const auto& c) {
    return c.hasListener() && !c.isClosed();
  }));
}

template <class T, class F>
void forEachListened(const std::vector<StreamController<T>>& controllers, F action) {
  for (const auto& controller : controllers) {
    if (controller.hasListener() && !controller.isClosed()) action(controller);
  }
}

}  // namespace

FakeAudioSource::FakeAudioSource() : state_(std::make_shared<State>()) {}

Task<std::optional<Venue>> FakeAudioSource::validateVenueCode(std::string code) {
  // The coroutine holds its own copy of the shared state, so the state outlives the wait even if
  // the fake goes away first.
  auto state = state_;
  state->validatedCodes.push_back(code);
  co_await waitFor(state->delay);
  // The failure is read after the wait, so a failValidation made while a request is pending still
  // applies to it.
  if (state->validationFailure) std::rethrow_exception(state->validationFailure);
  auto it = state->venues.find(code);
  // A code set to nullopt is found but still answers nullopt, the same as an unknown code.
  if (it == state->venues.end()) co_return std::nullopt;
  co_return it->second;
}

void FakeAudioSource::setVenue(std::string code, std::optional<Venue> venue) {
  state_->venues[std::move(code)] = std::move(venue);
}

void FakeAudioSource::failValidation(std::exception_ptr failure) {
  state_->validationFailure = std::move(failure);
}

std::string FakeAudioSource::defaultUrl(const PlaylistMediaItem& item) {
  return std::string("https://media.test/") +
         (item.type == PlaylistItemType::announcement ? "announcement/" : "song/") + item.id;
}

Task<std::string> FakeAudioSource::getStreamUrl(Venue, PlaylistMediaItem item) {
  auto state = state_;
  state->streamUrlRequests.push_back(item.id);
  state->streamUrlRequestTimes.push_back(Scheduler::current().now());
  // A URL-only delay, when set, replaces the shared delay instead of adding to it.
  co_await waitFor(state->streamUrlDelay.value_or(state->delay));
  // Precedence: missing item, then the per-item failure, then the failure for all items, then a
  // set URL, then the default URL.
  if (auto missing = state->missing.find(item.id); missing != state->missing.end()) {
    throw AudioSourceException(missing->second, true);
  }
  if (auto failure = state->urlFailures.find(item.id); failure != state->urlFailures.end()) {
    std::rethrow_exception(failure->second);
  }
  if (state->allUrlFailure) std::rethrow_exception(state->allUrlFailure);
  if (auto url = state->urls.find(item.id); url != state->urls.end()) co_return url->second;
  co_return defaultUrl(item);
}

void FakeAudioSource::setMissing(std::string itemId, std::string message) {
  state_->missing[std::move(itemId)] = std::move(message);
}

void FakeAudioSource::failStreamUrl(std::string itemId, std::exception_ptr failure) {
  // A null failure clears the item's scripted failure rather than storing it.
  if (!failure) {
    state_->urlFailures.erase(itemId);
    return;
  }
  state_->urlFailures[std::move(itemId)] = std::move(failure);
}

void FakeAudioSource::setStreamUrl(std::string itemId, std::string url) {
  state_->urls[std::move(itemId)] = std::move(url);
}

Stream<PlaybackStateUpdate> FakeAudioSource::watchPlaybackState(const Venue&, const DateTime& day) {
  // This throws before anything is recorded, so a refused watch adds nothing to watchedDays or to
  // the watch count. The throw persists for later calls until it is cleared.
  if (state_->watchThrows) std::rethrow_exception(state_->watchThrows);
  state_->watchedDays.push_back(day);
  StreamController<PlaybackStateUpdate> controller;
  state_->programmes.push_back(controller);
  return controller.stream();
}

void FakeAudioSource::emitPlaybackState(const PlaybackStateUpdate& update) {
  forEachListened(state_->programmes, [&](const auto& c) { c.add(update); });
}

void FakeAudioSource::failPlaybackState(std::exception_ptr failure) {
  forEachListened(state_->programmes, [&](const auto& c) { c.addError(failure); });
}

void FakeAudioSource::refusePlaybackState(std::exception_ptr failure) {
  forEachListened(state_->programmes, [&](const auto& c) {
    c.addError(failure);
    // Closing the controller removes it from activePlaybackStateListeners from then on.
    c.close();
  });
}

int FakeAudioSource::activePlaybackStateListeners() const {
  return countListened(state_->programmes);
}

// Uses the same clock arithmetic as getServerTime, but it neither waits nor counts as a query.
DateTime FakeAudioSource::scheduleNow() const {
  auto shifted = DateTime::fromInstant(
      Scheduler::current().now() + state_->serverOffset + kScheduleShift, true);
  return DateTime::local(shifted.year(), shifted.month(), shifted.day(), shifted.hour(),
                         shifted.minute(), shifted.second(), shifted.millisecond(),
                         shifted.microsecond());
}

Task<DateTime> FakeAudioSource::getServerTime() {
  auto state = state_;
  ++state->serverTimeQueries;
  co_await waitFor(state->delay);
  // Read after the wait, as a real query reads the clock when its reply comes.
  auto shifted = DateTime::fromInstant(
      Scheduler::current().now() + state->serverOffset + kScheduleShift, true);
  co_return DateTime::local(shifted.year(), shifted.month(), shifted.day(), shifted.hour(),
                            shifted.minute(), shifted.second(), shifted.millisecond(),
                            shifted.microsecond());
}

Task<ClaimResult> FakeAudioSource::claimBranch(std::string branchId, std::string deviceId) {
  auto state = state_;
  // The call time is recorded at the call, not when the answer arrives.
  state->claims.push_back(Call{branchId, deviceId, Scheduler::current().now()});
  ClaimResult result = state->defaultClaim;
  // The scripted answer is taken before the wait, so overlapping claims get answers in call order.
  // For example, after scriptClaims({a, b}), three claims get a, b, then defaultClaim.
  if (!state->scriptedClaims.empty()) {
    result = state->scriptedClaims.front();
    state->scriptedClaims.erase(state->scriptedClaims.begin());
  }
  co_await waitFor(state->delay);
  co_return result;
}

void FakeAudioSource::scriptClaims(std::vector<ClaimResult> results) {
  state_->scriptedClaims = std::move(results);
}

Task<void> FakeAudioSource::releaseBranch(std::string branchId, std::string deviceId) {
  auto state = state_;
  state->releases.push_back(Call{branchId, deviceId, Scheduler::current().now()});
  co_await waitFor(state->delay);
}

Stream<ConnectionStatus> FakeAudioSource::watchConnection(const std::string&, const std::string&) {
  StreamController<ConnectionStatus> controller;
  state_->connections.push_back(controller);
  return controller.stream();
}

void FakeAudioSource::emitConnection(ConnectionStatus status) {
  forEachListened(state_->connections, [&](const auto& c) { c.add(status); });
}

void FakeAudioSource::failConnection(std::exception_ptr failure) {
  forEachListened(state_->connections, [&](const auto& c) { c.addError(failure); });
}

int FakeAudioSource::activeConnectionListeners() const {
  return countListened(state_->connections);
}

}  // namespace tevano::testing
