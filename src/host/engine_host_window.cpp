/*
 * Ties the engine's view controller to the life of the top-level window. It is made in OnCreated
 * once the native window exists, sized to the client area, and released in OnDestroying before the
 * window goes. In between, each message is offered to the controller first, and the window shows
 * itself from a callback after the engine's next frame.
 */
#include "engine_host_window.h"

#include "native_plugins.h"

namespace tevano::host {

EngineHostWindow::EngineHostWindow(const engine::EngineProject& project) : project(project) {}

EngineHostWindow::~EngineHostWindow() {
  viewController.reset();
}

bool EngineHostWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;

  RECT area = ClientArea();
  viewController = std::make_unique<engine::ViewController>(area.right - area.left,
                                                            area.bottom - area.top, project);
  engine::Engine* engine = viewController->engine();
  engine::View* view = viewController->view();
  // Either one missing makes OnCreated false, so CreateNativeWindow reports failure.
  if (engine == nullptr || view == nullptr) return false;

  RegisterNativePlugins(*engine);
  AttachContentView(view->NativeWindow());
  // The window stays hidden until the app has drawn something.
  engine->CallAfterNextFrame([this] { ShowNormal(); });
  // Asks for a frame at once, so the show callback above has a frame to follow.
  viewController->ForceRedraw();
  return true;
}

void EngineHostWindow::OnDestroying() {
  // The engine goes before the native window, so it never draws into a dead window.
  if (viewController) {
    // Moving it out first leaves the member null while the controller is torn down. Messages
    // arriving meanwhile, and the second OnDestroying that WM_DESTROY causes, then find no
    // controller.
    std::unique_ptr<engine::ViewController> controller = std::move(viewController);
    controller.reset();
  }
  Win32Window::OnDestroying();
}

LRESULT EngineHostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                        LPARAM lparam) noexcept {
  if (viewController) {
    std::optional<LRESULT> result =
        viewController->OfferTopLevelMessage(window, message, wparam, lparam);
    if (result) return *result;
  }
  if (message == WM_FONTCHANGE && viewController) {
    viewController->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace tevano::host
