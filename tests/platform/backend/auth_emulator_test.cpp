// The authentication client and the backend app against the Authentication emulator, which the
// test fixture of ctest starts (tools/backend/emulators.sh) and names in
// $TEVANO_TEST_BACKEND_DIR/auth_host.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "platform/firebase/firebase_app.h"
#include "platform/firebase/firebase_authentication.h"
#include "platform/qt/file_key_value_store.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/qt_test_support.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::failureText;
using testing::waitFor;

// The key the clients send by default. The emulator signs in with it, while the empty key in the
// refusal test is turned away.
const std::string kApiKey = "local-api-key";

// Reads the first word of auth_host in the directory TEVANO_TEST_BACKEND_DIR names. It throws when
// the variable is unset or the file yields nothing.
std::string authEmulatorHost() {
  const char* dir = std::getenv("TEVANO_TEST_BACKEND_DIR");
  if (dir == nullptr) throw std::runtime_error("TEVANO_TEST_BACKEND_DIR is not set");
  std::ifstream file(std::string(dir) + "/auth_host");
  std::string host;
  if (!(file >> host)) throw std::runtime_error("the Authentication emulator is not running");
  return host;
}

// Both endpoints go to the emulator's host, with each service's own host name as the first part of
// the path.
FirebaseEndpoints emulatorEndpoints() {
  const auto host = authEmulatorHost();
  return FirebaseEndpoints{"http://" + host + "/identitytoolkit.googleapis.com/v1",
                           "http://" + host + "/securetoken.googleapis.com/v1"};
}

// The claims of an ID token (the emulator's are unsigned JWTs).
Json claimsOf(const std::string& token) {
  // The payload is the part between the first two dots, base64url-decoded and parsed with
  // exceptions turned off. The tests then check that the result is an object.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  const auto payload =
      QByteArray::fromBase64(QByteArray::fromStdString(token.substr(first + 1, second - first - 1)),
                             QByteArray::Base64UrlEncoding);
  return Json::parse(payload.toStdString(), nullptr, false);
}

template <class T>
T await(const Task<T>& task) {
  EXPECT_TRUE(waitFor(task, 20s)) << "no answer in time";
  return task.get();
}

// Each test gets an event loop, a fresh temporary folder for the store's file, and one HTTP client
// shared by every authentication client it makes. Members are built in declaration order and
// destroyed in reverse, so the HTTP client goes before the loop.
class AuthEmulatorTest : public ::testing::Test {
 protected:
  // Every client gets its own FileKeyValueStore over the same store.json, so a client made later
  // reads what an earlier one saved.
  std::shared_ptr<FirebaseAuthentication> makeClient(std::string apiKey = kApiKey) {
    return std::make_shared<FirebaseAuthentication>(
        std::move(apiKey), emulatorEndpoints(), http,
        std::make_shared<FileKeyValueStore>(storePath()));
  }
  std::string storePath() const { return folder.filePath("store.json").toStdString(); }
  // The store's file as text, or empty when it cannot be opened.
  std::string storeFile() const {
    QFile file(QString::fromStdString(storePath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "";
  }

  QtEventLoop loop;
  QTemporaryDir folder;
  std::shared_ptr<QtHttpClient> http = std::make_shared<QtHttpClient>();
};

TEST_F(AuthEmulatorTest, SignsUpRefreshesAndIsTheSameUserAfterARestart) {
  auto client = makeClient();
  const AuthUser user = await(client->signInAnonymously());
  EXPECT_FALSE(user.uid.empty());
  EXPECT_TRUE(user.isAnonymous);

  // The emulator's tokens are unsigned, so their claims are read directly: user_id must be the
  // signed-in uid, and aud the project.
  const std::string first = await(client->idToken());
  const Json claims = claimsOf(first);
  ASSERT_TRUE(claims.is_object()) << "not a JWT";
  EXPECT_EQ(claims.value("user_id", ""), user.uid);
  EXPECT_EQ(claims.value("aud", ""), "demo-tevano");

  // A forced refresh keeps the user. Its iat may equal the first one's when both fall in the same
  // second.
  const std::string refreshed = await(client->idToken(true));
  EXPECT_EQ(claimsOf(refreshed).value("user_id", ""), user.uid);
  EXPECT_GE(claimsOf(refreshed).value("iat", 0), claims.value("iat", 0));

  // The refresh token is in the store's file; the ID token is nowhere on disk.
  const auto stored = Json::parse(storeFile());
  ASSERT_TRUE(stored.contains(FirebaseAuthentication::kRefreshTokenKey));
  EXPECT_EQ(storeFile().find(refreshed), std::string::npos);

  // A restart: a new client over the same file is the same user, with a token of its own.
  auto restarted = makeClient();
  await(restarted->restore());
  ASSERT_TRUE(restarted->currentUser());
  EXPECT_EQ(restarted->currentUser()->uid, user.uid);
  const std::string afterRestart = await(restarted->idToken());
  EXPECT_EQ(claimsOf(afterRestart).value("user_id", ""), user.uid);
}

TEST_F(AuthEmulatorTest, RefusalsAreAuthenticationErrorsAndTransportFailuresAreNot) {
  // No API key: the service refuses.
  auto noKey = makeClient("");
  auto refused = noKey->signInAnonymously();
  ASSERT_TRUE(waitFor(refused, 20s));
  EXPECT_THROW(refused.get(), AuthenticationError);
  EXPECT_FALSE(noKey->currentUser());

  // A stored refresh token that the service does not know: refused, and signed out.
  {
    FileKeyValueStore store(storePath());
    // The store lives only in this block, so it is gone before the client opens the same file. It
    // plants a user with a refresh token the emulator never issued.
    await(
        store.setString(FirebaseAuthentication::kUserKey, R"({"uid":"gone","isAnonymous":true})"));
    await(store.setString(FirebaseAuthentication::kRefreshTokenKey, "not-a-refresh-token"));
  }
  auto stale = makeClient();
  await(stale->restore());
  ASSERT_TRUE(stale->currentUser());
  // restore() brings back the stored user, but the first token request sends the bad refresh
  // token. It fails with INVALID_REFRESH_TOKEN, the user is signed out and the token is removed
  // from the file.
  auto token = stale->idToken();
  ASSERT_TRUE(waitFor(token, 20s));
  EXPECT_THROW(token.get(), AuthenticationError);
  EXPECT_NE(failureText(token).find("INVALID_REFRESH_TOKEN"), std::string::npos);
  EXPECT_FALSE(stale->currentUser());
  EXPECT_EQ(storeFile().find("not-a-refresh-token"), std::string::npos);

  // Nobody listening: a transport failure.
  auto unreachable = std::make_shared<FirebaseAuthentication>(
      kApiKey,
      FirebaseEndpoints{"http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/v1",
                        "http://127.0.0.1:1/v1"},
      http, std::make_shared<FileKeyValueStore>(storePath()));
  auto offline = unreachable->signInAnonymously();
  ASSERT_TRUE(waitFor(offline, 20s));
  EXPECT_THROW(offline.get(), HttpTransportError);
}

TEST_F(AuthEmulatorTest, TheDefaultAppIsInitialisedOnceAndHandsOutItsClient) {
  // FirebaseApp keeps one list of apps across tests, so this test needs it empty at the start. It
  // deletes each app before the next initializeApp, which throws logic_error while a default app
  // exists.
  ASSERT_TRUE(FirebaseApp::apps().empty());
  FirebaseOptions options{kApiKey,
                          "1:000000000000:web:0000000000000000",
                          "000000000000",
                          "demo-tevano",
                          "demo-tevano.firebaseapp.com",
                          "http://127.0.0.1:9000/?ns=demo-tevano",
                          "demo-tevano.appspot.com",
                          "G-LOCAL"};
  FirebaseApp::Facilities facilities{http, std::make_shared<FileKeyValueStore>(storePath())};
  auto app = await(FirebaseApp::initializeApp(options, emulatorEndpoints(), facilities));
  EXPECT_EQ(app->name(), "[DEFAULT]");
  EXPECT_EQ(FirebaseApp::apps().size(), 1u);
  EXPECT_EQ(FirebaseApp::defaultApp(), app);
  EXPECT_THROW((void)FirebaseApp::initializeApp(options, emulatorEndpoints(), facilities),
               std::logic_error);

  const AuthUser user = await(app->auth()->signInAnonymously());
  EXPECT_EQ(app->database(), app->database());  // one client per app
  app->deleteApp();
  EXPECT_TRUE(FirebaseApp::apps().empty());

  // Initialised again over the same store: the user is back before anyone asks.
  auto again = await(FirebaseApp::initializeApp(options, emulatorEndpoints(), facilities));
  ASSERT_TRUE(again->auth()->currentUser());
  EXPECT_EQ(again->auth()->currentUser()->uid, user.uid);
  again->deleteApp();

  options.projectId.clear();
  EXPECT_THROW((void)FirebaseApp::initializeApp(options, emulatorEndpoints(), facilities),
               std::invalid_argument);
}

}  // namespace
}  // namespace tevano
