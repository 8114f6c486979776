#pragma once

#include <string>

#include "platform/keep_awake.h"
#include "platform/version_lookup.h"

namespace tevano {

// KeepAwake on Windows: SetThreadExecutionState for the thread of the app's loop (every call
// of the app comes on that thread). A refusal fails the call.
class WinKeepAwake final : public KeepAwake {
 public:
  Task<void> enable() override;
  Task<void> disable() override;
};

// The installed version on Windows: the running executable's product version (its version
// resource) up to its first "+". A program without one fails with VersionLookupError.
class ExecutableVersionLookup final : public VersionLookup {
 public:
  Task<std::string> installedVersion() override;
};

}  // namespace tevano
