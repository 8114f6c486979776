/*
 * Turns the installed version and the live release catalogue into a stream of update decisions.
 * watch asks the installed version once through a detached task, then switch-maps that single
 * value onto the catalogue stream and runs decide for each release value in turn. decide compares
 * versions, forces mandatory releases, and reads the dismissed version from the key-value store
 * only for optional ones. dismissOptionalUpdate writes the same key that decide reads.
 */
#include "app/services/app_update_checker.h"

#include <exception>
#include <utility>

#include "app/utils/version_utils.h"
#include "base/async/stream_ops.h"

namespace tevano {
namespace {

Task<AppUpdateCheckResult> decide(std::shared_ptr<KeyValueStore> store, std::string installed,
                                  std::optional<AppReleaseInfo> release) {
  using enum AppUpdateStatus;
  // No release, or compareVersions ranks the installed version equal to or above the release,
  // means nothing to offer.
  if (!release || compareVersions(installed, release->version) >= 0) {
    co_return AppUpdateCheckResult{upToDate, std::nullopt};
  }
  // A mandatory release skips the dismissed check, so dismissing never suppresses a forced update.
  if (release->isMandatory) co_return AppUpdateCheckResult{forceUpdate, std::move(release)};
  auto read = store->getString(AppUpdateChecker::kDismissedVersionKey);
  auto dismissed = co_await read;
  // Only an exact text match suppresses the offer: dismissing "2.1.0" still lets "2.2.0" through
  // as updateAvailable.
  if (dismissed && *dismissed == release->version) {
    co_return AppUpdateCheckResult{upToDate, std::nullopt};
  }
  co_return AppUpdateCheckResult{updateAvailable, std::move(release)};
}

// The installed version, asked once when the stream is listened to.
Task<void> askInstalledVersion(std::shared_ptr<VersionLookup> lookup,
                               StreamController<std::string> out) {
  try {
    auto asked = lookup->installedVersion();
    auto version = co_await asked;
    out.add(std::move(version));
  } catch (...) {
    // Catches both a synchronous throw from installedVersion and a failed await; close then ends
    // the stream after that single error.
    out.addError(std::current_exception());
  }
  out.close();
}

}  // namespace

std::string toString(AppUpdateStatus status) {
  switch (status) {
    case AppUpdateStatus::upToDate:
      return "AppUpdateStatus.upToDate";
    case AppUpdateStatus::updateAvailable:
      return "AppUpdateStatus.updateAvailable";
    case AppUpdateStatus::forceUpdate:
      return "AppUpdateStatus.forceUpdate";
  }
  // Reached only for values outside the enumerators, e.g. static_cast<AppUpdateStatus>(7) gives
  // "AppUpdateStatus.7".
  return "AppUpdateStatus." + std::to_string(static_cast<int>(status));
}

AppUpdateChecker::AppUpdateChecker(AppReleaseService releaseService,
                                   std::shared_ptr<KeyValueStore> store,
                                   std::shared_ptr<VersionLookup> versionLookup)
    : _releaseService(std::move(releaseService)),
      store_(std::move(store)),
      versionLookup_(std::move(versionLookup)) {}

Stream<AppUpdateCheckResult> AppUpdateChecker::watch() const {
  auto lookup = versionLookup_;
  auto installed =
      Stream<std::string>::create([lookup](StreamController<std::string> out) -> CancelAction {
        // The task is detached and reports only through the controller; the null cancel action
        // means there is nothing to stop on cancel.
        askInstalledVersion(lookup, std::move(out)).detach();
        return nullptr;
      });
  // A failed lookup is the one error before the end: the catalogue is then never listened to.
  // Each release waits for its store read before the next is decided (asyncMap keeps order).
  auto releases = _releaseService.watch();
  // The lambdas capture copies of the shared pointers, not this, so the returned stream does not
  // rely on the checker staying alive.
  auto store = store_;
  return switchMap(installed, [releases, store](const std::string& version) {
    return asyncMap(releases, [store, version](const std::optional<AppReleaseInfo>& release) {
      return decide(store, version, release);
    });
  });
}

Task<void> AppUpdateChecker::dismissOptionalUpdate(std::string version) const {
  // Uses the same key that decide reads, so the next catalogue value for this version is reported
  // as upToDate.
  return store_->setString(kDismissedVersionKey, version);
}

}  // namespace tevano
