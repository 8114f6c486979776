/*
 * Registers the audio-player plug-in by setting a handler, which takes no action on messages, on
 * its tevano/audio_player channel.
 */
#include "audio_player_plugin/audio_player_plugin.h"

namespace {
void handleMessage(EngineMessengerRef, const char*, const uint8_t*, size_t, void*) {}
}  // namespace

extern "C" void AudioPlayerPluginRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  EngineMessengerSetHandler(EnginePluginRegistrarGetMessenger(registrar), "tevano/audio_player",
                            handleMessage, nullptr);
}
