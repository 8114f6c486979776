/*
 * Builds the client app from the facilities, one awaited step after another. If asked, it brings
 * the backend app up and then swaps in the clients that app hands out. It sets the version label
 * and makes the audio adapter. It configures the device identity and restores the branch before
 * the root app is built over them.
 */
#include "app/app_startup.h"

#include <utility>

#include "app/app_version.h"
#include "app/services/device_identity.h"

namespace tevano {

Task<std::shared_ptr<OrvanelClientApp>> startUp(AppFacilities facilities) {
  if (facilities.initializeBackendApp) {
    auto backendReady = facilities.initializeBackendApp();
    co_await backendReady;
  }
  // Asked only after initializeBackendApp has finished, because these are the clients of the app
  // that step brings up; until then `clients` holds whatever the caller filled in.
  if (facilities.backendClients) facilities.clients = facilities.backendClients();
  co_await initAppVersion(facilities.versionLookup);

  auto audioSource =
      std::make_shared<FirebaseAudioSource>(facilities.clients, facilities.functionsBaseUrl);
  DeviceIdentity::configure(facilities.store, facilities.random);
  auto venueVm = std::make_shared<VenueVm>(audioSource, facilities.store);
  // The stored branch is back before the router's first redirect.
  co_await venueVm->loadPersisted();
  auto maintenanceVm = std::make_shared<MaintenanceVm>(facilities.clients.firestore);

  // The player factory is moved out, since `facilities` is this coroutine's own copy.
  co_return std::make_shared<OrvanelClientApp>(
      audioSource, venueVm, maintenanceVm,
      RootAppFacilities{facilities.clients.firestore, facilities.store, facilities.versionLookup,
                        facilities.urlLauncher, std::move(facilities.makePlayerVm)});
}

}  // namespace tevano
