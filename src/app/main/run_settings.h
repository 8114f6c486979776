#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/firebase/firebase_options.h"

namespace tevano {

// The backend and network settings the app runs with: the build's values, each of which an
// environment variable of the same name may replace when the app starts, so that a test can
// run instances against a local backend on ports of its choosing, each with its own store.
struct RunSettings {
  FirebaseOptions options;
  std::string functionsBaseUrl;
  // "host:port" of the emulators; "" for the hosted services.
  std::string authEmulatorHost;
  std::string firestoreEmulatorHost;
  std::string ntpHost;
  std::uint16_t ntpPort = 123;
  // The key-value store's folder; "" for the user's application-data folder.
  std::string storeFolder;
  // Every source on the media pipeline, none on our own MP3 player, to compare the two
  // (TEVANO_FILE_PLAYBACK=pipeline; any other value leaves the MP3 player on).
  bool pipelinePlayback = false;
};

// A variable's value, or nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// `built` with every variable that is set (an empty value counts) in its place. Throws
// std::invalid_argument naming the variable, never its value, for a setting that is not of its
// kind: a port that is not 1 to 65535, an emulator host that is not host:port (a host name, an
// IPv4 address or a bracketed IPv6 address, and such a port), a functions URL that is not an
// http(s) URL of URL characters ending in "/", a database URL that is not http(s), an NTP host
// that is no host name or address, a project id that is not one, an auth domain or bucket that
// is no host or bucket name, or a key or id with blanks, controls or non-ASCII. Empty backend
// options pass (the backend app names the ones it needs). TEVANO_FILE_PLAYBACK is a choice, not
// a value: only "pipeline" turns it on.
RunSettings withEnvironmentOverrides(RunSettings built, const EnvironmentReader& environment);

// Where the clients reach authentication and Firestore: the hosted endpoints, or the emulators'.
FirebaseEndpoints endpointsFor(const std::string& authEmulatorHost,
                               const std::string& firestoreEmulatorHost);

}  // namespace tevano
