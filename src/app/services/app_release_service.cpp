/*
 * Watches the "appManager" collection and maps each snapshot to the newest active Windows release
 * in it, or to none.
 */
#include "app/services/app_release_service.h"

#include <utility>

#include "app/utils/version_utils.h"
#include "base/async/stream_ops.h"
#include "base/json.h"

namespace tevano {

AppReleaseService::AppReleaseService(std::shared_ptr<DocumentDatabase> firestore)
    : _firestore(std::move(firestore)) {}

Stream<std::optional<AppReleaseInfo>> AppReleaseService::watch() const {
  return map(_firestore->watchCollection({"appManager"}),
             [](const QuerySnapshot& snapshot) { return _latestFor(snapshot.documents); });
}

std::optional<AppReleaseInfo> AppReleaseService::_latestFor(
    const std::vector<DocumentSnapshot>& documents) {
  std::optional<AppReleaseInfo> chosen;
  for (const auto& document : documents) {
    const Json& data = json::expectObject(document.data, "release document");
    // Fields are read only as far as the document gets, so a skipped one is never checked.
    if (json::optionalText(data, "platform").value_or(document.id) != "windows") continue;
    // A missing "isActive" counts as active, while a missing "isMandatory" counts as optional.
    if (!json::flagOr(data, "isActive", true)) continue;
    auto version = json::textOr(data, "version");
    if (version.empty()) continue;
    // Only a strictly greater version replaces the one chosen, so with equal versions the earlier
    // document is kept.
    if (chosen && compareVersions(version, chosen->version) <= 0) continue;
    chosen = AppReleaseInfo{std::move(version), json::flagOr(data, "isMandatory", false),
                            json::textOr(data, "downloadUrl")};
  }
  return chosen;
}

}  // namespace tevano
