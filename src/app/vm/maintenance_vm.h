#pragma once

#include <memory>

#include "app/services/global_config_service.h"
#include "base/async/stream.h"
#include "base/change_notifier.h"
#include "platform/document_database.h"

namespace tevano {

// The backend's maintenance flag for the router: while it is set, a device without a branch
// is shown the maintenance notice. Follows the flag from construction for the whole run.
class MaintenanceVm final : public ChangeNotifier {
 public:
  // The document database of the default backend app.
  explicit MaintenanceVm(std::shared_ptr<DocumentDatabase> firestore);
  ~MaintenanceVm() override;

  // False until the backend's first answer.
  bool isUnderMaintenance() const { return isUnderMaintenance_; }

  void dispose() override;

 private:
  GlobalConfigService configService_;
  StreamSubscription subscription_;
  bool isUnderMaintenance_ = false;
};

}  // namespace tevano
