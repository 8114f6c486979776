// The Qt Quick engine on Windows, behind the engine's Win32 client API: the view is a child
// window of the engine's own, which the host adopts as its content view; Qt draws into a
// QQuickView embedded in it. Qt's events arrive through the host's message loop (Qt's event
// dispatcher works on thread messages and its own hidden window), so the host runs no Qt loop.

#include <windows.h>

#include <shellscalingapi.h>

#include <QColor>
#include <QGuiApplication>
#include <QQuickView>
#include <QWindow>
#include <cstdio>
#include <iostream>

#include "automation.h"
#include "qt_quick_engine.h"
#include "tevano/engine/view_controller.h"

namespace tevano::engine {
namespace {

constexpr wchar_t kParkingClass[] = L"TevanoEngineParking";
constexpr wchar_t kViewClass[] = L"TevanoEngineView";

HMODULE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&thisModule), &module);
  return module;
}

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                       nullptr, nullptr);
  return result;
}

// One Qt application for the process, made by the first engine. It stays until the process
// ends: the app library is never unloaded and keeps Qt objects of its own until then.
QGuiApplication* ensureApplication(const std::vector<std::string>& arguments) {
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return existing;
  }
  static std::vector<std::string> storage;
  static std::vector<char*> argv;
  static int argc = 0;
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  storage.push_back(toUtf8(program));
  std::string traced = "arguments";
  for (const auto& argument : arguments) {
    storage.push_back(argument);
    traced += " <" + argument + ">";
  }
  internal::trace(traced);
  for (auto& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  argc = static_cast<int>(storage.size());
  QGuiApplication::setOrganizationName(QStringLiteral("Tevano"));
  QGuiApplication::setApplicationName(QStringLiteral("Tevano"));
  // The host's message loop drives Qt; nothing here ever calls exec().
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // One thread draws: a render thread waits on the GUI thread while the view sits in the
  // host's window, hidden, and the app's screens change little (a clock and a progress bar).
  if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
  auto* app = new QGuiApplication(argc, argv.data());  // NOLINT: lives until the process ends
  // Qt's Windows event dispatcher makes its message window, which carries its timers and
  // posted events, in its first processEvents(); the host's loop never calls it, so it is made
  // here, once.
  QCoreApplication::processEvents();
  return app;
}

using QtQuickEngine = internal::QtQuickEngine<Engine>;

class QtQuickEngineView final : public View {
 public:
  explicit QtQuickEngineView(HWND window) : window_(window) {}
  HWND NativeWindow() const override { return window_; }

 private:
  HWND window_;
};

}  // namespace

struct ViewController::State {
  HWND parking = nullptr;
  HWND viewWindow = nullptr;
  std::unique_ptr<QWindow> container;
  std::unique_ptr<QQuickView> window;
  std::unique_ptr<QtQuickEngine> engine;
  std::unique_ptr<QtQuickEngineView> view;
  std::unique_ptr<Automation> automation;
  TevanoAppStopFunction stop = nullptr;

  // The Qt view follows the size of the engine's child window, in Qt's logical pixels.
  void fitView() {
    if (!window || !viewWindow) return;
    RECT area{};
    GetClientRect(viewWindow, &area);
    const qreal ratio = window->devicePixelRatio() > 0 ? window->devicePixelRatio() : 1.0;
    window->setGeometry(0, 0, qRound((area.right - area.left) / ratio),
                        qRound((area.bottom - area.top) / ratio));
  }
};

namespace {

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<ViewController::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_SIZE:
      if (state) state->fitView();
      return 0;
    case WM_SETFOCUS:
      // Keys go to the Qt window inside.
      if (state && state->window) SetFocus(reinterpret_cast<HWND>(state->window->winId()));
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void registerClasses() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW parking{};
  parking.cbSize = sizeof(parking);
  parking.lpfnWndProc = DefWindowProcW;
  parking.hInstance = thisModule();
  parking.lpszClassName = kParkingClass;
  RegisterClassExW(&parking);
  WNDCLASSEXW view{};
  view.cbSize = sizeof(view);
  view.style = CS_HREDRAW | CS_VREDRAW;
  view.lpfnWndProc = viewProcedure;
  view.hInstance = thisModule();
  view.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  view.lpszClassName = kViewClass;
  RegisterClassExW(&view);
  registered = true;
}

}  // namespace

ViewController::ViewController(int width, int height, const EngineProject& project)
    : state_(std::make_unique<State>()) {
  ensureApplication(project.entrypointArguments);
  auto app = internal::loadAppLibrary(QString::fromStdWString(project.appLibraryPath));
  if (!app) return;
  state_->stop = app->stop;

  registerClasses();
  // The view lives under a hidden window of the engine's own until the host adopts it.
  state_->parking = CreateWindowExW(0, kParkingClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, thisModule(), nullptr);
  state_->viewWindow = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN,
                                       0, 0, width, height, state_->parking, nullptr,
                                       thisModule(), state_.get());
  if (!state_->parking || !state_->viewWindow) {
    std::cerr << "Engine: the view window could not be made (" << GetLastError() << ")\n";
    return;
  }

  state_->container.reset(QWindow::fromWinId(reinterpret_cast<WId>(state_->viewWindow)));
  state_->window = std::make_unique<QQuickView>(state_->container.get());
  state_->window->setColor(QColor(0xF4, 0xF6, 0xFA));
  state_->fitView();
  state_->window->show();
  state_->engine = std::make_unique<QtQuickEngine>(state_->window.get());
  state_->view = std::make_unique<QtQuickEngineView>(state_->viewWindow);
  state_->automation = Automation::fromEnvironment(state_->window.get());
  app->main(state_->window.get());
}

ViewController::~ViewController() {
  state_->automation.reset();
  if (state_->stop) state_->stop();
  state_->view.reset();
  state_->engine.reset();
  state_->window.reset();
  state_->container.reset();
  if (state_->viewWindow) DestroyWindow(state_->viewWindow);
  if (state_->parking) DestroyWindow(state_->parking);
}

Engine* ViewController::engine() const {
  return state_->engine.get();
}

View* ViewController::view() const {
  return state_->view.get();
}

void ViewController::ForceRedraw() {
  if (state_->window) state_->window->update();
}

std::optional<LRESULT> ViewController::OfferTopLevelMessage(HWND, UINT, WPARAM, LPARAM) {
  // Qt handles the messages of its own windows; the top-level window's are the host's.
  return std::nullopt;
}

UINT MonitorDpi(HMONITOR monitor) {
  UINT x = USER_DEFAULT_SCREEN_DPI;
  UINT y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return USER_DEFAULT_SCREEN_DPI;
  return x;
}

void ResyncOutputStreams() {
  // The C streams were pointed at the new console by the host; the C++ ones follow them.
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
}

}  // namespace tevano::engine
