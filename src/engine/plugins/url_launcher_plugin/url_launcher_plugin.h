#pragma once

// The URL-launcher plug-in library: its registration sets up the plug-in's channel on the
// engine's messenger. Links are opened by the app library through the desktop's handler.

#include "tevano/engine/plugin_registrar.h"

#if defined(URL_LAUNCHER_PLUGIN_BUILDING)
#define URL_LAUNCHER_PLUGIN_API __declspec(dllexport)
#else
#define URL_LAUNCHER_PLUGIN_API __declspec(dllimport)
#endif

#define URL_LAUNCHER_PLUGIN_REGISTRAR_NAME "UrlLauncherPlugin"

#ifdef __cplusplus
extern "C" {
#endif

URL_LAUNCHER_PLUGIN_API void UrlLauncherPluginRegisterWithRegistrar(
    EnginePluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif
