#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/stream.h"
#include "platform/document_database.h"

namespace tevano {

// One published release of the app.
struct AppReleaseInfo {
  std::string version;
  bool isMandatory = false;
  std::string downloadUrl;

  bool operator==(const AppReleaseInfo&) const = default;
};

// The release catalogue, the collection "appManager": the newest active Windows release.
class AppReleaseService {
 public:
  explicit AppReleaseService(std::shared_ptr<DocumentDatabase> firestore);

  // One value per snapshot of the catalogue; absent when no document qualifies. A reached
  // field of the wrong kind is a stream error in place of that snapshot's value.
  Stream<std::optional<AppReleaseInfo>> watch() const;

  // The newest qualifying release of one snapshot's documents, in the database's order; of
  // equal versions the first wins. Throws TypeError for a reached field of the wrong kind.
  static std::optional<AppReleaseInfo> _latestFor(const std::vector<DocumentSnapshot>& documents);

 private:
  std::shared_ptr<DocumentDatabase> _firestore;
};

}  // namespace tevano
