#pragma once

#include <string>

#include "platform/version_lookup.h"

namespace tevano {

// The installed version of a build whose product version is compiled in (the desktop build
// on Linux): the product version up to its first "+".
class BuildVersionLookup final : public VersionLookup {
 public:
  BuildVersionLookup();
  // Tests may give another product version.
  explicit BuildVersionLookup(std::string productVersion);

  Task<std::string> installedVersion() override;

 private:
  std::string productVersion_;
};

}  // namespace tevano
