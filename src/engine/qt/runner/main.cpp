// The desktop runner on Linux: what the Windows entry point does, on Qt. The engine project
// comes from the folder "data" beside the executable; the window is shown once the engine has
// drawn its first frame.

#include <QGuiApplication>
#include <QWindow>

#include "tevano/engine/qt/view_controller.h"

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Tevano"));
  QGuiApplication::setApplicationName(QStringLiteral("Tevano"));

  tevano::engine::EngineProject project("data");
  tevano::engine::ViewController controller(1280, 720, project);
  if (!controller.engine() || !controller.view()) return 1;

  QWindow* window = controller.view()->NativeWindow();
  window->setTitle(QStringLiteral("Tevano"));
  controller.engine()->CallAfterNextFrame([window] { window->show(); });
  // Closing the window ends the loop (the last window closed) with 0.
  return QGuiApplication::exec();
}
