#pragma once

// Controls and observations of the test engine, for the host's tests. The test engine also
// reads its settings from the environment when its DLL loads, so that a test can drive a
// whole host process:
//   TEVANO_TEST_ENGINE_JOURNAL                  file that every journal entry is appended to
//   TEVANO_TEST_ENGINE_FAIL_VIEW=1              no view can be made
//   TEVANO_TEST_ENGINE_CLOSE_AFTER_FIRST_FRAME=1  post WM_CLOSE to the top-level window after
//                                               the first frame's callbacks ran

#include <windows.h>

#include <string>
#include <vector>

#include "tevano/engine/engine_export.h"

namespace tevano::engine::testing {

// Clears the journal and returns every setting to its default (from the environment).
TEVANO_ENGINE_API void Reset();

TEVANO_ENGINE_API void SetFailView(bool fail);
TEVANO_ENGINE_API void SetCloseAfterFirstFrame(bool close);
// What MonitorDpi answers for every monitor (96 by default).
TEVANO_ENGINE_API void SetMonitorDpi(UINT dpi);
// The message hook reports this message handled, with this result.
TEVANO_ENGINE_API void SetHandledMessage(UINT message, LRESULT result);

// Everything the engine saw, in order. Entries:
//   "project assets=<path> icu=<path> app=<path>"  then "argument <text>" per argument
//   "view-controller <width>x<height>"   "view-failed"   "redraw"
//   "registrar <name>"   "channel <registrar name> <channel> attached=<0|1>"
//   "offer <message as 0x%04X>"   "handled <message>"   "fonts-reloaded"
//   "view-moved <width>x<height>"   "frame visible=<0|1>"   "after-frame visible=<0|1>
//   normal=<0|1>" "message-loop"  (a message posted at start-up was dispatched) "engine-destroyed
//   view-alive=<0|1> host-window-alive=<0|1>"   "view-destroyed"
TEVANO_ENGINE_API std::vector<std::string> Journal();
// Adds an entry of the test's own, to order it against the engine's.
TEVANO_ENGINE_API void Record(const std::string& entry);

// The engine's view window while a view controller exists, else null.
TEVANO_ENGINE_API HWND CurrentView();
TEVANO_ENGINE_API int FramesPresented();

}  // namespace tevano::engine::testing
