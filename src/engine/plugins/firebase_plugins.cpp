// The native halves of the four Firebase plug-ins, linked into the host program. Each sets up
// its channel on the engine's messenger; the backend clients themselves (authentication, Cloud
// Firestore, the realtime database) run inside the app library.

#include "tevano/engine/plugin_registrar.h"

namespace {

void handleMessage(EngineMessengerRef, const char*, const uint8_t*, size_t, void*) {}

void listen(EnginePluginRegistrarRef registrar, const char* channel) {
  EngineMessengerSetHandler(EnginePluginRegistrarGetMessenger(registrar), channel, handleMessage,
                            nullptr);
}

}  // namespace

extern "C" {

void CloudFirestorePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  listen(registrar, "firebase/cloud_firestore");
}

void FirebaseAuthPluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  listen(registrar, "firebase/auth");
}

void FirebaseCorePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  listen(registrar, "firebase/core");
}

void FirebaseDatabasePluginCApiRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  listen(registrar, "firebase/database");
}
}
