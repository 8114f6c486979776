#pragma once

// The audio-player plug-in library: its registration sets up the plug-in's channel on the
// engine's messenger. The players themselves run inside the app library, on Qt Multimedia.

#include "tevano/engine/plugin_registrar.h"

#if defined(AUDIO_PLAYER_PLUGIN_BUILDING)
#define AUDIO_PLAYER_PLUGIN_API __declspec(dllexport)
#else
#define AUDIO_PLAYER_PLUGIN_API __declspec(dllimport)
#endif

#define AUDIO_PLAYER_PLUGIN_REGISTRAR_NAME "AudioPlayerPlugin"

#ifdef __cplusplus
extern "C" {
#endif

AUDIO_PLAYER_PLUGIN_API void AudioPlayerPluginRegisterWithRegistrar(
    EnginePluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif
