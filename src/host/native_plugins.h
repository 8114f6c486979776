#pragma once

#include "tevano/engine/plugin_registrar.h"
#include "tevano/engine/view_controller.h"

// Registration functions of the Firebase plug-ins' native halves. The host links them and
// exports them under these names (Tevano.def).
extern "C" {
void CloudFirestorePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar);
void FirebaseAuthPluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar);
void FirebaseCorePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar);
void FirebaseDatabasePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar);
}

namespace tevano::host {

struct NativePlugin {
  const char* registrarName;
  EnginePluginRegistrationFunction registerWithRegistrar;
};

// The plug-ins that the app's platform facilities reach over the engine's channels, in the
// order they are registered.
extern const NativePlugin kNativePlugins[6];

// Registers every native plug-in with the engine, in order.
void RegisterNativePlugins(engine::Engine& engine);

}  // namespace tevano::host
