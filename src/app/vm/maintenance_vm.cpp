#include "app/vm/maintenance_vm.h"

#include <utility>

namespace tevano {

MaintenanceVm::MaintenanceVm(std::shared_ptr<DocumentDatabase> firestore)
    : configService_(std::move(firestore)) {
  // The subscription is cancelled before this object goes, so `this` outlives every delivery.
  // Errors are left to the loop's log: they change nothing here.
  subscription_ = configService_.watchMaintenanceMode().listen([this](const bool& flag) {
    isUnderMaintenance_ = flag;
    notifyListeners();  // also for an unchanged value: the router re-runs its redirect
  });
}

MaintenanceVm::~MaintenanceVm() {
  subscription_.cancel().detach();
}

void MaintenanceVm::dispose() {
  subscription_.cancel().detach();
  ChangeNotifier::dispose();
}

}  // namespace tevano
