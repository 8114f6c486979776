/*
 * Holds the engine code shared by both platforms. Tracing is switched on by an environment
 * variable. The C messenger functions keep each channel's handler in a map. EngineCore makes one
 * registrar per plug-in name when it is first asked for, and keeps it. Each registrar points at
 * the core's single messenger, so a channel name set up by one plug-in replaces another's handler.
 * callAfterNextFrame queues callbacks, arm picks one of three ways to wait for a frame, and fire
 * runs the whole queue.
 */
#include "qt_quick_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLibrary>
#include <QTimer>
#include <iostream>

namespace {

// With TEVANO_ENGINE_TRACE set, the engine says on standard error what its host and plug-ins
// asked of it, so a test of the whole program can follow it.
bool tracing() {
  // The variable is read once, on the first trace, and changing it later has no effect.
  static const bool on = qEnvironmentVariableIsSet("TEVANO_ENGINE_TRACE");
  return on;
}

}  // namespace

void tevano::engine::internal::trace(const std::string& line) {
  if (tracing()) std::cerr << "Engine: " << line << std::endl;
}

extern "C" {

EngineMessengerRef EnginePluginRegistrarGetMessenger(EnginePluginRegistrarRef registrar) {
  return registrar ? registrar->messenger : nullptr;
}

void EngineMessengerSetHandler(EngineMessengerRef messenger, const char* channel,
                               EngineMessageHandler handler, void* userData) {
  // A null messenger or channel does nothing; a null handler removes the channel, and a non-null
  // one replaces any handler already set for that name.
  if (!messenger || !channel) return;
  if (handler) {
    tevano::engine::internal::trace(std::string("channel ") + channel);
    messenger->handlers[channel] = {handler, userData};
  } else {
    messenger->handlers.erase(channel);
  }
}
}

namespace tevano::engine::internal {

EnginePluginRegistrarRef EngineCore::registrarFor(const std::string& pluginName) {
  // operator[] inserts an empty pointer for a new name, and the check below fills it. Later
  // requests return the same registrar, and its address stays stable because the map holds
  // unique_ptrs.
  auto& registrar = registrars_[pluginName];
  if (!registrar) {
    trace("registrar " + pluginName);
    registrar =
        std::make_unique<EnginePluginRegistrar>(EnginePluginRegistrar{pluginName, &messenger_});
  }
  return registrar.get();
}

void EngineCore::reloadSystemFonts() {
  // Setting the application font again makes every item resolve its font anew.
  QGuiApplication::setFont(QFont(QGuiApplication::font().family()));
}

void EngineCore::callAfterNextFrame(std::function<void()> callback) {
  pending_.push_back(std::move(callback));
  arm();
}

void EngineCore::arm() {
  // armed_ allows only one wait at a time; callbacks added while it is pending join pending_ and
  // run with it. If the view has been destroyed, the QPointer is null and the callbacks stay
  // queued.
  if (armed_ || !view_) return;
  armed_ = true;
  if (view_->isExposed()) {
    // The connection is queued and single-shot, so fire runs once, after the swap has returned.
    // update() asks for a frame even when nothing in the scene changed.
    QObject::connect(
        view_, &QQuickWindow::frameSwapped, view_, [this] { fire(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    view_->update();
  } else if (view_->status() == QQuickView::Ready && view_->rootObject()) {
    // Not shown yet: the frame is drawn offscreen.
    QTimer::singleShot(0, view_, [this] {
      // grabWindow renders the loaded scene offscreen, which counts as the next frame here.
      if (view_) view_->grabWindow();
      fire();
    });
  } else {
    // The app has not put its screens into the view yet.
    QObject::connect(
        view_, &QQuickView::statusChanged, view_,
        [this](QQuickView::Status) {
          // armed_ is cleared so that arm can run again and pick a branch for the new status. If
          // the view is still not ready, it waits for the next status change.
          armed_ = false;
          arm();
        },
        Qt::SingleShotConnection);
  }
}

void EngineCore::fire() {
  trace("frame");
  armed_ = false;
  // The queue is taken before any callback runs, so a callback that calls callAfterNextFrame waits
  // for a later frame instead of being caught up in this loop.
  auto callbacks = std::move(pending_);
  pending_.clear();
  for (auto& callback : callbacks) callback();
}

QString resolvedPath(const QString& path) {
  if (QFileInfo(path).isAbsolute()) return path;
  return QDir(QCoreApplication::applicationDirPath()).filePath(path);
}

std::optional<AppLibrary> loadAppLibrary(const QString& path) {
  QLibrary library(resolvedPath(path));
  if (!library.load()) {
    std::cerr << "Engine: the app library could not be loaded: "
              << library.errorString().toStdString() << "\n";
    return std::nullopt;
  }
  AppLibrary app;
  app.main = reinterpret_cast<TevanoAppMainFunction>(library.resolve(kAppMainSymbol));
  if (!app.main) {
    std::cerr << "Engine: the app library has no entry point " << kAppMainSymbol << "\n";
    return std::nullopt;
  }
  // The stop function may be missing; it then stays null, and the controller's destructor skips
  // it.
  app.stop = reinterpret_cast<TevanoAppStopFunction>(library.resolve(kAppStopSymbol));
  return app;
}

}  // namespace tevano::engine::internal
