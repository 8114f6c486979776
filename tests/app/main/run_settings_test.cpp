#include "app/main/run_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tevano {
namespace {

RunSettings built() {
  RunSettings settings;
  settings.options = {"key",    "app", "sender", "project", "auth.example", "https://db.example",
                      "bucket", "G-1"};
  settings.functionsBaseUrl = "https://functions.example/";
  settings.ntpHost = "pool.ntp.org";
  return settings;
}

RunSettings withEnvironment(const std::map<std::string, std::string>& variables) {
  return withEnvironmentOverrides(
      built(), [&variables](const std::string& name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      });
}

TEST(RunSettings, NoVariablesKeepTheBuildsValues) {
  const auto settings = withEnvironment({});
  EXPECT_EQ(settings.options.apiKey, "key");
  EXPECT_EQ(settings.options.databaseUrl, "https://db.example");
  EXPECT_EQ(settings.functionsBaseUrl, "https://functions.example/");
  EXPECT_EQ(settings.authEmulatorHost, "");
  EXPECT_EQ(settings.ntpHost, "pool.ntp.org");
  EXPECT_EQ(settings.ntpPort, 123);
  EXPECT_EQ(settings.storeFolder, "");
  EXPECT_FALSE(settings.pipelinePlayback);
}

TEST(RunSettings, EachVariableReplacesItsSetting) {
  const auto settings = withEnvironment({
      {"TEVANO_FIREBASE_API_KEY", "local-key"},
      {"TEVANO_FIREBASE_APP_ID", "1:0:web:0"},
      {"TEVANO_FIREBASE_MESSAGING_SENDER_ID", "0"},
      {"TEVANO_FIREBASE_PROJECT_ID", "demo-tevano"},
      {"TEVANO_FIREBASE_AUTH_DOMAIN", "demo.local"},
      {"TEVANO_FIREBASE_DATABASE_URL", "http://127.0.0.1:9000/?ns=demo-tevano"},
      {"TEVANO_FIREBASE_STORAGE_BUCKET", "demo.bucket"},
      {"TEVANO_FIREBASE_MEASUREMENT_ID", "G-LOCAL"},
      {"TEVANO_FUNCTIONS_BASE_URL", "http://127.0.0.1:5001/demo-tevano/us-central1/"},
      {"TEVANO_AUTH_EMULATOR_HOST", "127.0.0.1:9099"},
      {"TEVANO_FIRESTORE_EMULATOR_HOST", "localhost:8080"},
      {"TEVANO_NTP_HOST", "127.0.0.1"},
      {"TEVANO_NTP_PORT", "12345"},
      {"TEVANO_STORE_DIR", "/tmp/a"},
      {"TEVANO_FILE_PLAYBACK", "pipeline"},
  });
  const FirebaseOptions expected{"local-key",   "1:0:web:0",
                                 "0",           "demo-tevano",
                                 "demo.local",  "http://127.0.0.1:9000/?ns=demo-tevano",
                                 "demo.bucket", "G-LOCAL"};
  EXPECT_EQ(settings.options.apiKey, expected.apiKey);
  EXPECT_EQ(settings.options.appId, expected.appId);
  EXPECT_EQ(settings.options.messagingSenderId, expected.messagingSenderId);
  EXPECT_EQ(settings.options.projectId, expected.projectId);
  EXPECT_EQ(settings.options.authDomain, expected.authDomain);
  EXPECT_EQ(settings.options.databaseUrl, expected.databaseUrl);
  EXPECT_EQ(settings.options.storageBucket, expected.storageBucket);
  EXPECT_EQ(settings.options.measurementId, expected.measurementId);
  EXPECT_EQ(settings.functionsBaseUrl, "http://127.0.0.1:5001/demo-tevano/us-central1/");
  EXPECT_EQ(settings.authEmulatorHost, "127.0.0.1:9099");
  EXPECT_EQ(settings.firestoreEmulatorHost, "localhost:8080");
  EXPECT_EQ(settings.ntpHost, "127.0.0.1");
  EXPECT_EQ(settings.ntpPort, 12345);
  EXPECT_EQ(settings.storeFolder, "/tmp/a");
  EXPECT_TRUE(settings.pipelinePlayback);
}

// Only its one word turns the pipeline on; anything else is the MP3 player, as with no variable.
TEST(RunSettings, OnlyPipelinePlaysEverythingOnThePipeline) {
  struct Case {
    const char* value;
    bool pipeline;
  };
  for (const Case& c : {Case{"pipeline", true}, Case{"", false}, Case{"mp3", false},
                        Case{"Pipeline", false}}) {
    EXPECT_EQ(withEnvironment({{"TEVANO_FILE_PLAYBACK", c.value}}).pipelinePlayback, c.pipeline)
        << '"' << c.value << '"';
  }
}

// An empty value is a value: it turns an emulator back into the hosted service.
TEST(RunSettings, AnEmptyVariableCounts) {
  auto base = built();
  base.authEmulatorHost = "127.0.0.1:9099";
  const auto settings =
      withEnvironmentOverrides(base, [](const std::string& name) -> std::optional<std::string> {
        if (name == "TEVANO_AUTH_EMULATOR_HOST") return "";
        return std::nullopt;
      });
  EXPECT_EQ(settings.authEmulatorHost, "");
}

TEST(RunSettings, UnusableValuesFailNamingTheVariableNotTheValue) {
  struct Case {
    const char* name;
    const char* value;
  };
  for (const auto& c :
       {Case{"TEVANO_NTP_PORT", "0"}, Case{"TEVANO_NTP_PORT", "65536"},
        Case{"TEVANO_NTP_PORT", "12a"}, Case{"TEVANO_NTP_PORT", ""}, Case{"TEVANO_NTP_PORT", "-1"},
        Case{"TEVANO_NTP_HOST", ""}, Case{"TEVANO_AUTH_EMULATOR_HOST", "127.0.0.1"},
        Case{"TEVANO_AUTH_EMULATOR_HOST", "http://127.0.0.1:9099"},
        Case{"TEVANO_FIRESTORE_EMULATOR_HOST", "fs.local:"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "http://127.0.0.1:5001/f"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "ftp://127.0.0.1/"},
        // Each setting by its kind.
        Case{"TEVANO_AUTH_EMULATOR_HOST", "127.0.0.1:0"},
        Case{"TEVANO_FIRESTORE_EMULATOR_HOST", "127.0.0.1:99999"},
        Case{"TEVANO_FIRESTORE_EMULATOR_HOST", "-bad-.local:8080"},
        Case{"TEVANO_AUTH_EMULATOR_HOST", "a..b:9099"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "http://127.0.0.1:5001/demo tevano/"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "http://127.0.0.1:0/f/"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "http:///f/"},
        Case{"TEVANO_FUNCTIONS_BASE_URL", "http://host\n/"},
        Case{"TEVANO_NTP_HOST", "not a host"}, Case{"TEVANO_NTP_HOST", "pool.ntp.org/x"},
        Case{"TEVANO_NTP_HOST", "pool..ntp.org"},
        Case{"TEVANO_NTP_HOST", "pool.ntp.org:123"}, Case{"TEVANO_NTP_HOST", ":"},
        Case{"TEVANO_FIREBASE_PROJECT_ID", "X/../x"},
        Case{"TEVANO_FIREBASE_PROJECT_ID", "demo tevano"},
        Case{"TEVANO_FIREBASE_PROJECT_ID", "Demo-Tevano"},
        Case{"TEVANO_FIREBASE_DATABASE_URL", "ws://127.0.0.1:9000/"},
        Case{"TEVANO_FIREBASE_DATABASE_URL", "http://127.0.0.1:9000/?ns=a b"},
        Case{"TEVANO_FIREBASE_AUTH_DOMAIN", "demo/x"},
        Case{"TEVANO_FIREBASE_STORAGE_BUCKET", "my files"},
        Case{"TEVANO_FIREBASE_API_KEY", "key\r\nX-Other: 1"},
        Case{"TEVANO_FIREBASE_APP_ID", "1:0:web:0 "}}) {
    try {
      withEnvironment({{c.name, c.value}});
      ADD_FAILURE() << c.name << "=" << c.value << " was taken";
    } catch (const std::invalid_argument& failure) {
      const std::string message = failure.what();
      EXPECT_NE(message.find(c.name), std::string::npos) << message;
      if (*c.value) {
        EXPECT_EQ(message.find(c.value), std::string::npos) << message;
      }
    }
  }
  EXPECT_EQ(withEnvironment({{"TEVANO_NTP_PORT", "65535"}}).ntpPort, 65535);
  EXPECT_EQ(withEnvironment({{"TEVANO_AUTH_EMULATOR_HOST", "127.0.0.1:65535"}}).authEmulatorHost,
            "127.0.0.1:65535");
  EXPECT_EQ(withEnvironment({{"TEVANO_NTP_PORT", "1"}}).ntpPort, 1);
}

// What the hosted project and the local backend use passes.
TEST(RunSettings, UsableValuesOfEachKindPass) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"TEVANO_FIREBASE_API_KEY", "AIzaSyA-b_c0123456789"},
           {"TEVANO_FIREBASE_PROJECT_ID", "example.com:tevano-prod"},
           {"TEVANO_FIREBASE_STORAGE_BUCKET", "tevano-prod.firebasestorage.app"},
           {"TEVANO_FIREBASE_DATABASE_URL", "https://tevano-prod-default-rtdb.firebaseio.com"},
           {"TEVANO_FUNCTIONS_BASE_URL", "https://us-central1-tevano-prod.cloudfunctions.net/"},
           {"TEVANO_AUTH_EMULATOR_HOST", "[::1]:9099"},
           {"TEVANO_NTP_HOST", "::1"},
           {"TEVANO_FIREBASE_PROJECT_ID", ""}}) {
    EXPECT_NO_THROW(withEnvironment({{name, value}})) << name << "=" << value;
  }
}

TEST(RunSettings, EndpointsFollowTheEmulatorHosts) {
  const auto hosted = endpointsFor("", "");
  EXPECT_EQ(hosted.identityToolkit, "https://identitytoolkit.googleapis.com/v1");
  EXPECT_EQ(hosted.secureToken, "https://securetoken.googleapis.com/v1");
  EXPECT_EQ(hosted.firestoreEmulatorHost, "");
  const auto local = endpointsFor("127.0.0.1:9099", "127.0.0.1:8080");
  EXPECT_EQ(local.identityToolkit, "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1");
  EXPECT_EQ(local.secureToken, "http://127.0.0.1:9099/securetoken.googleapis.com/v1");
  EXPECT_EQ(local.firestoreEmulatorHost, "127.0.0.1:8080");
}

}  // namespace
}  // namespace tevano
