#pragma once

#include <string>

namespace tevano {

// The eight project options the default backend app is initialised from.
struct FirebaseOptions {
  std::string apiKey;
  std::string appId;
  std::string messagingSenderId;
  std::string projectId;
  std::string authDomain;
  std::string databaseUrl;
  std::string storageBucket;
  std::string measurementId;
};

// Where the clients reach the services: the hosted endpoints, or local emulators.
struct FirebaseEndpoints {
  // Base URLs up to and including the version segment, without the final "/".
  std::string identityToolkit = "https://identitytoolkit.googleapis.com/v1";
  std::string secureToken = "https://securetoken.googleapis.com/v1";
  // "host:port" of the Firestore emulator; "" for the hosted service.
  std::string firestoreEmulatorHost;
};

// The options and endpoints of this build (CMake cache values).
FirebaseOptions buildFirebaseOptions();
FirebaseEndpoints buildFirebaseEndpoints();
// The HTTPS functions' base URL of this build, ending in "/".
std::string buildFunctionsBaseUrl();

}  // namespace tevano
