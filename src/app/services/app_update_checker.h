#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/services/app_release_service.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "platform/key_value_store.h"
#include "platform/version_lookup.h"

namespace tevano {

enum class AppUpdateStatus { upToDate, updateAvailable, forceUpdate };

// "AppUpdateStatus." followed by the value's name.
std::string toString(AppUpdateStatus status);

// The outcome of one check: upToDate carries no release, the others the release they are about.
struct AppUpdateCheckResult {
  AppUpdateStatus status = AppUpdateStatus::upToDate;
  std::optional<AppReleaseInfo> release;

  bool operator==(const AppUpdateCheckResult&) const = default;
};

// Decides from the release catalogue whether this installation is up to date, may update or
// must update.
class AppUpdateChecker {
 public:
  static inline const std::string kDismissedVersionKey =
      "orvanel_client.optional_update_dismissed_version";

  AppUpdateChecker(AppReleaseService releaseService, std::shared_ptr<KeyValueStore> store,
                   std::shared_ptr<VersionLookup> versionLookup);

  // One result per value of the catalogue, in the catalogue's order: each waits for its store
  // read before the next is decided. The installed version is asked once, at listen time; when
  // that fails, the stream delivers that one error and ends. Catalogue errors and store read
  // failures are stream errors, and the stream goes on.
  Stream<AppUpdateCheckResult> watch() const;

  // Stores the version whose optional update is not to be offered again.
  Task<void> dismissOptionalUpdate(std::string version) const;

 private:
  AppReleaseService _releaseService;
  std::shared_ptr<KeyValueStore> store_;
  std::shared_ptr<VersionLookup> versionLookup_;
};

}  // namespace tevano
