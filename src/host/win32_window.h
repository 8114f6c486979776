#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tevano::host {

// How DwmSetWindowAttribute is reached. The title-bar theme always goes through this pointer,
// which tests replace to see the call on systems where it has no visible effect.
using SetWindowAttributeFunction = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
extern SetWindowAttributeFunction setWindowAttribute;

// The number of Win32Window objects alive.
extern int liveWindowCount;

// Whether the window class is registered; made on first use.
class WindowClassRegistry {
 public:
  static WindowClassRegistry& instance();
  bool isRegistered = false;
};

inline constexpr wchar_t kWindowClassName[] = L"RUNNER_WIN32_WINDOW";

// Follows the user's light or dark app theme in the window's title bar.
void ApplyTitleBarTheme(HWND window);

// A top-level window sized for its monitor's DPI, holding one child window, the content view.
class Win32Window {
 public:
  struct Point {
    int32_t x;
    int32_t y;
  };
  struct Size {
    int32_t width;
    int32_t height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden. Origin and size are logical pixels at 96 DPI.
  bool CreateNativeWindow(const std::wstring& title, const Point& origin, const Size& size);
  void DestroyNativeWindow();

  // Makes the view the window's child, filling the client area, with keyboard focus.
  void AttachContentView(HWND view);
  // Returns whether the window was visible before.
  bool ShowNormal();
  // When set, destroying the window ends the thread's message loop.
  void SetExitOnClose(bool exit);
  RECT ClientArea() const;

  HWND GetHandle() const { return windowHandle; }

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  // Called at the end of a successful creation; false makes the creation fail.
  virtual bool OnCreated();
  // Called before the native window is destroyed.
  virtual void OnDestroying();

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) noexcept;

  bool exitOnClose = false;
  HWND windowHandle = nullptr;
  HWND contentView = nullptr;
};

}  // namespace tevano::host
