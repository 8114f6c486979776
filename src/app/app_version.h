#pragma once

#include <string>

#include "base/async/task.h"
#include "platform/version_lookup.h"

namespace tevano {

// "v" followed by the installed version; empty until initAppVersion has run.
const std::string& appVersionLabel();

// Asks the lookup for the installed version and sets the label. A failure of the lookup
// passes to the caller and leaves the label as it was.
Task<void> initAppVersion(std::shared_ptr<VersionLookup> lookup);

}  // namespace tevano
