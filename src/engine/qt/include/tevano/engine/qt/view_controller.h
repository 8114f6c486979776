#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tevano/engine/engine_export.h"
#include "tevano/engine/plugin_registrar.h"
#include "tevano/engine/qt/engine_project.h"

class QWindow;

namespace tevano::engine {

// A running engine: the app library loaded from the project, with its plug-in registrars.
class Engine {
 public:
  virtual ~Engine() = default;
  // The registrar for the plug-in of that name, made on first request.
  virtual EnginePluginRegistrarRef RegistrarFor(const std::string& pluginName) = 0;
  // Reads the installed system fonts again.
  virtual void ReloadSystemFonts() = 0;
  // Runs the callback once, after the engine has drawn its next frame. A view that is not
  // shown yet draws that frame offscreen, so a host can show its window only once it has one.
  virtual void CallAfterNextFrame(std::function<void()> callback) = 0;
};

// The window the engine draws into; the host shows it and gives it its title.
class View {
 public:
  virtual ~View() = default;
  virtual QWindow* NativeWindow() const = 0;
};

// Owns an engine and its view. Destroying the controller stops the app and destroys both.
class TEVANO_ENGINE_API ViewController {
 public:
  // Starts the engine for the project with a view of the given size in logical pixels (Qt
  // scales for the screen itself). Needs a QGuiApplication. When either cannot be made,
  // engine() or view() is null and the failure is reported on standard error.
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() const;
  View* view() const;

  // Draws a frame now, even when nothing changed.
  void ForceRedraw();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tevano::engine
