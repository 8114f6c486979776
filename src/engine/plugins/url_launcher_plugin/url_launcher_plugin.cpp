/*
 * Registers the URL-launcher plug-in by setting a handler, which takes no action on messages, on
 * its tevano/url_launcher channel.
 */
#include "url_launcher_plugin/url_launcher_plugin.h"

namespace {
void handleMessage(EngineMessengerRef, const char*, const uint8_t*, size_t, void*) {}
}  // namespace

extern "C" void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrarRef registrar) {
  EngineMessengerSetHandler(EnginePluginRegistrarGetMessenger(registrar), "tevano/url_launcher",
                            handleMessage, nullptr);
}
