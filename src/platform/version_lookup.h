#pragma once

#include <string>

#include "base/async/task.h"

namespace tevano {

// The running build's installed version text: the product version up to its first "+"
// (2.1.1 for the product version 2.1.1+0). Fails when the build carries no version.
class VersionLookup {
 public:
  virtual ~VersionLookup() = default;
  virtual Task<std::string> installedVersion() = 0;
};

}  // namespace tevano
