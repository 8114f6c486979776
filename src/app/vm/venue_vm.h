#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/venue_model.h"
#include "app/services/audio_source.h"
#include "base/async/scheduler.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/change_notifier.h"
#include "base/time/duration.h"
#include "platform/key_value_store.h"

namespace tevano {

// The branch this device is registered to: registers a branch code, claims the branch's
// presence record, holds it against other devices (watching it, claiming it back when it is
// released) and keeps the branch in local storage across runs.
class VenueVm final : public ChangeNotifier, public std::enable_shared_from_this<VenueVm> {
 public:
  static inline const std::string kStorageKey = "orvanel_client.venue";
  static constexpr std::array<Duration, 5> kReclaimDelays = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(15)};
  static constexpr int kReclaimLimit = 5;

  static inline const std::string kEmptyCodeMessage = "Lütfen şube kodunu girin.";
  static inline const std::string kInvalidCodeMessage =
      "Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.";
  static inline const std::string kConnectionErrorMessage =
      "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
  static inline const std::string kConnectionEndedMessage =
      "Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir.";

  // The device id comes from DeviceIdentity, which start-up configures.
  VenueVm(std::shared_ptr<AudioSource> source, std::shared_ptr<KeyValueStore> store);
  ~VenueVm() override;

  // Restores the stored branch and starts claiming it without waiting for the claim. A stored
  // text that does not read as a usable branch is removed.
  Task<void> loadPersisted();
  // The operation `register` (a keyword in C++): true when the device is now registered to
  // the code's branch.
  Task<bool> registerCode(std::string code);
  // Claims the registered branch again (the way out of a block).
  Task<void> retryClaim();
  // Stops holding the branch, releases its presence record and forgets it.
  Task<void> unregister();
  void dispose() override;

  const std::optional<Venue>& venue() const { return venue_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isBlocked() const { return isBlocked_; }
  const std::optional<std::string>& blockedMessage() const { return blockedMessage_; }
  int reclaimAttempts() const { return reclaimAttempts_; }

 private:
  Task<void> _claimOrBlock(Venue venue);
  void _watchConnection(const Venue& venue, const std::string& deviceId);
  void onStatus(ConnectionStatus status, const Venue& venue, const std::string& deviceId);
  void _scheduleReclaim(const Venue& venue, const std::string& deviceId);
  Task<void> reclaim(Venue venue, std::string deviceId, std::uint64_t generation);
  void _cancelReclaim();
  Task<void> _persist(Venue venue);
  // Cancels the presence watch without waiting and drops it.
  void dropConnectionSubscription();
  // Claims go through here so that unregister can wait for the ones still in flight.
  Task<ClaimResult> claim(const Venue& venue, const std::string& deviceId);
  bool isReclaimPending() const;

  std::shared_ptr<AudioSource> source_;
  std::shared_ptr<KeyValueStore> store_;
  std::optional<Venue> venue_;
  bool isLoading_ = false;
  std::optional<std::string> errorMessage_;
  bool isBlocked_ = false;
  std::optional<std::string> blockedMessage_;
  std::optional<StreamSubscription> connectionSubscription_;
  std::optional<Timer> reclaimTimer_;
  int reclaimAttempts_ = 0;

  // Moves on at every unregister: a claim that started before it finds it moved and changes
  // nothing when it answers.
  std::uint64_t registrationEpoch_ = 0;
  // Moves on at every _cancelReclaim: a re-claim in flight is cancelled with its timer.
  std::uint64_t reclaimGeneration_ = 0;
  // The timer has fired and its claim has not answered yet.
  bool reclaimInFlight_ = false;
  bool unregistering_ = false;
  std::vector<Task<ClaimResult>> claimsInFlight_;
};

}  // namespace tevano
