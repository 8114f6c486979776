/*
 * Runs the root app: it builds the router on first use and, from the first drawn frame, follows
 * the update checker's results. A forceUpdate result shows the mandatory dialog at most once for
 * the app's lifetime. An updateAvailable result shows the optional dialog only when none is open,
 * and the flag is cleared once that dialog closes. Callbacks hold the app only weakly, so late
 * results and dialog closes do nothing once it is gone.
 */
#include "app/orvanel_client_app.h"

#include <utility>

#include "app/services/app_release_service.h"
#include "base/async/settle.h"

namespace tevano {
namespace {

// Each call builds a new checker over the same database, store and version lookup.
AppUpdateChecker checkerOn(const RootAppFacilities& facilities) {
  return AppUpdateChecker(AppReleaseService(facilities.firestore), facilities.store,
                          facilities.versionLookup);
}

// The optional dialog's dismiss-forever action: a fresh checker, so that nothing of the root
// app is needed once the dialog has it.
Task<void> dismissForever(RootAppFacilities facilities, std::string version) {
  auto checker = checkerOn(facilities);
  co_await checker.dismissOptionalUpdate(std::move(version));
}

// Clears the open-dialog flag once the dialog has closed in any way.
Task<void> clearWhenClosed(std::weak_ptr<OrvanelClientApp> app, Task<void> closed) {
  auto settled = settle(std::move(closed));
  // settle turns any outcome into a failure pointer, so the flag below is cleared even when the
  // dialog task fails.
  std::exception_ptr failure = co_await settled;
  if (auto self = app.lock()) self->_optionalDialogOpen = false;
  // The failure is passed on only after the flag has been cleared.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

OrvanelClientApp::OrvanelClientApp(std::shared_ptr<AudioSource> audioSource,
                                   std::shared_ptr<VenueVm> venueVm,
                                   std::shared_ptr<MaintenanceVm> maintenanceVm,
                                   RootAppFacilities facilities)
    : audioSource_(std::move(audioSource)),
      venueVm_(std::move(venueVm)),
      maintenanceVm_(std::move(maintenanceVm)),
      facilities_(std::move(facilities)) {}

OrvanelClientApp::~OrvanelClientApp() {
  // Also covers an app that was never disposed; a second dispose does nothing, because the
  // subscription has been reset.
  dispose();
}

const std::shared_ptr<AppRouter>& OrvanelClientApp::router() {
  if (!_router) {
    // Gets the player engine factory from the facilities; later calls return this same router.
    _router = createRouter(venueVm_, audioSource_, maintenanceVm_, facilities_.makePlayerVm);
  }
  return _router;
}

void OrvanelClientApp::onFirstFrame() {
  if (firstFrameSeen_) return;
  firstFrameSeen_ = true;
  _initUpdateChecks();
}

void OrvanelClientApp::_initUpdateChecks() {
  auto checker = checkerOn(facilities_);
  // A weak reference, so the subscription does not keep the app alive; if the app is not owned by
  // a shared_ptr it stays empty and every result is dropped.
  std::weak_ptr<OrvanelClientApp> weak = weak_from_this();
  // Errors are not handled here: they go to the loop's unhandled-failure log.
  _updateSubscription = checker.watch().listen([weak](const AppUpdateCheckResult& result) {
    if (auto self = weak.lock()) self->_handleUpdateResult(result);
  });
}

void OrvanelClientApp::_handleUpdateResult(const AppUpdateCheckResult& result) {
  auto context = rootNavigatorKey().currentContext();
  // With no mounted navigator, or no release, the result is dropped, and only a later result from
  // the stream can show the dialog.
  if (!context || !result.release) return;
  switch (result.status) {
    case AppUpdateStatus::forceUpdate:
      // Never reset, so a later forceUpdate result shows nothing new.
      if (_mandatoryDialogShown) return;
      _mandatoryDialogShown = true;
      // Detached, because the mandatory dialog never closes by itself.
      context->showMandatoryUpdateDialog(*result.release).detach();
      return;
    case AppUpdateStatus::updateAvailable: {
      if (_optionalDialogOpen) return;
      _optionalDialogOpen = true;
      // Captures copies rather than the app, so the action still works if the dialog outlives the
      // app.
      std::function<Task<void>()> onDismissForever = [facilities = facilities_,
                                                      version = result.release->version] {
        return dismissForever(facilities, version);
      };
      auto closed = context->showOptionalUpdateDialog(*result.release, std::move(onDismissForever));
      // Clearing the flag on close lets the next updateAvailable result open the dialog again.
      clearWhenClosed(weak_from_this(), std::move(closed)).detach();
      return;
    }
    case AppUpdateStatus::upToDate:
      return;
  }
}

void OrvanelClientApp::dispose() {
  if (_updateSubscription) {
    // Cancellation runs detached; the reset makes later dispose calls no-ops.
    _updateSubscription->cancel().detach();
    _updateSubscription.reset();
  }
}

}  // namespace tevano
