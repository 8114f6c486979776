/*
 * Reports the installed version as the build's product version, cut before any "+" build suffix,
 * and fails the task when nothing is left.
 */
#include "platform/qt/qt_version_lookup.h"

#include <stdexcept>
#include <utility>

#include "platform/qt/build_settings.h"

namespace tevano {

QtVersionLookup::QtVersionLookup() : QtVersionLookup(build_settings::kProductVersion) {}

QtVersionLookup::QtVersionLookup(std::string productVersion)
    : productVersion_(std::move(productVersion)) {}

Task<std::string> QtVersionLookup::installedVersion() {
  // A build number after "+" is not part of the version.
  auto version = productVersion_.substr(0, productVersion_.find('+'));
  // find gives npos when there is no "+", so substr keeps the whole string; a version that starts
  // with "+" leaves nothing and fails here.
  if (version.empty()) {
    return Task<std::string>::failure(
        std::make_exception_ptr(std::runtime_error("the build carries no product version")));
  }
  return Task<std::string>::ready(std::move(version));
}

}  // namespace tevano
