#pragma once

#include <memory>

#include "tevano/engine/engine_project.h"
#include "tevano/engine/view_controller.h"
#include "win32_window.h"

namespace tevano::host {

// The main window: hosts the engine's view, registers the native plug-ins and shows itself
// with the engine's first frame.
class EngineHostWindow : public Win32Window {
 public:
  explicit EngineHostWindow(const engine::EngineProject& project);
  ~EngineHostWindow() override;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  bool OnCreated() override;
  void OnDestroying() override;

 private:
  engine::EngineProject project;
  // Present from OnCreated until OnDestroying; owns the engine and its view.
  std::unique_ptr<engine::ViewController> viewController;
};

}  // namespace tevano::host
