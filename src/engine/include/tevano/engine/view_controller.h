#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tevano/engine/engine_export.h"
#include "tevano/engine/engine_project.h"
#include "tevano/engine/plugin_registrar.h"

namespace tevano::engine {

// A running engine: the app library loaded from the project, with its plug-in registrars.
class Engine {
 public:
  virtual ~Engine() = default;
  // The registrar for the plug-in of that name, made on first request.
  virtual EnginePluginRegistrarRef RegistrarFor(const std::string& pluginName) = 0;
  // Reads the installed system fonts again (after WM_FONTCHANGE).
  virtual void ReloadSystemFonts() = 0;
  // Runs the callback once, after the engine has presented its next frame.
  virtual void CallAfterNextFrame(std::function<void()> callback) = 0;
};

// The child window the engine draws into.
class View {
 public:
  virtual ~View() = default;
  virtual HWND NativeWindow() const = 0;
};

// Owns an engine and its view. Destroying the controller destroys both.
class TEVANO_ENGINE_API ViewController {
 public:
  // Starts the engine for the project with a view of the given size in physical pixels.
  // When either cannot be made, engine() or view() is null and the failure is reported on
  // standard error.
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() const;
  View* view() const;

  // Draws a frame now, even when nothing changed.
  void ForceRedraw();

  // Gives the engine the first look at a message of the top-level window. A value means the
  // engine handled it and that is the window procedure's result.
  std::optional<LRESULT> OfferTopLevelMessage(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The DPI of a monitor as the engine sees it.
TEVANO_ENGINE_API UINT MonitorDpi(HMONITOR monitor);

// Points the engine's own logging at the process's current standard streams (after a console
// was allocated).
TEVANO_ENGINE_API void ResyncOutputStreams();

}  // namespace tevano::engine
