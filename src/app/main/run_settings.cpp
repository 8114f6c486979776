#include "app/main/run_settings.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <utility>

namespace tevano {
namespace {

bool isHostAndPort(const std::string& text) {
  static const std::regex pattern("[A-Za-z0-9.-]+:[0-9]{1,5}");
  return std::regex_match(text, pattern);
}

std::uint16_t portOf(const std::string& name, const std::string& text) {
  static const std::regex digits("[0-9]{1,5}");
  if (std::regex_match(text, digits)) {
    const long port = std::stol(text);
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  throw std::invalid_argument(name + " must be a port from 1 to 65535");
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
  if (!value) return std::nullopt;
  return std::string(value);
}

RunSettings withEnvironmentOverrides(RunSettings built, const EnvironmentReader& environment) {
  RunSettings settings = std::move(built);
  auto take = [&environment](const char* name, std::string& field) {
    if (auto value = environment(name)) field = std::move(*value);
  };
  take("TEVANO_FIREBASE_API_KEY", settings.options.apiKey);
  take("TEVANO_FIREBASE_APP_ID", settings.options.appId);
  take("TEVANO_FIREBASE_MESSAGING_SENDER_ID", settings.options.messagingSenderId);
  take("TEVANO_FIREBASE_PROJECT_ID", settings.options.projectId);
  take("TEVANO_FIREBASE_AUTH_DOMAIN", settings.options.authDomain);
  take("TEVANO_FIREBASE_DATABASE_URL", settings.options.databaseUrl);
  take("TEVANO_FIREBASE_STORAGE_BUCKET", settings.options.storageBucket);
  take("TEVANO_FIREBASE_MEASUREMENT_ID", settings.options.measurementId);
  take("TEVANO_FUNCTIONS_BASE_URL", settings.functionsBaseUrl);
  take("TEVANO_AUTH_EMULATOR_HOST", settings.authEmulatorHost);
  take("TEVANO_FIRESTORE_EMULATOR_HOST", settings.firestoreEmulatorHost);
  take("TEVANO_NTP_HOST", settings.ntpHost);
  take("TEVANO_STORE_DIR", settings.storeFolder);
  if (auto port = environment("TEVANO_NTP_PORT")) {
    settings.ntpPort = portOf("TEVANO_NTP_PORT", *port);
  }

  static const std::regex functionsUrl("https?://.*/");
  if (!settings.functionsBaseUrl.empty() &&
      !std::regex_match(settings.functionsBaseUrl, functionsUrl)) {
    throw std::invalid_argument("TEVANO_FUNCTIONS_BASE_URL must be an http(s) URL ending in /");
  }
  for (const auto& [name, host] :
       {std::pair<const char*, const std::string&>{"TEVANO_AUTH_EMULATOR_HOST",
                                                   settings.authEmulatorHost},
        std::pair<const char*, const std::string&>{"TEVANO_FIRESTORE_EMULATOR_HOST",
                                                   settings.firestoreEmulatorHost}}) {
    if (!host.empty() && !isHostAndPort(host)) {
      throw std::invalid_argument(std::string(name) + " must be host:port");
    }
  }
  if (settings.ntpHost.empty()) throw std::invalid_argument("TEVANO_NTP_HOST must be a host name");
  return settings;
}

FirebaseEndpoints endpointsFor(const std::string& authEmulatorHost,
                               const std::string& firestoreEmulatorHost) {
  FirebaseEndpoints endpoints;
  endpoints.firestoreEmulatorHost = firestoreEmulatorHost;
  if (!authEmulatorHost.empty()) {
    // The emulator serves both APIs under their host names as path prefixes.
    endpoints.identityToolkit = "http://" + authEmulatorHost + "/identitytoolkit.googleapis.com/v1";
    endpoints.secureToken = "http://" + authEmulatorHost + "/securetoken.googleapis.com/v1";
  }
  return endpoints;
}

}  // namespace tevano
