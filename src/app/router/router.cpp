/*
 * Routes the app from two facts. On construction and on every notification from the branch or
 * maintenance view-model, AppRouter settles its location: it maps the empty or "/" location to the
 * initial one, follows the redirect table up to a limit, stores the result, creates or disposes
 * the player route scope to match, and notifies its listeners if anything changed.
 * PlayerRouteScope makes each player view-model on its first read and disposes those it made
 * exactly once.
 */
#include "app/router/router.h"

#include <utility>

namespace tevano {

PlayerRouteScope::PlayerRouteScope(std::shared_ptr<AudioSource> source,
                                   PlayerVmFactory makePlayerVm)
    : source_(std::move(source)), makePlayerVm_(std::move(makePlayerVm)) {}

PlayerRouteScope::~PlayerRouteScope() {
  dispose();
}

std::shared_ptr<MusicVm> PlayerRouteScope::musicVm() {
  // After dispose this returns the instance already made, now disposed, or null if none was made.
  if (!musicVm_ && !disposed_) musicVm_ = std::make_shared<MusicVm>(source_);
  return musicVm_;
}

std::shared_ptr<AnnouncementVm> PlayerRouteScope::announcementVm() {
  if (!announcementVm_ && !disposed_) announcementVm_ = std::make_shared<AnnouncementVm>();
  return announcementVm_;
}

std::shared_ptr<ChangeNotifier> PlayerRouteScope::playerVm() {
  // Stays null when no factory was given; the factory is called at most once per scope.
  if (!playerVm_ && !disposed_ && makePlayerVm_) playerVm_ = makePlayerVm_(source_);
  return playerVm_;
}

void PlayerRouteScope::dispose() {
  // Guards against disposing twice when the destructor follows an explicit dispose.
  if (disposed_) return;
  disposed_ = true;
  // Innermost first, the reverse of the nesting.
  if (playerVm_) playerVm_->dispose();
  if (announcementVm_) announcementVm_->dispose();
  if (musicVm_) musicVm_->dispose();
}

AppRouter::AppRouter(std::shared_ptr<VenueVm> venueVm, std::shared_ptr<AudioSource> audioSource,
                     std::shared_ptr<MaintenanceVm> maintenanceVm, PlayerVmFactory makePlayerVm)
    : venueVm_(std::move(venueVm)),
      audioSource_(std::move(audioSource)),
      maintenanceVm_(std::move(maintenanceVm)),
      makePlayerVm_(std::move(makePlayerVm)) {
  // Both listeners capture this, so dispose must remove them before the router is gone; they are
  // added before the first settle.
  venueListener_ = venueVm_->addListener([this] { refresh(); });
  maintenanceListener_ = maintenanceVm_->addListener([this] { refresh(); });
  // The location starts empty, so this first settle always counts as a change, although no
  // listener exists yet.
  settle(kInitialLocation);
}

AppRouter::~AppRouter() {
  dispose();
}

// For example, registered at "/register" gives "/player", and "/player" then stays; unregistered
// under maintenance always ends at "/maintenance", and otherwise at "/register".
std::optional<std::string> AppRouter::redirect(bool registered, bool maintenance,
                                               const std::string& location) {
  if (!registered && maintenance) {
    return location == kMaintenanceRoute ? std::nullopt : std::optional(kMaintenanceRoute);
  }
  if (registered) {
    // Once the branch is registered, maintenance plays no part; any other location, unknown paths
    // included, stays as it is.
    if (location == kMaintenanceRoute || location == kRegisterRoute) return kPlayerRoute;
    return std::nullopt;
  }
  return location == kRegisterRoute ? std::nullopt : std::optional(kRegisterRoute);
}

void AppRouter::go(std::string location) {
  if (isDisposed()) return;
  settle(std::move(location));
}

std::string AppRouter::matchedRoute() const {
  // An exceeded chain shows the error screen, not the not-found screen, even when its location is
  // a known route.
  if (redirectLimitExceeded_) return {};
  if (location_ == kRegisterRoute || location_ == kMaintenanceRoute || location_ == kPlayerRoute) {
    return location_;
  }
  return {};
}

void AppRouter::refresh() {
  if (isDisposed()) return;
  settle(location_);
}

void AppRouter::settle(std::string location) {
  // The platform's default route stands for the initial location.
  if (location.empty() || location == "/") location = kInitialLocation;
  // Both facts are read once, so every step of a chain uses the same answers.
  const bool registered = venueVm_->venue().has_value();
  const bool maintenance = maintenanceVm_->isUnderMaintenance();
  bool exceeded = false;
  for (int redirects = 0;; ++redirects) {
    auto next = redirect(registered, maintenance, location);
    if (!next) break;
    // With a limit of 5, a sixth redirect request marks the chain as exceeded and leaves the
    // location at the fifth target.
    if (redirects == kRedirectLimit) {
      exceeded = true;
      break;
    }
    location = std::move(*next);
  }

  // A change of the exceeded flag alone also counts as a change.
  const bool changed = location != location_ || exceeded != redirectLimitExceeded_;
  location_ = std::move(location);
  redirectLimitExceeded_ = exceeded;

  // An exceeded chain drops the scope even when it ended at "/player".
  const bool inPlayerRoute = !exceeded && location_ == kPlayerRoute;
  if (inPlayerRoute && !playerScope_) {
    playerScope_ = std::make_unique<PlayerRouteScope>(audioSource_, makePlayerVm_);
  } else if (!inPlayerRoute && playerScope_) {
    // Taken out first, so that a listener told by a disposal finds no scope.
    auto leaving = std::move(playerScope_);
    leaving->dispose();
  }
  // Notified after the scope is updated, so listeners find a scope that matches the location.
  if (changed) notifyListeners();
}

void AppRouter::dispose() {
  if (isDisposed()) return;
  // The listeners are removed first, so no view-model notification can settle the router again
  // while it is being disposed.
  venueVm_->removeListener(venueListener_);
  maintenanceVm_->removeListener(maintenanceListener_);
  if (playerScope_) {
    auto leaving = std::move(playerScope_);
    leaving->dispose();
  }
  ChangeNotifier::dispose();
}

std::shared_ptr<AppRouter> createRouter(std::shared_ptr<VenueVm> venueVm,
                                        std::shared_ptr<AudioSource> audioSource,
                                        std::shared_ptr<MaintenanceVm> maintenanceVm,
                                        PlayerVmFactory makePlayerVm) {
  // Each call makes a new router; its constructor settles the location at once.
  return std::make_shared<AppRouter>(std::move(venueVm), std::move(audioSource),
                                     std::move(maintenanceVm), std::move(makePlayerVm));
}

}  // namespace tevano
