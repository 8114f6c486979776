/*
 * Keeps the version label in a function-local static, so it exists on first use and changes only
 * when initAppVersion succeeds.
 */
#include "app/app_version.h"

namespace tevano {
namespace {

std::string& label() {
  static std::string value;
  return value;
}

}  // namespace

const std::string& appVersionLabel() {
  return label();
}

Task<void> initAppVersion(std::shared_ptr<VersionLookup> lookup) {
  auto version = co_await lookup->installedVersion();
  label() = "v" + version;
}

}  // namespace tevano
