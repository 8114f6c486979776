#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "platform/authentication.h"
#include "platform/document_database.h"
#include "platform/firebase/firebase_options.h"
#include "platform/http_client.h"
#include "platform/key_value_store.h"
#include "platform/realtime_database.h"

namespace tevano {

class FirebaseAuthentication;
class FirebaseDocumentDatabase;
class FirebaseRealtimeDatabase;

// A backend app: one set of project options and the clients made from it. The process has at
// most one, the default app "[DEFAULT]"; it lives until it is deleted.
class FirebaseApp {
 public:
  static constexpr const char* kDefaultName = "[DEFAULT]";

  // The facilities the clients run on.
  struct Facilities {
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<KeyValueStore> store;
  };

  // The initialised apps: empty, or the default app.
  static std::vector<std::shared_ptr<FirebaseApp>> apps();
  // The default app; throws std::logic_error when it has not been initialised.
  static std::shared_ptr<FirebaseApp> defaultApp();

  // Initialises the default app and completes when its clients are ready (the signed-in user
  // restored). Throws std::invalid_argument at once for options without an API key, app id or
  // project id, and std::logic_error when the default app exists already.
  static Task<std::shared_ptr<FirebaseApp>> initializeApp(FirebaseOptions options,
                                                          FirebaseEndpoints endpoints,
                                                          Facilities facilities);

  // Removes the app from the list; clients already handed out keep working.
  void deleteApp();

  const std::string& name() const { return name_; }
  const FirebaseOptions& options() const { return options_; }
  std::shared_ptr<Authentication> auth() const;
  // The realtime database at the options' database URL, made on first use (it needs the
  // thread's Qt loop). Throws std::invalid_argument when that URL is not http(s)://host.
  std::shared_ptr<RealtimeDatabase> database();
  // Cloud Firestore of the options' project (the emulator when the endpoints name one), made on
  // first use on the thread's Qt loop; it sends the signed-in user's ID token.
  std::shared_ptr<DocumentDatabase> firestore();

 private:
  FirebaseApp(FirebaseOptions options, FirebaseEndpoints endpoints, Facilities facilities);

  std::string name_ = kDefaultName;
  FirebaseOptions options_;
  std::string firestoreEmulatorHost_;
  std::shared_ptr<FirebaseAuthentication> auth_;
  std::shared_ptr<FirebaseRealtimeDatabase> database_;
  std::shared_ptr<FirebaseDocumentDatabase> firestore_;
};

}  // namespace tevano
