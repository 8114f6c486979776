/*
 * Fills the backend's project options and service endpoints from the constants in
 * firebase_build_settings. When an auth emulator host is set, both identity endpoints go to it
 * over plain HTTP; otherwise the hosted defaults of FirebaseEndpoints stay.
 */
#include "platform/firebase/firebase_options.h"

#include <string>

#include "platform/firebase/build_settings.h"

namespace tevano {

FirebaseOptions buildFirebaseOptions() {
  namespace s = firebase_build_settings;
  return FirebaseOptions{s::kApiKey,     s::kAppId,       s::kMessagingSenderId, s::kProjectId,
                         s::kAuthDomain, s::kDatabaseUrl, s::kStorageBucket,     s::kMeasurementId};
}

FirebaseEndpoints buildFirebaseEndpoints() {
  FirebaseEndpoints endpoints;
  const std::string authHost = firebase_build_settings::kAuthEmulatorHost;
  if (!authHost.empty()) {
    // The emulator serves both APIs under their host names as path prefixes.
    endpoints.identityToolkit = "http://" + authHost + "/identitytoolkit.googleapis.com/v1";
    endpoints.secureToken = "http://" + authHost + "/securetoken.googleapis.com/v1";
  }
  // Copied as is, so an empty value selects the hosted Firestore service.
  endpoints.firestoreEmulatorHost = firebase_build_settings::kFirestoreEmulatorHost;
  return endpoints;
}

std::string buildFunctionsBaseUrl() {
  return firebase_build_settings::kFunctionsBaseUrl;
}

}  // namespace tevano
