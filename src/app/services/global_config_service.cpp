/*
 * Maps each globalConfig/appSettings snapshot to one maintenance flag, read with
 * json::optionalFlag.
 */
#include "app/services/global_config_service.h"

#include <utility>

#include "base/async/stream_ops.h"
#include "base/json.h"

namespace tevano {

GlobalConfigService::GlobalConfigService(std::shared_ptr<DocumentDatabase> firestore)
    : _firestore(std::move(firestore)) {}

Stream<bool> GlobalConfigService::watchMaintenanceMode() const {
  return map(_firestore->watchDocument({"globalConfig", "appSettings"}),
             [](const DocumentSnapshot& snapshot) {
               // A deleted or never-written document yields false rather than its data being read.
               if (!snapshot.exists) return false;
               return json::optionalFlag(snapshot.data, "isUnderMaintain").value_or(false);
             });
}

}  // namespace tevano
