/*
 * Reports the compiled-in product version, reduced by versionFromProductVersion, as a task that
 * has already completed; the default constructor passes the build's constant.
 */
#include "platform/build_version_lookup.h"

#include <utility>

#include "platform/build_version.h"
#include "platform/product_version.h"

namespace tevano {

BuildVersionLookup::BuildVersionLookup() : BuildVersionLookup(build_version::kProductVersion) {}

BuildVersionLookup::BuildVersionLookup(std::string productVersion)
    : productVersion_(std::move(productVersion)) {}

Task<std::string> BuildVersionLookup::installedVersion() {
  return Task<std::string>::ready(versionFromProductVersion(productVersion_));
}

}  // namespace tevano
