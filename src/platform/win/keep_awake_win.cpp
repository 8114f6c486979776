#include "platform/win/keep_awake_win.h"

#include <windows.h>

namespace tevano {

bool holdSystemAwake(bool on) {
  // ES_CONTINUOUS keeps the request until the next call; without the other flags it clears it.
  const EXECUTION_STATE flags =
      on ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED : ES_CONTINUOUS;
  return SetThreadExecutionState(flags) != 0;
}

}  // namespace tevano
