#include <windows.h>

#include <objbase.h>

#include <utility>

#include "engine_host_window.h"
#include "tevano/engine/engine_project.h"
#include "utils.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // A console only where a developer needs one: the parent's, or a new one under a debugger.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
    tevano::host::AttachDebugConsole();
  }

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  tevano::engine::EngineProject project(L"data");
  project.entrypointArguments = tevano::host::CollectCommandLineArguments();

  tevano::host::EngineHostWindow window(project);
  if (!window.CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720})) {
    return 1;
  }
  window.SetExitOnClose(true);

  MSG message;
  // GetMessageW gives -1 on an error; that ends the loop too rather than spinning on it.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  CoUninitialize();
  return 0;
}
