/*
 * Tests the base window: creation scaled by monitor DPI, a content view kept filling the client
 * area, focus on activation, showing, destruction and quit messages, and the shared window class.
 * The class stays registered while any window object lives. The title-bar theme is read from the
 * user's registry, and the resulting DWM call is captured by swapping the host's
 * setWindowAttribute pointer for RecordAttribute during each test. Each fixture resets the engine
 * hooks, which also supply the monitor DPI, and pumps pending messages at the end so destruction
 * messages are handled before the next test.
 */
#include "win32_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host_test_support.h"

namespace tevano::host {
namespace {

using testing::ChildRect;
using testing::PumpPending;
using testing::SameRect;
using testing::WindowRect;

// Asks the system, not the registry object, whether the class name is registered for this module.
bool ClassRegistered() {
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  return GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClassName, &info) != FALSE;
}

class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { engine::testing::Reset(); }
  void TearDown() override {
    PumpPending();
    engine::testing::Reset();
  }
};

struct DpiCase {
  UINT dpi;
  // Holds x, y, width and height, not a right-bottom rectangle.
  RECT expected;
};

class Win32WindowDpiTest : public Win32WindowTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(Win32WindowDpiTest, ScalesOriginAndSizeWithTheMonitorDpi) {
  engine::testing::SetMonitorDpi(GetParam().dpi);
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
  RECT rect = WindowRect(window.GetHandle());
  const RECT& expected = GetParam().expected;
  EXPECT_EQ(rect.left, expected.left);
  EXPECT_EQ(rect.top, expected.top);
  EXPECT_EQ(rect.right - rect.left, expected.right);
  EXPECT_EQ(rect.bottom - rect.top, expected.bottom);
  // Creation leaves the window hidden.
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
}

// {x, y, width, height}
INSTANTIATE_TEST_SUITE_P(Monitors, Win32WindowDpiTest,
                         ::testing::Values(DpiCase{96, {10, 10, 1280, 720}},
                                           DpiCase{120, {12, 12, 1600, 900}},
                                           DpiCase{144, {15, 15, 1920, 1080}},
                                           DpiCase{168, {17, 17, 2240, 1260}}),
                         [](const auto& param) { return std::to_string(param.param.dpi); });

TEST_F(Win32WindowTest, TakesTheSuggestedRectangleOnDpiChange) {
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
  RECT suggested{40, 50, 40 + 1600, 50 + 900};
  // The window takes the rectangle pointed to by lParam exactly, and the message returns 0.
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120),
                         reinterpret_cast<LPARAM>(&suggested)),
            0);
  EXPECT_TRUE(SameRect(WindowRect(window.GetHandle()), suggested));
}

TEST_F(Win32WindowTest, ContentViewFillsTheClientAreaAfterResizing) {
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
  // Any child window works as the content view. Its starting 10x10 size must be replaced by the
  // client area.
  HWND view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                              window.GetHandle(), nullptr, GetModuleHandleW(nullptr), nullptr);
  window.AttachContentView(view);
  EXPECT_TRUE(SameRect(ChildRect(view), window.ClientArea()));

  // Wide, tall and narrow sizes must each leave the view covering the whole client area.
  for (SIZE size : {SIZE{800, 600}, SIZE{1500, 400}, SIZE{300, 900}}) {
    SetWindowPos(window.GetHandle(), nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT area = window.ClientArea();
    EXPECT_GT(area.right, 0);
    EXPECT_TRUE(SameRect(ChildRect(view), area)) << size.cx << "x" << size.cy;
  }
}

TEST_F(Win32WindowTest, ActivationGivesTheContentViewKeyboardFocus) {
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {640, 480}));
  HWND view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                              window.GetHandle(), nullptr, GetModuleHandleW(nullptr), nullptr);
  window.AttachContentView(view);
  window.ShowNormal();
  // Focus is cleared first, so only the WM_ACTIVATE handling can put it on the view.
  SetFocus(nullptr);
  SendMessageW(window.GetHandle(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(GetFocus(), view);
}

TEST_F(Win32WindowTest, ShowNormalShowsTheWindowAndTellsWhetherItWasVisible) {
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {640, 480}));
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
  // ShowNormal returns whether the window was already visible: false the first time, true the
  // second.
  EXPECT_FALSE(window.ShowNormal());
  EXPECT_TRUE(IsWindowVisible(window.GetHandle()));
  EXPECT_FALSE(IsIconic(window.GetHandle()) || IsZoomed(window.GetHandle()));
  EXPECT_TRUE(window.ShowNormal());
}

TEST_F(Win32WindowTest, ClassIsRegisteredOnceAndUnregisteredWithTheLastWindowObject) {
  // No class may be registered before the first window object, so earlier tests must have released
  // theirs.
  ASSERT_FALSE(ClassRegistered());
  auto first = std::make_unique<Win32Window>();
  auto second = std::make_unique<Win32Window>();
  ASSERT_TRUE(first->CreateNativeWindow(L"one", {10, 10}, {320, 240}));
  // Both windows must share this class atom.
  ATOM atom = static_cast<ATOM>(GetClassLongPtrW(first->GetHandle(), GCW_ATOM));
  EXPECT_TRUE(WindowClassRegistry::instance().isRegistered);
  // The class carries the executable's icon 101.
  EXPECT_NE(GetClassLongPtrW(first->GetHandle(), GCLP_HICON), 0u);

  ASSERT_TRUE(second->CreateNativeWindow(L"two", {20, 20}, {320, 240}));
  EXPECT_EQ(static_cast<ATOM>(GetClassLongPtrW(second->GetHandle(), GCW_ATOM)), atom);

  // A window object without a native window still keeps the class.
  first->DestroyNativeWindow();
  EXPECT_EQ(first->GetHandle(), nullptr);
  EXPECT_TRUE(ClassRegistered());
  // Destroying the first object leaves the class registered, since the second object still exists.
  first.reset();
  EXPECT_TRUE(ClassRegistered());
  second.reset();
  // Destroying the last object unregisters the class and clears the registry flag.
  EXPECT_FALSE(ClassRegistered());
  EXPECT_FALSE(WindowClassRegistry::instance().isRegistered);

  // The next creation registers it again.
  Win32Window third;
  ASSERT_TRUE(third.CreateNativeWindow(L"three", {10, 10}, {320, 240}));
  EXPECT_TRUE(ClassRegistered());
}

TEST_F(Win32WindowTest, CreatingAgainReplacesTheWindow) {
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"one", {10, 10}, {320, 240}));
  HWND first = window.GetHandle();
  // Creating on an object that already has a window destroys the old window, and the class stays
  // registered.
  ASSERT_TRUE(window.CreateNativeWindow(L"two", {10, 10}, {320, 240}));
  EXPECT_FALSE(IsWindow(first));
  EXPECT_TRUE(IsWindow(window.GetHandle()));
  EXPECT_TRUE(ClassRegistered());
}

TEST_F(Win32WindowTest, DestroyingPostsTheQuitMessageOnlyWithExitOnClose) {
  for (bool exitOnClose : {false, true}) {
    // Clears any WM_QUIT left from the previous round, which would otherwise be counted for this
    // one.
    PumpPending();
    Win32Window window;
    ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {320, 240}));
    window.SetExitOnClose(exitOnClose);
    // The window is destroyed directly, without WM_CLOSE, and the object's handle must still be
    // cleared.
    DestroyWindow(window.GetHandle());
    EXPECT_EQ(window.GetHandle(), nullptr);
    MSG message;
    // Only WM_QUIT is looked for, and its exit code must be 0.
    bool quit = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    EXPECT_EQ(quit, exitOnClose);
    if (quit) {
      EXPECT_EQ(message.wParam, 0u);
    }
  }
}

// The title bar: the DWM call is seen through the host's setWindowAttribute pointer, since
// Wine draws no title bar of its own to look at.
struct AttributeCall {
  HWND window;
  DWORD attribute;
  BOOL value;
  DWORD size;
};
// Calls seen by RecordAttribute, cleared in SetUp and before each case.
std::vector<AttributeCall> attributeCalls;

// Records the call and reports success. The value is read as one BOOL.
HRESULT WINAPI RecordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  attributeCalls.push_back({window, attribute, *static_cast<const BOOL*>(value), size});
  return S_OK;
}

constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class TitleBarThemeTest : public Win32WindowTest {
 protected:
  void SetUp() override {
    Win32WindowTest::SetUp();
    attributeCalls.clear();
    // The real function pointer is saved and restored in TearDown, so later code reaches it again.
    previous_ = setWindowAttribute;
    setWindowAttribute = RecordAttribute;
  }
  void TearDown() override {
    setWindowAttribute = previous_;
    // Removing the value keeps a theme written here out of the next test.
    RemoveTheme();
    Win32WindowTest::TearDown();
  }
  static void SetTheme(DWORD light) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD,
                              &light, sizeof light),
              ERROR_SUCCESS);
  }
  static void RemoveTheme() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
  }

 private:
  SetWindowAttributeFunction previous_ = nullptr;
};

TEST_F(TitleBarThemeTest, FollowsAppsUseLightTheme) {
  struct Case {
    std::optional<DWORD> light;
    std::optional<BOOL> dark;
  };
  // AppsUseLightTheme 0 asks for a dark title bar (TRUE) and 1 for a light one (FALSE). A missing
  // value makes no call at all.
  for (Case c : {Case{0, TRUE}, Case{1, FALSE}, Case{std::nullopt, std::nullopt}}) {
    attributeCalls.clear();
    if (c.light) {
      SetTheme(*c.light);
    } else {
      RemoveTheme();
    }
    Win32Window window;
    ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {320, 240}));
    if (!c.dark) {
      EXPECT_TRUE(attributeCalls.empty()) << "missing value";
      continue;
    }
    // Exactly one call at creation, on this window, with a 4-byte value.
    ASSERT_EQ(attributeCalls.size(), 1u) << "AppsUseLightTheme=" << *c.light;
    EXPECT_EQ(attributeCalls[0].window, window.GetHandle());
    EXPECT_EQ(attributeCalls[0].attribute, 20u);
    EXPECT_EQ(attributeCalls[0].value, *c.dark);
    EXPECT_EQ(attributeCalls[0].size, 4u);
  }
}

TEST_F(TitleBarThemeTest, ValueOfAnotherTypeSetsNothing) {
  const wchar_t text[] = L"0";
  // A REG_SZ "0" is not taken as the theme value, so no attribute is set.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_SZ, text,
                            sizeof text),
            ERROR_SUCCESS);
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {320, 240}));
  EXPECT_TRUE(attributeCalls.empty());
}

TEST_F(TitleBarThemeTest, FollowsAThemeChangeAtTheNextColourisationMessage) {
  SetTheme(1);
  Win32Window window;
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {320, 240}));
  // Changing the registry alone makes no call. The window reads the theme again only on the
  // colourisation message.
  SetTheme(0);
  ASSERT_EQ(attributeCalls.size(), 1u);
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0), 0);
  ASSERT_EQ(attributeCalls.size(), 2u);
  // The second call follows the new value 0 and asks for a dark title bar.
  EXPECT_EQ(attributeCalls[1].value, TRUE);
}

}  // namespace
}  // namespace tevano::host
