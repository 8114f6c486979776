#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/orvanel_client_app.h"
#include "app/router/router.h"
#include "app/services/firebase_audio_source.h"
#include "base/async/task.h"
#include "platform/key_value_store.h"
#include "platform/secure_random.h"
#include "platform/url_launcher.h"
#include "platform/version_lookup.h"

namespace tevano {

// Everything start-up wires, filled in by the program's main from the real facilities and by
// the tests from fakes.
struct AppFacilities {
  // The clients of the default backend app.
  BackendClients clients;
  // The HTTPS functions' base URL, ending in "/".
  std::string functionsBaseUrl;
  std::shared_ptr<KeyValueStore> store;
  std::shared_ptr<SecureRandom> random;
  std::shared_ptr<VersionLookup> versionLookup;
  std::shared_ptr<UrlLauncher> urlLauncher;
  // Initialises the default backend app; left empty when one is up already.
  std::function<Task<void>()> initializeBackendApp;
  // When set, asked once the backend app is up: the clients it hands out, in place of
  // `clients`.
  std::function<BackendClients()> backendClients;
  PlayerVmFactory makePlayerVm;
};

// The app's start-up, strictly in order, each waited step finished before the next: the
// backend app, the version label, the backend adapter, the branch with its stored value
// restored, the maintenance flag; then the root app over them. Nothing is guarded: a failing
// step fails the start-up and no root app is made.
Task<std::shared_ptr<OrvanelClientApp>> startUp(AppFacilities facilities);

}  // namespace tevano
