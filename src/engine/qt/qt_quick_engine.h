#pragma once

// What the Qt Quick engine does the same on Linux and on Windows: the plug-in registrars with
// their messenger, the next-frame callbacks of its view, and the loading of the app library.

#include <QPointer>
#include <QQuickView>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tevano/engine/plugin_registrar.h"
#include "tevano/engine/qt/app_entry.h"

struct EngineMessenger {
  struct Handler {
    EngineMessageHandler handler;
    void* userData;
  };
  std::map<std::string, Handler> handlers;
};

struct EnginePluginRegistrar {
  std::string name;
  EngineMessenger* messenger;
};

namespace tevano::engine::internal {

// One line on standard error when TEVANO_ENGINE_TRACE is set.
void trace(const std::string& line);

class EngineCore {
 public:
  explicit EngineCore(QQuickView* view) : view_(view) {}

  EnginePluginRegistrarRef registrarFor(const std::string& pluginName);
  void reloadSystemFonts();
  // Runs the callback once the view has drawn its next frame; a view that is not shown yet
  // draws that frame offscreen.
  void callAfterNextFrame(std::function<void()> callback);

 private:
  void arm();
  void fire();

  QPointer<QQuickView> view_;
  EngineMessenger messenger_;
  std::map<std::string, std::unique_ptr<EnginePluginRegistrar>> registrars_;
  std::vector<std::function<void()>> pending_;
  bool armed_ = false;
};

// The engine behind either platform's client API: EngineBase is that API's Engine.
template <class EngineBase>
class QtQuickEngine final : public EngineBase {
 public:
  explicit QtQuickEngine(QQuickView* view) : core_(view) {}

  EnginePluginRegistrarRef RegistrarFor(const std::string& pluginName) override {
    return core_.registrarFor(pluginName);
  }
  void ReloadSystemFonts() override { core_.reloadSystemFonts(); }
  void CallAfterNextFrame(std::function<void()> callback) override {
    core_.callAfterNextFrame(std::move(callback));
  }

 private:
  EngineCore core_;
};

struct AppLibrary {
  TevanoAppMainFunction main = nullptr;
  TevanoAppStopFunction stop = nullptr;
};

// A relative path is taken from the executable's folder.
QString resolvedPath(const QString& path);

// Loads the app library and finds its entry point; a failure is reported on standard error.
// The library is never unloaded: the app's types stay registered with Qt until the process ends.
std::optional<AppLibrary> loadAppLibrary(const QString& path);

}  // namespace tevano::engine::internal
