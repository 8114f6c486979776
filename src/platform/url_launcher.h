#pragma once

#include <stdexcept>
#include <string>

#include "base/async/task.h"

namespace tevano {

// A link the launcher would not open (not http or https, empty, malformed), or that the
// system could not hand to a browser.
class UrlLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens links in the user's default browser.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;

  // Completes once the link has been handed to the browser; fails with UrlLaunchError for a
  // link it refuses or cannot hand over.
  virtual Task<void> open(std::string url) = 0;
};

}  // namespace tevano
