/*
 * Owns one top-level Win32 window per object. It registers the shared window class on first
 * creation and creates the window hidden, scaled for the DPI of the monitor at its origin. Each
 * message goes through WindowProcedure to the object's virtual HandleMessage. Subclasses hook in
 * through OnCreated and OnDestroying, and place a content view that the window keeps sized to its
 * client area and focused. The class is unregistered only once liveWindowCount shows no object
 * left.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "resources/resource.h"
#include "tevano/engine/view_controller.h"

namespace tevano::host {

SetWindowAttributeFunction setWindowAttribute = &DwmSetWindowAttribute;
int liveWindowCount = 0;

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkModeAttribute = 20;
constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Scales the non-client area with the DPI; the entry point is missing before Windows 10 1607.
void EnableNonClientDpiScalingIfAvailable(HWND window) {
  // The function is looked up at run time, so the program still runs where it does not exist;
  // FreeLibrary balances this LoadLibraryW.
  HMODULE user32 = LoadLibraryW(L"User32.dll");
  if (user32 == nullptr) return;
  using EnableFunction = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableFunction>(
      reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
  FreeLibrary(user32);
}

}  // namespace

WindowClassRegistry& WindowClassRegistry::instance() {
  static WindowClassRegistry registry;
  return registry;
}

void ApplyTitleBarTheme(HWND window) {
  DWORD lightTheme = 0;
  DWORD size = sizeof lightTheme;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme",
                                RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
  // Without the value, the title bar is left as it is.
  if (status != ERROR_SUCCESS) return;
  // AppsUseLightTheme of 0 means dark apps, so dark mode is turned on; any other value turns it
  // off.
  BOOL dark = lightTheme == 0 ? TRUE : FALSE;
  setWindowAttribute(window, kImmersiveDarkModeAttribute, &dark, sizeof dark);
}

Win32Window::Win32Window() {
  ++liveWindowCount;
}

Win32Window::~Win32Window() {
  // Counting down first lets the DestroyNativeWindow below unregister the class when this was the
  // last object.
  --liveWindowCount;
  DestroyNativeWindow();
}

bool Win32Window::CreateNativeWindow(const std::wstring& title, const Point& origin,
                                     const Size& size) {
  // Destroys a window this object made earlier. The class stays registered, because this object
  // still counts as live.
  DestroyNativeWindow();

  WindowClassRegistry& registry = WindowClassRegistry::instance();
  if (!registry.isRegistered) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kWindowClassName;
    RegisterClassExW(&windowClass);
    registry.isRegistered = true;
  }

  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  // At 144 DPI the scale is 1.5, so 1280 by 720 at 10,10 becomes 1920 by 1080 at 15,15; fractions
  // are cut off.
  double scale = engine::MonitorDpi(monitor) / 96.0;
  auto scaled = [scale](int32_t value) { return static_cast<int>(value * scale); };

  // Without WS_VISIBLE the window starts hidden. Passing this lets WM_NCCREATE link the handle to
  // the object.
  HWND window = CreateWindowExW(
      0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scaled(origin.x), scaled(origin.y),
      scaled(size.width), scaled(size.height), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;

  ApplyTitleBarTheme(window);
  return OnCreated();
}

void Win32Window::DestroyNativeWindow() {
  // The subclass tears down first. DestroyWindow then delivers WM_DESTROY, whose base handler
  // clears the handle and re-enters this method. OnDestroying can therefore run twice, and
  // overrides must tolerate that.
  OnDestroying();
  if (windowHandle != nullptr) {
    DestroyWindow(windowHandle);
    windowHandle = nullptr;
  }
  // Only reached with a zero count from the destructor, after the last object counted itself down.
  if (liveWindowCount == 0) {
    UnregisterClassW(kWindowClassName, nullptr);
    WindowClassRegistry::instance().isRegistered = false;
  }
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    // The object pointer is stored for every later message. windowHandle is set here so that
    // messages sent before CreateWindowExW returns already see the handle.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    EnableNonClientDpiScalingIfAvailable(window);
    self->windowHandle = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Messages before WM_NCCREATE find no object yet.
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->HandleMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Clearing the handle first keeps the DestroyNativeWindow call below from destroying the
      // window a second time.
      windowHandle = nullptr;
      DestroyNativeWindow();
      if (exitOnClose) PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Moves and resizes to the rectangle Windows suggests for the new DPI, keeping the Z order
      // and activation.
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      // Keeps the content view filling the whole client area.
      if (contentView != nullptr) {
        RECT area = ClientArea();
        MoveWindow(contentView, area.left, area.top, area.right - area.left, area.bottom - area.top,
                   TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (contentView != nullptr) SetFocus(contentView);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(window);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::OnCreated() {
  return true;
}

void Win32Window::OnDestroying() {}

void Win32Window::AttachContentView(HWND view) {
  contentView = view;
  SetParent(view, windowHandle);
  RECT area = ClientArea();
  MoveWindow(view, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  SetFocus(view);
}

bool Win32Window::ShowNormal() {
  // ShowWindow returns nonzero when the window was already visible.
  return ShowWindow(windowHandle, SW_SHOWNORMAL) != FALSE;
}

void Win32Window::SetExitOnClose(bool exit) {
  exitOnClose = exit;
}

RECT Win32Window::ClientArea() const {
  RECT area{};
  GetClientRect(windowHandle, &area);
  return area;
}

}  // namespace tevano::host
