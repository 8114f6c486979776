#pragma once

#include <string>
#include <string_view>

#include "platform/version_lookup.h"

namespace tevano {

// The installed version of the desktop (Linux) build: the build's product version.
class QtVersionLookup final : public VersionLookup {
 public:
  QtVersionLookup();
  // Tests may give another product version.
  explicit QtVersionLookup(std::string productVersion);

  Task<std::string> installedVersion() override;

 private:
  std::string productVersion_;
};

}  // namespace tevano
