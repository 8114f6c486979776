#pragma once

#include <string>

#include "base/async/task.h"

namespace tevano {

// Opens a link in the user's default browser (an external application).
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;

  // Fails when the link is refused or nothing could open it.
  virtual Task<void> open(std::string url) = 0;
};

}  // namespace tevano
