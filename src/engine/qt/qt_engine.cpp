// The Qt Quick engine on Linux: the view is a top-level QQuickView that the runner shows.

#include <QColor>
#include <QQuickView>

#include "automation.h"
#include "qt_quick_engine.h"
#include "tevano/engine/qt/view_controller.h"

namespace tevano::engine {
namespace {

using QtQuickEngine = internal::QtQuickEngine<Engine>;

// Gives the runner the QQuickView itself as its native window; the view only points at it, and
// State::window owns it.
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
  // If loading fails, every pointer in State stays null, so engine() and view() return null and
  // the runner ends with 1.
  auto app = internal::loadAppLibrary(QString::fromStdString(project.appLibraryPath));
  if (!app) return;
  state_->stop = app->stop;

  state_->window = std::make_unique<QQuickView>();
  state_->window->resize(width, height);
  state_->window->setColor(QColor(0xF4, 0xF6, 0xFA));
  state_->engine = std::make_unique<QtQuickEngine>(state_->window.get());
  state_->view = std::make_unique<QtQuickEngineView>(state_->window.get());
  state_->automation = Automation::fromEnvironment(state_->window.get());
  // The app's entry point runs last, so its start-up code sees the engine, view and automation
  // already made.
  app->main(state_->window.get());
}

// Automation goes first, and the app's stop runs while the window and engine still exist. The view
// wrapper and the engine both point at the window, so they are released before it.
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
  // Only schedules a frame; it does nothing when construction failed before the window was made.
  if (state_->window) state_->window->update();
}

}  // namespace tevano::engine
