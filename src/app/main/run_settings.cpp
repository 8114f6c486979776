#include "app/main/run_settings.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <utility>

namespace tevano {
namespace {

// Each setting is checked by its kind before anything uses it: the values end up in URLs,
// request headers and document names.

// A host name (dot-separated labels of letters, digits and inner hyphens), an IPv4 address,
// or an IPv6 address in brackets.
const char* const kHostPattern =
    "(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}"
    "[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])";

bool isPort(const std::string& text) {
  static const std::regex digits("[0-9]{1,5}");
  if (!std::regex_match(text, digits)) return false;
  const long port = std::stol(text);
  return port >= 1 && port <= 65535;
}

bool isHost(const std::string& text) {
  static const std::regex pattern(kHostPattern);
  return text.size() <= 253 && std::regex_match(text, pattern);
}

bool isHostAndPort(const std::string& text) {
  const auto colon = text.rfind(':');
  return colon != std::string::npos && isHost(text.substr(0, colon)) &&
         isPort(text.substr(colon + 1));
}

// http(s)://host[:port] then a path, query and fragment of URL characters only (no blanks, no
// controls, nothing beyond ASCII).
bool isHttpUrl(const std::string& text, bool endsInSlash) {
  static const std::regex pattern(std::string("https?://(") + kHostPattern +
                                  ")(?::([0-9]{1,5}))?(/[A-Za-z0-9._~%!$&'()*+,;=:@/?#-]*)?");
  std::smatch parts;
  if (!std::regex_match(text, parts, pattern)) return false;
  if (parts[2].matched && !isPort(parts[2].str())) return false;
  return !endsInSlash || (parts[3].matched && text.back() == '/');
}

// A project id as the console makes them (6 to 30 lower-case letters, digits and inner hyphens,
// a letter first), optionally with a domain prefix ("example.com:project"). It becomes part of
// every document name, so nothing else may pass.
bool isProjectId(const std::string& text) {
  static const std::regex pattern("(?:[a-z0-9][a-z0-9.-]*[a-z0-9]:)?[a-z][a-z0-9-]{4,28}[a-z0-9]");
  return std::regex_match(text, pattern);
}

// Keys and ids that go into URLs and headers as they are: no blanks, controls or non-ASCII.
bool isToken(const std::string& text) {
  static const std::regex pattern("[A-Za-z0-9._:~+/=-]{1,256}");
  return std::regex_match(text, pattern);
}

std::uint16_t portOf(const std::string& name, const std::string& text) {
  if (isPort(text)) return static_cast<std::uint16_t>(std::stol(text));
  throw std::invalid_argument(name + " must be a port from 1 to 65535");
}

void require(bool usable, const char* name, const char* kind) {
  if (!usable) throw std::invalid_argument(std::string(name) + " must be " + kind);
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
  if (auto players = environment("TEVANO_FILE_PLAYBACK")) {
    settings.pipelinePlayback = *players == "pipeline";
  }

  // Empty backend options are left to the backend app, which names the ones it needs.
  const auto& options = settings.options;
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"TEVANO_FIREBASE_API_KEY", options.apiKey},
        {"TEVANO_FIREBASE_APP_ID", options.appId},
        {"TEVANO_FIREBASE_MESSAGING_SENDER_ID", options.messagingSenderId},
        {"TEVANO_FIREBASE_MEASUREMENT_ID", options.measurementId}}) {
    require(value.empty() || isToken(value), name, "letters, digits and . _ : ~ + / = -");
  }
  require(options.projectId.empty() || isProjectId(options.projectId),
          "TEVANO_FIREBASE_PROJECT_ID", "a project id");
  require(options.authDomain.empty() || isHost(options.authDomain), "TEVANO_FIREBASE_AUTH_DOMAIN",
          "a host name");
  static const std::regex bucket("[a-z0-9][a-z0-9._-]{1,220}[a-z0-9]");
  require(options.storageBucket.empty() || std::regex_match(options.storageBucket, bucket),
          "TEVANO_FIREBASE_STORAGE_BUCKET", "a bucket name");
  require(options.databaseUrl.empty() || isHttpUrl(options.databaseUrl, false),
          "TEVANO_FIREBASE_DATABASE_URL", "an http(s) URL");
  require(settings.functionsBaseUrl.empty() || isHttpUrl(settings.functionsBaseUrl, true),
          "TEVANO_FUNCTIONS_BASE_URL", "an http(s) URL ending in /");
  require(settings.authEmulatorHost.empty() || isHostAndPort(settings.authEmulatorHost),
          "TEVANO_AUTH_EMULATOR_HOST", "host:port");
  require(settings.firestoreEmulatorHost.empty() || isHostAndPort(settings.firestoreEmulatorHost),
          "TEVANO_FIRESTORE_EMULATOR_HOST", "host:port");
  // The SNTP client takes a bare IPv6 address too.
  static const std::regex bareIpv6("[0-9A-Fa-f.]*:[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*");
  require(isHost(settings.ntpHost) || std::regex_match(settings.ntpHost, bareIpv6),
          "TEVANO_NTP_HOST", "a host name or address");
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
