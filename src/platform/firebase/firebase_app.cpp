/*
 * Holds the one default backend app of the process in a static registry and builds its clients.
 * initializeApp checks options and facilities synchronously and registers the app before the
 * stored user is restored. It returns a task that completes with the app once that restore has
 * finished. The realtime and document database clients are made lazily on first request and
 * cached, and both share the app's authentication.
 */
#include "platform/firebase/firebase_app.h"

#include <stdexcept>
#include <utility>

#include "platform/firebase/firebase_authentication.h"
#include "platform/firebase/firebase_document_database.h"
#include "platform/firebase/firebase_realtime_database.h"

namespace tevano {
namespace {

// The apps of this process. Everything runs on the one loop thread.
std::vector<std::shared_ptr<FirebaseApp>>& registry() {
  static std::vector<std::shared_ptr<FirebaseApp>> apps;
  return apps;
}

void checkOptions(const FirebaseOptions& options) {
  if (options.apiKey.empty()) throw std::invalid_argument("backend options: no API key");
  if (options.appId.empty()) throw std::invalid_argument("backend options: no app id");
  if (options.projectId.empty()) throw std::invalid_argument("backend options: no project id");
}

Task<std::shared_ptr<FirebaseApp>> readyApp(std::shared_ptr<FirebaseApp> app,
                                            std::shared_ptr<FirebaseAuthentication> auth) {
  // The task holds the app, so the app stays alive until the restore is done even if it is removed
  // from the registry meanwhile.
  co_await auth->restore();
  co_return app;
}

}  // namespace

FirebaseApp::FirebaseApp(FirebaseOptions options, FirebaseEndpoints endpoints,
                         Facilities facilities)
    : options_(std::move(options)),
      firestoreEmulatorHost_(endpoints.firestoreEmulatorHost),
      auth_(std::make_shared<FirebaseAuthentication>(options_.apiKey, std::move(endpoints),
                                                     std::move(facilities.http),
                                                     std::move(facilities.store))) {}

std::vector<std::shared_ptr<FirebaseApp>> FirebaseApp::apps() {
  return registry();
}

std::shared_ptr<FirebaseApp> FirebaseApp::defaultApp() {
  // front() is the default app, since initializeApp refuses to make a second one.
  if (registry().empty()) throw std::logic_error("the default backend app is not initialised");
  return registry().front();
}

Task<std::shared_ptr<FirebaseApp>> FirebaseApp::initializeApp(FirebaseOptions options,
                                                              FirebaseEndpoints endpoints,
                                                              Facilities facilities) {
  // These checks run when the call is made, not when the task is awaited, because this function is
  // not itself a coroutine.
  checkOptions(options);
  if (!facilities.http || !facilities.store) {
    throw std::invalid_argument("backend app: missing HTTP client or key-value store");
  }
  if (!registry().empty()) throw std::logic_error("the default backend app exists already");
  std::shared_ptr<FirebaseApp> app(
      new FirebaseApp(std::move(options), std::move(endpoints), std::move(facilities)));
  // The app is registered before its restore completes, so a second initializeApp throws even
  // while the first is still pending.
  registry().push_back(app);
  return readyApp(app, app->auth_);
}

void FirebaseApp::deleteApp() {
  // Matches by identity; an app that is not in the registry leaves it unchanged.
  std::erase_if(registry(), [this](const auto& app) { return app.get() == this; });
}

std::shared_ptr<Authentication> FirebaseApp::auth() const {
  return auth_;
}

std::shared_ptr<RealtimeDatabase> FirebaseApp::database() {
  // Made once and then reused, so every caller shares one client.
  if (!database_) {
    FirebaseRealtimeDatabase::Settings settings;
    settings.databaseUrl = options_.databaseUrl;
    database_ = FirebaseRealtimeDatabase::create(std::move(settings), auth_);
  }
  return database_;
}

std::shared_ptr<DocumentDatabase> FirebaseApp::firestore() {
  if (!firestore_) {
    FirebaseDocumentDatabase::Settings settings;
    settings.projectId = options_.projectId;
    settings.emulatorHost = firestoreEmulatorHost_;
    firestore_ = FirebaseDocumentDatabase::create(std::move(settings), auth_);
  }
  return firestore_;
}

}  // namespace tevano
