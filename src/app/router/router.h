#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/router/app_routes.h"
#include "app/services/audio_source.h"
#include "app/vm/announcement_vm.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/venue_vm.h"
#include "base/change_notifier.h"

namespace tevano {

// Makes the player route's playback engine from the backend adapter. Start-up gives it; a
// router without one offers no engine.
using PlayerVmFactory =
    std::function<std::shared_ptr<ChangeNotifier>(std::shared_ptr<AudioSource> source)>;

// The view-models below "/player": each is made on its first read and disposed with the scope.
class PlayerRouteScope {
 public:
  PlayerRouteScope(std::shared_ptr<AudioSource> source, PlayerVmFactory makePlayerVm);
  ~PlayerRouteScope();
  PlayerRouteScope(const PlayerRouteScope&) = delete;
  PlayerRouteScope& operator=(const PlayerRouteScope&) = delete;

  std::shared_ptr<MusicVm> musicVm();
  std::shared_ptr<AnnouncementVm> announcementVm();
  // Null when the router was given no factory.
  std::shared_ptr<ChangeNotifier> playerVm();

  // Disposes those that were made; later reads make nothing.
  void dispose();

 private:
  std::shared_ptr<AudioSource> source_;
  PlayerVmFactory makePlayerVm_;
  std::shared_ptr<MusicVm> musicVm_;
  std::shared_ptr<AnnouncementVm> announcementVm_;
  std::shared_ptr<ChangeNotifier> playerVm_;
  bool disposed_ = false;
};

// Decides which screen shows from two facts, the branch and the maintenance flag, and runs
// that decision again on every notification of VenueVm and MaintenanceVm. Notifies its own
// listeners when the location changes.
class AppRouter final : public ChangeNotifier {
 public:
  static constexpr int kRedirectLimit = 5;
  static inline const std::string kInitialLocation = kPlayerRoute;

  AppRouter(std::shared_ptr<VenueVm> venueVm, std::shared_ptr<AudioSource> audioSource,
            std::shared_ptr<MaintenanceVm> maintenanceVm, PlayerVmFactory makePlayerVm = {});
  ~AppRouter() override;

  // The redirect table: where to go from `location`, or nothing to stay.
  static std::optional<std::string> redirect(bool registered, bool maintenance,
                                             const std::string& location);

  // Navigates, then follows the redirects.
  void go(std::string location);

  const std::string& location() const { return location_; }
  // The route that shows the location; empty when none does (the not-found screen).
  std::string matchedRoute() const;
  // A chain longer than the limit ends on the error screen; the table cannot produce one.
  bool redirectLimitExceeded() const { return redirectLimitExceeded_; }
  // Present while the location is inside the player route.
  PlayerRouteScope* playerScope() const { return playerScope_.get(); }

  NavigatorKey& navigatorKey() const { return rootNavigatorKey(); }

  // Stops following the view-models and disposes the route scope.
  void dispose() override;

 private:
  void refresh();
  void settle(std::string location);

  std::shared_ptr<VenueVm> venueVm_;
  std::shared_ptr<AudioSource> audioSource_;
  std::shared_ptr<MaintenanceVm> maintenanceVm_;
  PlayerVmFactory makePlayerVm_;
  ChangeNotifier::ListenerId venueListener_ = 0;
  ChangeNotifier::ListenerId maintenanceListener_ = 0;
  std::string location_;
  bool redirectLimitExceeded_ = false;
  std::unique_ptr<PlayerRouteScope> playerScope_;
};

// The app's one router, over the branch, the backend adapter and the maintenance flag.
std::shared_ptr<AppRouter> createRouter(std::shared_ptr<VenueVm> venueVm,
                                        std::shared_ptr<AudioSource> audioSource,
                                        std::shared_ptr<MaintenanceVm> maintenanceVm,
                                        PlayerVmFactory makePlayerVm = {});

}  // namespace tevano
