#pragma once

#include <memory>

#include "base/async/stream.h"
#include "platform/document_database.h"

namespace tevano {

// The backend's maintenance flag: "isUnderMaintain" of globalConfig/appSettings.
class GlobalConfigService {
 public:
  explicit GlobalConfigService(std::shared_ptr<DocumentDatabase> firestore);

  // One flag per snapshot: no document, no key or null give false; a value that is no flag
  // is a stream error in place of that snapshot's flag.
  Stream<bool> watchMaintenanceMode() const;

 private:
  std::shared_ptr<DocumentDatabase> _firestore;
};

}  // namespace tevano
