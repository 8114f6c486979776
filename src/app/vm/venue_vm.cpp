/*
 * Keeps the device registered to one branch. registerCode validates a code and claims the branch,
 * loadPersisted restores a stored branch and claims it in the background, and unregister releases
 * it. After a successful claim, a connection watch feeds statuses to onStatus. A takeover blocks
 * the device, a release schedules re-claims with growing delays, and owned clears the block. Late
 * answers are dropped by two counters: registrationEpoch_ moves at unregister and dispose,
 * reclaimGeneration_ at every cancelled re-claim, and a coroutine whose saved copy differs returns
 * without touching state.
 */
#include "app/vm/venue_vm.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "app/services/device_identity.h"
#include "base/async/settle.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace tevano {
namespace {

// The stored branch, or why it cannot be used. A branch without its owner or its own id
// could be neither followed nor claimed, so it counts as unreadable.
std::optional<Venue> readStoredVenue(const std::string& text, std::string& problem) {
  try {
    const Json json = Json::parse(text);
    if (!json.is_object()) {
      // Text that parses but is an array, a number or similar ends here; the problem names its
      // JSON kind.
      problem = std::string("a ") + std::string(json::kindName(json)) + ", not an object";
      return std::nullopt;
    }
    Venue venue = Venue::fromJson(json);
    if (venue.userId.empty() || venue.branchId.empty()) {
      problem = "no user id or no branch id";
      return std::nullopt;
    }
    return venue;
  } catch (const Json::parse_error&) {
    problem = "not JSON";
  } catch (const std::exception& e) {
    problem = e.what();
  }
  return std::nullopt;
}

}  // namespace

VenueVm::VenueVm(std::shared_ptr<AudioSource> source, std::shared_ptr<KeyValueStore> store)
    : source_(std::move(source)), store_(std::move(store)) {}

VenueVm::~VenueVm() {
  // Detached, because a destructor cannot wait for the cancellation to finish.
  if (connectionSubscription_) connectionSubscription_->cancel().detach();
  if (reclaimTimer_) reclaimTimer_->cancel();
}

Task<void> VenueVm::loadPersisted() {
  // Holds the object alive across each co_await, since every caller may drop its reference while
  // the read is pending; the other coroutines here start the same way.
  auto self = shared_from_this();
  auto store = store_;
  auto read = store->getString(kStorageKey);
  const auto text = co_await read;
  // No stored text, or an empty one, means no branch: nothing is restored and nothing is removed.
  if (!text || text->empty()) co_return;

  std::string problem;
  auto restored = readStoredVenue(*text, problem);
  if (!restored) {
    debugLog("[Player] VenueVm.loadPersisted: the stored branch is removed: " + problem);
    auto removal = store->remove(kStorageKey);
    co_await removal;
    co_return;
  }
  venue_ = *restored;
  // Listeners see the branch before the claim answers; a failed claim later shows up as
  // isBlocked_.
  notifyListeners();
  _claimOrBlock(*restored).detach();
}

Task<bool> VenueVm::registerCode(std::string code) {
  auto self = shared_from_this();
  // A code of only spaces trims to empty and fails here, without any call to the audio source.
  const std::string branchCode(trimWhiteSpace(code));
  if (branchCode.empty()) {
    errorMessage_ = kEmptyCodeMessage;
    notifyListeners();
    co_return false;
  }
  isLoading_ = true;
  errorMessage_.reset();
  notifyListeners();

  bool registered = false;
  std::exception_ptr failure;
  try {
    auto validation = source_->validateVenueCode(branchCode);
    const auto found = co_await validation;
    // Each await is followed by a disposal check, so a disposed object is neither notified nor
    // given new subscriptions.
    if (isDisposed()) co_return false;
    if (!found) {
      errorMessage_ = kInvalidCodeMessage;
    } else if (found->userId.empty() || found->branchId.empty()) {
      // Such a branch could be neither followed nor claimed, and would be dropped at the next
      // start.
      debugLog("[Player] VenueVm.register: the branch has no user id or no branch id");
      errorMessage_ = kConnectionErrorMessage;
    } else {
      auto idQuery = DeviceIdentity::getOrCreate();
      const std::string deviceId = co_await idQuery;
      if (isDisposed()) co_return false;
      auto claiming = claim(*found, deviceId);
      const ClaimResult result = co_await claiming;
      // Disposed meanwhile: nothing may subscribe or notify any more.
      if (isDisposed()) co_return false;
      if (!result.ok) {
        errorMessage_ = result.message;
      } else {
        venue_ = *found;
        isBlocked_ = false;
        blockedMessage_.reset();
        // The watch starts before storing. If _persist throws, the branch stays held and venue_
        // stays set, but the result is false with an error message.
        _watchConnection(*found, deviceId);
        // The branch is held from here on; only storing it can still fail.
        auto persisting = _persist(*found);
        co_await persisting;
        registered = true;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    debugLog("[Player] VenueVm.register: " + describeFailure(failure));
    try {
      // Rethrown only to sort the failure: an AudioSourceException carries its own message for the
      // user, and anything else shows the generic connection message.
      std::rethrow_exception(failure);
    } catch (const AudioSourceException& e) {
      errorMessage_ = e.message;
    } catch (...) {
      errorMessage_ = kConnectionErrorMessage;
    }
  }
  isLoading_ = false;
  notifyListeners();
  co_return registered;
}

Task<void> VenueVm::retryClaim() {
  auto self = shared_from_this();
  // With no branch there is nothing to claim, and during an unregister the branch is about to be
  // released.
  if (!venue_ || unregistering_) co_return;
  auto claiming = _claimOrBlock(*venue_);
  co_await claiming;
}

Task<void> VenueVm::_claimOrBlock(Venue venue) {
  auto self = shared_from_this();
  const auto epoch = registrationEpoch_;
  auto idQuery = DeviceIdentity::getOrCreate();
  const std::string deviceId = co_await idQuery;
  // Checked before claiming as well as after, so no claim is even sent for a registration that
  // ended while the device id was read.
  if (epoch != registrationEpoch_ || unregistering_ || isDisposed()) co_return;
  auto claiming = claim(venue, deviceId);
  const ClaimResult result = co_await claiming;
  // An unregister meanwhile has cleared the state this claim was for.
  if (epoch != registrationEpoch_ || isDisposed()) co_return;
  isBlocked_ = !result.ok;
  blockedMessage_ = result.ok ? std::nullopt : result.message;
  if (result.ok) _watchConnection(venue, deviceId);
  notifyListeners();
}

Task<ClaimResult> VenueVm::claim(const Venue& venue, const std::string& deviceId) {
  // Finished claims are pruned here so the list does not grow with every re-claim; the new task is
  // kept so unregister can wait for it.
  std::erase_if(claimsInFlight_, [](const Task<ClaimResult>& task) { return task.done(); });
  auto task = source_->claimBranch(venue.branchId, deviceId);
  claimsInFlight_.push_back(task);
  return task;
}

void VenueVm::_watchConnection(const Venue& venue, const std::string& deviceId) {
  // The old watch and any pending re-claim are cleared first, so only one subscription reports
  // statuses at a time.
  dropConnectionSubscription();
  _cancelReclaim();
  std::weak_ptr<VenueVm> weak = shared_from_this();
  auto statuses = source_->watchConnection(venue.branchId, deviceId);
  connectionSubscription_ =
      statuses.listen([weak, venue, deviceId](const ConnectionStatus& status) {
        // Weak, so the subscription does not keep the object alive; statuses arriving after it is
        // gone are ignored.
        if (auto vm = weak.lock()) vm->onStatus(status, venue, deviceId);
      });
}

void VenueVm::onStatus(ConnectionStatus status, const Venue& venue, const std::string& deviceId) {
  if (isDisposed()) return;
  switch (status) {
    // Watching stops here; only retryClaim, through _claimOrBlock, starts a new watch.
    case ConnectionStatus::takenOver:
      _cancelReclaim();
      dropConnectionSubscription();
      isBlocked_ = true;
      blockedMessage_ = kConnectionEndedMessage;
      notifyListeners();
      break;
    case ConnectionStatus::released:
      _scheduleReclaim(venue, deviceId);
      break;
    case ConnectionStatus::owned:
      _cancelReclaim();
      // Notifies only when the block actually changes, not on every owned status.
      if (isBlocked_) {
        isBlocked_ = false;
        blockedMessage_.reset();
        notifyListeners();
      }
      break;
  }
}

bool VenueVm::isReclaimPending() const {
  // Counts both a timer still waiting and a claim whose timer has already fired.
  return reclaimInFlight_ || (reclaimTimer_ && reclaimTimer_->isActive());
}

void VenueVm::_scheduleReclaim(const Venue& venue, const std::string& deviceId) {
  // A further release neither adds a re-claim nor shortens the one under way.
  if (isReclaimPending()) return;
  // Attempt counts 0 to 4 give delays of 1, 2, 4, 8 and 15 s; the clamp keeps any higher count on
  // the last entry.
  const auto delay = kReclaimDelays[static_cast<std::size_t>(
      std::clamp(reclaimAttempts_, 0, static_cast<int>(kReclaimDelays.size()) - 1))];
  std::weak_ptr<VenueVm> weak = shared_from_this();
  // Saved so that a _cancelReclaim before the timer fires turns this re-claim into a no-op.
  const auto generation = reclaimGeneration_;
  reclaimTimer_ = Timer::start(delay, [weak, venue, deviceId, generation] {
    if (auto vm = weak.lock()) vm->reclaim(venue, deviceId, generation).detach();
  });
}

Task<void> VenueVm::reclaim(Venue venue, std::string deviceId, std::uint64_t generation) {
  auto self = shared_from_this();
  if (generation != reclaimGeneration_ || isDisposed()) co_return;
  // From here, isReclaimPending relies on reclaimInFlight_, since the timer is gone.
  reclaimTimer_.reset();
  reclaimInFlight_ = true;
  auto claiming = claim(venue, deviceId);
  const ClaimResult result = co_await claiming;
  // Cancelled while in flight (owned, taken over, unregistered): its answer changes nothing.
  if (generation != reclaimGeneration_ || isDisposed()) co_return;
  reclaimInFlight_ = false;
  if (result.ok) {
    reclaimAttempts_ = 0;  // the record's next status, owned, comes through the watch
    co_return;
  }
  ++reclaimAttempts_;
  // Five failed re-claims, after waits of 1+2+4+8+15 = 30 s in all, end in a block instead of a
  // sixth attempt.
  if (reclaimAttempts_ < kReclaimLimit) {
    _scheduleReclaim(venue, deviceId);
    co_return;
  }
  // Dropping the subscription stops further statuses; the timer is already cleared and
  // reclaimInFlight_ is false.
  dropConnectionSubscription();
  isBlocked_ = true;
  blockedMessage_ = kConnectionEndedMessage;
  notifyListeners();
}

void VenueVm::_cancelReclaim() {
  if (reclaimTimer_) reclaimTimer_->cancel();
  reclaimTimer_.reset();
  reclaimAttempts_ = 0;
  reclaimInFlight_ = false;
  ++reclaimGeneration_;
}

void VenueVm::dropConnectionSubscription() {
  // The member is cleared before cancel runs, so nothing reached during the cancellation sees the
  // old subscription.
  if (auto subscription = std::exchange(connectionSubscription_, std::nullopt)) {
    subscription->cancel().detach();
  }
}

Task<void> VenueVm::unregister() {
  auto self = shared_from_this();
  // Moved first, so a _claimOrBlock awaiting a claim finds its epoch stale and does not re-watch
  // or re-block.
  ++registrationEpoch_;
  unregistering_ = true;
  // Ends the unregistering state however this operation ends.
  struct Unregistering {
    VenueVm* vm;
    // Runs however the coroutine ends, whether by return, by a throwing step, or by being
    // destroyed while suspended.
    ~Unregistering() { vm->unregistering_ = false; }
  } unregistering{this};

  if (auto subscription = std::exchange(connectionSubscription_, std::nullopt)) {
    auto cancellation = subscription->cancel();
    // Waited for here, unlike in dropConnectionSubscription, so the watch has ended before the
    // branch is released.
    co_await cancellation;
  }
  _cancelReclaim();
  // A claim still in flight must land before the release, or it would hold the branch again.
  while (!claimsInFlight_.empty()) {
    // A claim that failed holds nothing.
    auto pending = settle(std::move(claimsInFlight_.back()));
    claimsInFlight_.pop_back();
    co_await pending;
  }
  if (venue_) {
    const std::string branchId = venue_->branchId;
    auto idQuery = DeviceIdentity::getOrCreate();
    const std::string deviceId = co_await idQuery;
    auto release = source_->releaseBranch(branchId, deviceId);
    co_await release;
  }
  auto store = store_;
  // Storage is cleared even when no branch was held.
  auto removal = store->remove(kStorageKey);
  co_await removal;

  // State is cleared only after every await succeeds; if the release or the removal throws, venue_
  // stays set and the guard still ends unregistering_.
  venue_.reset();
  errorMessage_.reset();
  blockedMessage_.reset();
  isBlocked_ = false;
  notifyListeners();
}

Task<void> VenueVm::_persist(Venue venue) {
  auto self = shared_from_this();
  auto store = store_;
  // Stored as the JSON text that readStoredVenue parses back.
  auto write = store->setString(kStorageKey, venue.toJson().dump());
  co_await write;
}

void VenueVm::dispose() {
  // Any claim still in flight finds its epoch moved and returns without subscribing or notifying.
  ++registrationEpoch_;
  _cancelReclaim();
  dropConnectionSubscription();
  ChangeNotifier::dispose();
}

}  // namespace tevano
