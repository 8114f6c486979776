/*
 * Registers a fixed table of native plug-ins with the engine, each under its registrar name, in
 * table order.
 */
#include "native_plugins.h"

#include "audio_player_plugin/audio_player_plugin.h"
#include "url_launcher_plugin/url_launcher_plugin.h"

namespace tevano::host {

// The count here must match the six entries the header declares.
const NativePlugin kNativePlugins[6] = {
    {AUDIO_PLAYER_PLUGIN_REGISTRAR_NAME, AudioPlayerPluginRegisterWithRegistrar},
    {"CloudFirestorePluginCApi", CloudFirestorePluginCApiRegisterWithRegistrar},
    {"FirebaseAuthPluginCApi", FirebaseAuthPluginCApiRegisterWithRegistrar},
    {"FirebaseCorePluginCApi", FirebaseCorePluginCApiRegisterWithRegistrar},
    {"FirebaseDatabasePluginCApi", FirebaseDatabasePluginCApiRegisterWithRegistrar},
    {URL_LAUNCHER_PLUGIN_REGISTRAR_NAME, UrlLauncherPluginRegisterWithRegistrar},
};

void RegisterNativePlugins(engine::Engine& engine) {
  for (const NativePlugin& plugin : kNativePlugins) {
    // Each entry's function is given the registrar the engine returns for that entry's name.
    plugin.registerWithRegistrar(engine.RegistrarFor(plugin.registrarName));
  }
}

}  // namespace tevano::host
