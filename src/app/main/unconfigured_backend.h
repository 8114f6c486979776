#pragma once

#include <string>

#include "platform/authentication.h"
#include "platform/document_database.h"
#include "platform/realtime_database.h"
#include "platform/url_launcher.h"

namespace tevano {

// Stand-ins for the clients of a build without a backend: every operation fails and every
// stream delivers one error and ends, so the app runs, shows its screens and reports
// connection errors. The real clients replace them where they are built in.
class UnconfiguredDocumentDatabase final : public DocumentDatabase {
 public:
  Stream<DocumentSnapshot> watchDocument(const DocumentPath& document) override;
  Stream<QuerySnapshot> watchCollection(const DocumentPath& collection) override;
  Stream<QuerySnapshot> watchDocumentsWithIds(const DocumentPath& collection,
                                              const std::vector<std::string>& ids) override;
};

class UnconfiguredAuthentication final : public Authentication {
 public:
  std::optional<AuthUser> currentUser() const override { return std::nullopt; }
  Task<AuthUser> signInAnonymously() override;
  Task<std::string> idToken(bool forceRefresh) override;
};

class UnconfiguredRealtimeDatabase final : public RealtimeDatabase {
 public:
  Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) override;
  Task<void> onDisconnectRemove(std::string path) override;
  Task<void> cancelOnDisconnect(std::string path) override;
  Task<Json> get(std::string path) override;
  Stream<Json> watchValue(const std::string& path) override;
  Task<void> remove(std::string path) override;
};

class UnconfiguredUrlLauncher final : public UrlLauncher {
 public:
  Task<void> open(std::string url) override;
};

}  // namespace tevano
