#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/router/router.h"
#include "app/services/app_update_checker.h"
#include "app/services/audio_source.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/venue_vm.h"
#include "base/async/stream.h"
#include "platform/document_database.h"
#include "platform/key_value_store.h"
#include "platform/url_launcher.h"
#include "platform/version_lookup.h"

namespace tevano {

// What the root app needs beyond its three objects: the update checks' facilities, the link
// opener of the update dialogs and the player route's engine factory.
struct RootAppFacilities {
  std::shared_ptr<DocumentDatabase> firestore;
  std::shared_ptr<KeyValueStore> store;
  std::shared_ptr<VersionLookup> versionLookup;
  std::shared_ptr<UrlLauncher> urlLauncher;
  PlayerVmFactory makePlayerVm;
};

// The root app: owns the router and follows the release catalogue so that the update dialogs
// show over whatever screen is up. It does not own the backend adapter or the two
// view-models; they live for the whole run.
class OrvanelClientApp final : public std::enable_shared_from_this<OrvanelClientApp> {
 public:
  static inline const std::string kTitle = "Tevano Şube";

  OrvanelClientApp(std::shared_ptr<AudioSource> audioSource, std::shared_ptr<VenueVm> venueVm,
                   std::shared_ptr<MaintenanceVm> maintenanceVm, RootAppFacilities facilities);
  ~OrvanelClientApp();
  OrvanelClientApp(const OrvanelClientApp&) = delete;
  OrvanelClientApp& operator=(const OrvanelClientApp&) = delete;

  const std::shared_ptr<AudioSource>& audioSource() const { return audioSource_; }
  const std::shared_ptr<VenueVm>& venueVm() const { return venueVm_; }
  const std::shared_ptr<MaintenanceVm>& maintenanceVm() const { return maintenanceVm_; }
  const std::shared_ptr<UrlLauncher>& urlLauncher() const { return facilities_.urlLauncher; }

  // Built on first use, never rebuilt.
  const std::shared_ptr<AppRouter>& router();

  // The view calls this once the first frame has been drawn; only the first call counts.
  void onFirstFrame();
  void _initUpdateChecks();
  void _handleUpdateResult(const AppUpdateCheckResult& result);

  // Cancels the update-check subscription; the router and the flags stay.
  void dispose();

  bool _mandatoryDialogShown = false;
  bool _optionalDialogOpen = false;

 private:
  std::shared_ptr<AudioSource> audioSource_;
  std::shared_ptr<VenueVm> venueVm_;
  std::shared_ptr<MaintenanceVm> maintenanceVm_;
  RootAppFacilities facilities_;
  std::shared_ptr<AppRouter> _router;
  std::optional<StreamSubscription> _updateSubscription;
  bool firstFrameSeen_ = false;
};

}  // namespace tevano
