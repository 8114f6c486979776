// A stand-in for the engine's embedding library on plain Win32: the view is an ordinary child
// window, a forced redraw presents one "frame" through the message loop, and everything the
// host asks of it goes into a journal that tests read.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_engine_control.h"
#include "tevano/engine/plugin_registrar.h"
#include "tevano/engine/view_controller.h"

// The registrar's name is kept so that the journal's channel entries show which plug-in set each
// one up.
struct EngineMessenger {
  std::string registrarName;
  std::map<std::string, std::pair<EngineMessageHandler, void*>> handlers;
};

// Each registrar owns its own messenger, so channel handlers are kept per plug-in.
struct EnginePluginRegistrar {
  EngineMessenger messenger;
};

namespace tevano::engine {
namespace {

// Private messages: kPresentFrame goes to the view window and kLoopProbe to the parking window.
constexpr UINT kPresentFrame = WM_APP + 1;
constexpr UINT kLoopProbe = WM_APP + 2;
constexpr wchar_t kViewClass[] = L"TevanoTestEngineView";
constexpr wchar_t kParkingClass[] = L"TevanoTestEngineParking";

// Only failView, closeAfterFirstFrame and journalFile come from the environment; monitorDpi and
// handledMessages change only through the testing setters.
struct Settings {
  bool failView = false;
  bool closeAfterFirstFrame = false;
  UINT monitorDpi = 96;
  std::map<UINT, LRESULT> handledMessages;
  std::string journalFile;
};

// Only the exact text "1" turns a flag on; "true" or "yes" leave it off.
bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

Settings settingsFromEnvironment() {
  Settings settings;
  settings.failView = envFlag("TEVANO_TEST_ENGINE_FAIL_VIEW");
  settings.closeAfterFirstFrame = envFlag("TEVANO_TEST_ENGINE_CLOSE_AFTER_FIRST_FRAME");
  if (const char* file = std::getenv("TEVANO_TEST_ENGINE_JOURNAL")) settings.journalFile = file;
  return settings;
}

Settings& settings() {
  // Made on the first call. testing::Reset replaces it with a fresh read of the environment, which
  // drops anything the setters changed.
  static Settings value = settingsFromEnvironment();
  return value;
}

std::vector<std::string>& journal() {
  static std::vector<std::string> entries;
  return entries;
}

// Shared by the controller, the C messenger functions and the testing accessors. currentView holds
// the most recent controller's view and is cleared by its destructor.
int framesPresented = 0;
HWND currentView = nullptr;

// Every entry also goes to the in-memory journal, whether or not a journal file is set.
void record(std::string entry) {
  if (!settings().journalFile.empty()) {
    // Appended at once, so the entries survive however the process ends.
    if (FILE* file = std::fopen(settings().journalFile.c_str(), "ab")) {
      std::fprintf(file, "%s\n", entry.c_str());
      std::fclose(file);
    }
  }
  journal().push_back(std::move(entry));
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

std::string hex(UINT message) {
  char buffer[16];
  // Gives at least four uppercase hex digits, so WM_CLOSE (0x10) becomes "0x0010".
  std::snprintf(buffer, sizeof buffer, "0x%04X", message);
  return buffer;
}

std::string flag(bool value) {
  return value ? "1" : "0";
}

class TestView;

class TestEngine final : public Engine {
 public:
  EnginePluginRegistrarRef RegistrarFor(const std::string& pluginName) override {
    // Every request is journaled, repeats included, but a name's registrar is made only once.
    record("registrar " + pluginName);
    auto& registrar = registrars_[pluginName];
    if (!registrar) {
      registrar = std::make_unique<EnginePluginRegistrar>();
      registrar->messenger.registrarName = pluginName;
    }
    return registrar.get();
  }

  void ReloadSystemFonts() override { record("fonts-reloaded"); }

  void CallAfterNextFrame(std::function<void()> callback) override {
    // Nothing draws on its own: the callbacks wait until a ForceRedraw posts a frame to the view.
    afterNextFrame_.push_back(std::move(callback));
  }

  std::vector<std::function<void()>> takeFrameCallbacks() {
    // The list is emptied before the callbacks run, so a callback added during a frame waits for
    // the following one.
    return std::exchange(afterNextFrame_, {});
  }

 private:
  std::map<std::string, std::unique_ptr<EnginePluginRegistrar>> registrars_;
  std::vector<std::function<void()>> afterNextFrame_;
};

}  // namespace

struct ViewController::State {
  TestEngine engine;
  HWND parking = nullptr;
  HWND viewWindow = nullptr;
  std::unique_ptr<View> view;

  void presentFrame();
};

namespace {

class TestView final : public View {
 public:
  explicit TestView(HWND window) : window_(window) {}
  HWND NativeWindow() const override { return window_; }

 private:
  HWND window_;
};

bool visible(HWND view) {
  // Checks the top-level ancestor. While the view sits under the hidden parking window this is 0;
  // once a host adopts the view and shows its window it is 1.
  return IsWindowVisible(GetAncestor(view, GA_ROOT)) != FALSE;
}

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The user data is still zero for messages that arrive before WM_NCCREATE stores it, which is
  // why the frame case checks for null.
  auto* state = reinterpret_cast<ViewController::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_SIZE:
      // For WM_SIZE the low and high words of lparam are the client width and height, so the entry
      // reads "view-moved 1280x720".
      record("view-moved " + std::to_string(LOWORD(lparam)) + "x" + std::to_string(HIWORD(lparam)));
      return 0;
    case kPresentFrame:
      if (state != nullptr) state->presentFrame();
      return 0;
    case WM_DESTROY:
      record("view-destroyed");
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK parkingProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // This arrives only when some loop dispatches the parking window's posted messages, so the entry
  // shows that the host ran a message loop.
  if (message == kLoopProbe) {
    record("message-loop");
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&viewProcedure), &module);
  return module;
}

void registerClasses() {
  static bool registered = false;
  if (registered) return;
  HINSTANCE module = thisModule();
  WNDCLASSEXW viewClass{};
  viewClass.cbSize = sizeof viewClass;
  viewClass.lpfnWndProc = viewProcedure;
  viewClass.hInstance = module;
  viewClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  viewClass.lpszClassName = kViewClass;
  RegisterClassExW(&viewClass);
  WNDCLASSEXW parkingClass{};
  parkingClass.cbSize = sizeof parkingClass;
  parkingClass.lpfnWndProc = parkingProcedure;
  parkingClass.hInstance = module;
  parkingClass.lpszClassName = kParkingClass;
  RegisterClassExW(&parkingClass);
  registered = true;
}

}  // namespace

void ViewController::State::presentFrame() {
  ++framesPresented;
  // Visibility is journaled before and after the callbacks, so a test can see whether a callback
  // showed the host window; normal=1 means the root is neither minimized nor maximized.
  record("frame visible=" + flag(visible(viewWindow)));
  for (auto& callback : engine.takeFrameCallbacks()) callback();
  HWND root = GetAncestor(viewWindow, GA_ROOT);
  record("after-frame visible=" + flag(visible(viewWindow)) +
         " normal=" + flag(IsIconic(root) == FALSE && IsZoomed(root) == FALSE));
  // The close is posted only for the first frame and only once a host has adopted the view; a root
  // equal to the parking window means it has not.
  if (framesPresented == 1 && settings().closeAfterFirstFrame && root != parking) {
    PostMessageW(root, WM_CLOSE, 0, 0);
  }
}

ViewController::ViewController(int width, int height, const EngineProject& project)
    : state_(std::make_unique<State>()) {
  record("project assets=" + utf8(project.assetFolderPath) + " icu=" + utf8(project.icuDataPath) +
         " app=" + utf8(project.appLibraryPath));
  for (const auto& argument : project.entrypointArguments) record("argument " + argument);
  record("view-controller " + std::to_string(width) + "x" + std::to_string(height));
  registerClasses();
  HINSTANCE module = thisModule();
  // The view lives under a hidden window of the engine's own until the host adopts it.
  state_->parking = CreateWindowExW(0, kParkingClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, module, nullptr);
  // Posted before the failView check, so the loop probe is journaled even when making the view
  // fails.
  PostMessageW(state_->parking, kLoopProbe, 0, 0);
  if (settings().failView) {
    std::fputs("test engine: could not create the view\n", stderr);
    record("view-failed");
    // engine() still returns the member engine, but view() returns null because viewWindow and
    // view stay unset.
    return;
  }
  state_->viewWindow = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width,
                                       height, state_->parking, nullptr, module, state_.get());
  state_->view = std::make_unique<TestView>(state_->viewWindow);
  currentView = state_->viewWindow;
}

ViewController::~ViewController() {
  HWND view = state_->viewWindow;
  HWND parent = view != nullptr ? GetParent(view) : nullptr;
  // The host counts as alive only if the view was moved to a parent other than the parking window
  // and that parent still exists. The state is recorded before anything is destroyed.
  bool hostAlive = parent != nullptr && parent != state_->parking && IsWindow(parent);
  record("engine-destroyed view-alive=" + flag(view != nullptr && IsWindow(view)) +
         " host-window-alive=" + flag(hostAlive));
  // Destroying the view sends WM_DESTROY, which records "view-destroyed" after the entry above.
  if (view != nullptr && IsWindow(view)) DestroyWindow(view);
  if (state_->parking != nullptr) DestroyWindow(state_->parking);
  currentView = nullptr;
}

Engine* ViewController::engine() const {
  return &state_->engine;
}

View* ViewController::view() const {
  return state_->view.get();
}

void ViewController::ForceRedraw() {
  record("redraw");
  // Frames are presented asynchronously, like a real engine's.
  if (state_->viewWindow != nullptr) PostMessageW(state_->viewWindow, kPresentFrame, 0, 0);
}

std::optional<LRESULT> ViewController::OfferTopLevelMessage(HWND, UINT message, WPARAM, LPARAM) {
  // Every offer is journaled. A message set with SetHandledMessage returns its configured result;
  // any other returns nullopt, which leaves the message to the host.
  record("offer " + hex(message));
  auto handled = settings().handledMessages.find(message);
  if (handled == settings().handledMessages.end()) return std::nullopt;
  record("handled " + hex(message));
  return handled->second;
}

UINT MonitorDpi(HMONITOR) {
  return settings().monitorDpi;
}

// Does nothing here; the journal shows no entry for it.
void ResyncOutputStreams() {}

namespace testing {

void Reset() {
  settings() = settingsFromEnvironment();
  journal().clear();
  // Resetting the frame count lets closeAfterFirstFrame act again on the next first frame;
  // currentView is left as it was.
  framesPresented = 0;
}

void SetFailView(bool fail) {
  settings().failView = fail;
}
void SetCloseAfterFirstFrame(bool close) {
  settings().closeAfterFirstFrame = close;
}
void SetMonitorDpi(UINT dpi) {
  settings().monitorDpi = dpi;
}
void SetHandledMessage(UINT message, LRESULT result) {
  // Calling this again for the same message replaces its result.
  settings().handledMessages[message] = result;
}
std::vector<std::string> Journal() {
  // Returns a copy, so later records do not change what the caller holds.
  return journal();
}
void Record(const std::string& entry) {
  record(entry);
}
HWND CurrentView() {
  return currentView;
}
int FramesPresented() {
  return framesPresented;
}

}  // namespace testing
}  // namespace tevano::engine

using tevano::engine::record;

extern "C" {

EngineMessengerRef EnginePluginRegistrarGetMessenger(EnginePluginRegistrarRef registrar) {
  return &registrar->messenger;
}

void EngineMessengerSetHandler(EngineMessengerRef messenger, const char* channel,
                               EngineMessageHandler handler, void* userData) {
  HWND view = tevano::engine::currentView;
  HWND parent = view != nullptr ? GetParent(view) : nullptr;
  // Whether the host had already adopted the view when this channel was set up.
  wchar_t className[64] = L"";
  if (parent != nullptr) GetClassNameW(parent, className, 64);
  // A view whose parent is the parking class, or that has no view or parent at all, counts as not
  // attached; any other parent means the host had adopted it.
  bool attached = parent != nullptr && std::wstring(className) != tevano::engine::kParkingClass;
  record("channel " + messenger->registrarName + " " + channel +
         " attached=" + (attached ? "1" : "0"));
  if (handler == nullptr) {
    messenger->handlers.erase(channel);
  } else {
    messenger->handlers[channel] = {handler, userData};
  }
}
}
