#include "app/main/unconfigured_backend.h"

#include <stdexcept>

namespace tevano {
namespace {

const char kNoBackend[] = "this build has no backend clients";

std::exception_ptr noBackend() {
  return std::make_exception_ptr(std::runtime_error(kNoBackend));
}

template <class T>
Stream<T> failingStream() {
  return Stream<T>::create([](StreamController<T> out) -> CancelAction {
    out.addError(noBackend());
    out.close();
    return nullptr;
  });
}

}  // namespace

Stream<DocumentSnapshot> UnconfiguredDocumentDatabase::watchDocument(const DocumentPath&) {
  return failingStream<DocumentSnapshot>();
}

Stream<QuerySnapshot> UnconfiguredDocumentDatabase::watchCollection(const DocumentPath&) {
  return failingStream<QuerySnapshot>();
}

Stream<QuerySnapshot> UnconfiguredDocumentDatabase::watchDocumentsWithIds(
    const DocumentPath&, const std::vector<std::string>&) {
  return failingStream<QuerySnapshot>();
}

Task<AuthUser> UnconfiguredAuthentication::signInAnonymously() {
  return Task<AuthUser>::failure(noBackend());
}

Task<std::string> UnconfiguredAuthentication::idToken(bool) {
  return Task<std::string>::failure(noBackend());
}

Task<TransactionResult> UnconfiguredRealtimeDatabase::runTransaction(std::string,
                                                                     TransactionHandler) {
  return Task<TransactionResult>::failure(noBackend());
}

Task<void> UnconfiguredRealtimeDatabase::onDisconnectRemove(std::string) {
  return Task<void>::failure(noBackend());
}

Task<void> UnconfiguredRealtimeDatabase::cancelOnDisconnect(std::string) {
  return Task<void>::failure(noBackend());
}

Task<Json> UnconfiguredRealtimeDatabase::get(std::string) {
  return Task<Json>::failure(noBackend());
}

Stream<Json> UnconfiguredRealtimeDatabase::watchValue(const std::string&) {
  return failingStream<Json>();
}

Task<void> UnconfiguredRealtimeDatabase::remove(std::string) {
  return Task<void>::failure(noBackend());
}

Task<void> UnconfiguredUrlLauncher::open(std::string) {
  return Task<void>::failure(std::make_exception_ptr(std::runtime_error("no URL launcher")));
}

}  // namespace tevano
