#pragma once

// What the app library exports for the Qt Quick engine. The engine calls the entry point once,
// after loading the library, with the view the app draws into; the app runs its start-up on
// the event loop from there. The stop function is called before the view goes.

class QQuickView;

extern "C" {
typedef void (*TevanoAppMainFunction)(QQuickView* view);
typedef void (*TevanoAppStopFunction)();
}

namespace tevano::engine {

inline constexpr char kAppMainSymbol[] = "TevanoAppMain";
inline constexpr char kAppStopSymbol[] = "TevanoAppStop";

}  // namespace tevano::engine
