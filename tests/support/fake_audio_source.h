#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/audio_source.h"
#include "base/time/duration.h"

namespace tevano::testing {

// The backend adapter for view-model tests. Every answer is scripted, may come after a delay
// on the loop's timers, and every call is counted. Streams are the test's to feed: each
// watch call gets a controller of its own, and the fake counts the ones still listened to.
class FakeAudioSource final : public AudioSource {
 public:
  FakeAudioSource();

  // --- validateVenueCode: the code as passed (the caller trims it).
  Task<std::optional<Venue>> validateVenueCode(std::string code) override;
  void setVenue(std::string code, std::optional<Venue> venue);
  void failValidation(std::exception_ptr failure);  // null: answer again
  std::vector<std::string> validatedCodes() const { return state_->validatedCodes; }

  // --- getStreamUrl: "https://media.test/song/<id>" (or announcement/) unless told otherwise.
  Task<std::string> getStreamUrl(Venue venue, PlaylistMediaItem item) override;
  // The backend reports the item missing: AudioSourceException(message, notFound = true).
  void setMissing(std::string itemId, std::string message = "Medya bulunamadı.");
  void failStreamUrl(std::string itemId, std::exception_ptr failure);  // null: answer again
  // Every URL request fails so (the functions out of reach); null: answer again.
  void failAllStreamUrls(std::exception_ptr failure) { state_->allUrlFailure = std::move(failure); }
  void setStreamUrl(std::string itemId, std::string url);
  static std::string defaultUrl(const PlaylistMediaItem& item);
  // Ids of every URL request, in order.
  std::vector<std::string> streamUrlRequests() const { return state_->streamUrlRequests; }
  // The instant of each of them.
  std::vector<Instant> streamUrlRequestTimes() const { return state_->streamUrlRequestTimes; }

  // --- watchPlaybackState
  Stream<PlaybackStateUpdate> watchPlaybackState(const Venue& venue, const DateTime& day) override;
  // To every programme stream still listened to.
  void emitPlaybackState(const PlaybackStateUpdate& update);
  void failPlaybackState(std::exception_ptr failure);
  // A Listen refused as a whole: the failure, then every programme stream ends.
  void refusePlaybackState(std::exception_ptr failure);
  // The next watchPlaybackState calls fail at once (a throw from the call itself).
  void throwOnWatchPlaybackState(std::exception_ptr failure) {
    state_->watchThrows = std::move(failure);
  }
  int playbackStateWatches() const { return static_cast<int>(state_->programmes.size()); }
  int activePlaybackStateListeners() const;
  // The day of each watch call, in order.
  std::vector<DateTime> watchedDays() const { return state_->watchedDays; }

  // --- getServerTime: the loop's clock moved by the offset, as UTC+3 wall-clock fields.
  Task<DateTime> getServerTime() override;
  void setServerTimeOffset(Duration networkAheadOfPc) { state_->serverOffset = networkAheadOfPc; }
  int serverTimeQueries() const { return state_->serverTimeQueries; }
  // The schedule clock at the loop's current instant with the current offset.
  DateTime scheduleNow() const;

  // --- claimBranch: answers from the script in order, then the default (ok).
  Task<ClaimResult> claimBranch(std::string branchId, std::string deviceId) override;
  void scriptClaims(std::vector<ClaimResult> results);
  void setDefaultClaim(ClaimResult result) { state_->defaultClaim = std::move(result); }
  struct Call {
    std::string branchId;
    std::string deviceId;
    Instant at;
  };
  std::vector<Call> claims() const { return state_->claims; }

  // --- releaseBranch
  Task<void> releaseBranch(std::string branchId, std::string deviceId) override;
  std::vector<Call> releases() const { return state_->releases; }

  // --- watchConnection
  Stream<ConnectionStatus> watchConnection(const std::string& branchId,
                                           const std::string& deviceId) override;
  void emitConnection(ConnectionStatus status);
  void failConnection(std::exception_ptr failure);
  int connectionWatches() const { return static_cast<int>(state_->connections.size()); }
  int activeConnectionListeners() const;

  // Every answer above (except the streams) comes this long after the call.
  void setDelay(Duration delay) { state_->delay = delay; }
  // Only URL requests come this long after the call.
  void setStreamUrlDelay(Duration delay) { state_->streamUrlDelay = delay; }

 private:
  struct State {
    std::map<std::string, std::optional<Venue>> venues;
    std::exception_ptr validationFailure;
    std::vector<std::string> validatedCodes;
    std::map<std::string, std::string> missing;
    std::map<std::string, std::exception_ptr> urlFailures;
    std::exception_ptr allUrlFailure;
    std::map<std::string, std::string> urls;
    std::vector<std::string> streamUrlRequests;
    std::vector<Instant> streamUrlRequestTimes;
    std::vector<StreamController<PlaybackStateUpdate>> programmes;
    std::vector<DateTime> watchedDays;
    std::exception_ptr watchThrows;
    Duration serverOffset{0};
    int serverTimeQueries = 0;
    std::vector<ClaimResult> scriptedClaims;
    ClaimResult defaultClaim = ClaimResult::success();
    std::vector<Call> claims;
    std::vector<Call> releases;
    std::vector<StreamController<ConnectionStatus>> connections;
    Duration delay{0};
    std::optional<Duration> streamUrlDelay;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tevano::testing
