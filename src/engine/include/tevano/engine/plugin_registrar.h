#pragma once

// The C surface that native plug-ins see: a registrar per plug-in and its messenger, on
// which the plug-in sets up its named message channels.

#include <stddef.h>
#include <stdint.h>

#include "tevano/engine/engine_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnginePluginRegistrar* EnginePluginRegistrarRef;
typedef struct EngineMessenger* EngineMessengerRef;

// Called with each message that arrives on a channel, encoded with the standard codec.
typedef void (*EngineMessageHandler)(EngineMessengerRef messenger, const char* channel,
                                     const uint8_t* message, size_t size, void* userData);

// Every plug-in library exports one of these under its own name.
typedef void (*EnginePluginRegistrationFunction)(EnginePluginRegistrarRef registrar);

TEVANO_ENGINE_API EngineMessengerRef
EnginePluginRegistrarGetMessenger(EnginePluginRegistrarRef registrar);

// A null handler removes the channel's handler.
TEVANO_ENGINE_API void EngineMessengerSetHandler(EngineMessengerRef messenger, const char* channel,
                                                 EngineMessageHandler handler, void* userData);

#ifdef __cplusplus
}
#endif
