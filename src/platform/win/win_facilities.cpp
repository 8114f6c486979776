/*
 * Wraps the synchronous Windows helpers in coroutine tasks; a refused hold or release throws, and
 * so does a failed version read.
 */
#include "platform/win/win_facilities.h"

#include <stdexcept>

#include "platform/win/executable_version.h"
#include "platform/win/keep_awake_win.h"

namespace tevano {

Task<void> WinKeepAwake::enable() {
  if (!holdSystemAwake(true)) throw std::runtime_error("Windows refused to hold the PC awake");
  co_return;
}

Task<void> WinKeepAwake::disable() {
  if (!holdSystemAwake(false)) throw std::runtime_error("Windows refused to release the PC");
  co_return;
}

Task<std::string> ExecutableVersionLookup::installedVersion() {
  co_return readInstalledVersion();
}

}  // namespace tevano
