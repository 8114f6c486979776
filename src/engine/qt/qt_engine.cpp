#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLibrary>
#include <QPointer>
#include <QQuickView>
#include <QTimer>
#include <iostream>
#include <map>
#include <vector>

#include "automation.h"
#include "tevano/engine/qt/app_entry.h"
#include "tevano/engine/qt/view_controller.h"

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

extern "C" {

EngineMessengerRef EnginePluginRegistrarGetMessenger(EnginePluginRegistrarRef registrar) {
  return registrar ? registrar->messenger : nullptr;
}

void EngineMessengerSetHandler(EngineMessengerRef messenger, const char* channel,
                               EngineMessageHandler handler, void* userData) {
  if (!messenger || !channel) return;
  if (handler) {
    messenger->handlers[channel] = {handler, userData};
  } else {
    messenger->handlers.erase(channel);
  }
}
}

namespace tevano::engine {
namespace {

QString resolved(const std::string& path) {
  const auto text = QString::fromStdString(path);
  if (QFileInfo(text).isAbsolute()) return text;
  return QDir(QCoreApplication::applicationDirPath()).filePath(text);
}

class QtQuickEngine final : public Engine {
 public:
  explicit QtQuickEngine(QQuickView* view) : view_(view) {}

  EnginePluginRegistrarRef RegistrarFor(const std::string& pluginName) override {
    auto& registrar = registrars_[pluginName];
    if (!registrar) {
      registrar =
          std::make_unique<EnginePluginRegistrar>(EnginePluginRegistrar{pluginName, &messenger_});
    }
    return registrar.get();
  }

  void ReloadSystemFonts() override {
    // Setting the application font again makes every item resolve its font anew.
    QGuiApplication::setFont(QFont(QGuiApplication::font().family()));
  }

  void CallAfterNextFrame(std::function<void()> callback) override {
    pending_.push_back(std::move(callback));
    arm();
  }

 private:
  void arm() {
    if (armed_ || !view_) return;
    armed_ = true;
    if (view_->isExposed()) {
      QObject::connect(
          view_, &QQuickWindow::frameSwapped, view_, [this] { fire(); },
          static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
      view_->update();
    } else if (view_->status() == QQuickView::Ready && view_->rootObject()) {
      // Not shown yet: the frame is drawn offscreen.
      QTimer::singleShot(0, view_, [this] {
        if (view_) view_->grabWindow();
        fire();
      });
    } else {
      // The app has not put its screens into the view yet.
      QObject::connect(
          view_, &QQuickView::statusChanged, view_,
          [this](QQuickView::Status) {
            armed_ = false;
            arm();
          },
          Qt::SingleShotConnection);
    }
  }

  void fire() {
    armed_ = false;
    auto callbacks = std::move(pending_);
    pending_.clear();
    for (auto& callback : callbacks) callback();
  }

  QPointer<QQuickView> view_;
  EngineMessenger messenger_;
  std::map<std::string, std::unique_ptr<EnginePluginRegistrar>> registrars_;
  std::vector<std::function<void()>> pending_;
  bool armed_ = false;
};

class QtQuickEngineView final : public View {
 public:
  explicit QtQuickEngineView(QQuickView* view) : view_(view) {}
  QWindow* NativeWindow() const override { return view_; }

 private:
  QQuickView* view_;
};

}  // namespace

struct ViewController::State {
  std::unique_ptr<QQuickView> window;
  std::unique_ptr<QtQuickEngine> engine;
  std::unique_ptr<QtQuickEngineView> view;
  std::unique_ptr<Automation> automation;
  TevanoAppStopFunction stop = nullptr;
};

ViewController::ViewController(int width, int height, const EngineProject& project)
    : state_(std::make_unique<State>()) {
  const auto libraryPath = resolved(project.appLibraryPath);
  // Never unloaded: the app's types stay registered with Qt until the process ends.
  QLibrary library(libraryPath);
  if (!library.load()) {
    std::cerr << "Engine: the app library could not be loaded: "
              << library.errorString().toStdString() << "\n";
    return;
  }
  auto main = reinterpret_cast<TevanoAppMainFunction>(library.resolve(kAppMainSymbol));
  if (!main) {
    std::cerr << "Engine: the app library has no entry point " << kAppMainSymbol << "\n";
    return;
  }
  state_->stop = reinterpret_cast<TevanoAppStopFunction>(library.resolve(kAppStopSymbol));

  state_->window = std::make_unique<QQuickView>();
  state_->window->resize(width, height);
  state_->window->setColor(QColor(0xF4, 0xF6, 0xFA));
  state_->engine = std::make_unique<QtQuickEngine>(state_->window.get());
  state_->view = std::make_unique<QtQuickEngineView>(state_->window.get());
  state_->automation = Automation::fromEnvironment(state_->window.get());
  main(state_->window.get());
}

ViewController::~ViewController() {
  state_->automation.reset();
  if (state_->stop) state_->stop();
  state_->view.reset();
  state_->engine.reset();
  state_->window.reset();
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

}  // namespace tevano::engine
