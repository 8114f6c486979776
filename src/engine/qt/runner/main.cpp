// The desktop runner on Linux: what the Windows entry point does, on Qt. The engine project
// comes from the folder "data" beside the executable; the window is shown once the engine has
// drawn its first frame.

#include <QGuiApplication>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/qt/dbus_bus_probe.h"
#include "tevano/engine/qt/view_controller.h"

namespace {

using namespace std::chrono_literals;

// How long the session bus has to answer before this run does without it.
constexpr auto kBusWait = 3000ms;
// How long the program may take to end once its window has closed.
constexpr auto kExitBound = 5s;

// Qt's accessibility bridge (at the loop's start) and the keep-awake lock talk to the session
// bus, and libdbus waits without end for a bus that takes the connection and then says
// nothing, on Qt's one D-Bus thread, which the UI thread and the program's exit then wait for.
// Such a bus is left out of the run: without an address every D-Bus user fails at once.
void leaveOutASilentSessionBus() {
  const auto address = tevano::DBusBusProbe::sessionAddress();
  if (!address) return;
  if (tevano::DBusBusProbe::ask(*address, kBusWait) != tevano::DBusBusProbe::Outcome::silent) {
    return;
  }
  std::fprintf(stderr, "[Runner] the session bus does not answer: this run goes without it\n");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
}

// Whatever the libraries' teardown still waits for (a thread a peer holds), the program ends
// soon after its window has closed, with the exit code it has.
void endWithinBound(int code) {
  std::thread([code] {
    std::this_thread::sleep_for(kExitBound);
    std::fprintf(stderr, "[Runner] the teardown did not end in time: ending now\n");
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  leaveOutASilentSessionBus();
  int code = 0;
  {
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
    code = QGuiApplication::exec();
    endWithinBound(code);
  }
  return code;
}
