/*
 * Serves every watch call with a stream that emits one runtime_error carrying a fixed message and
 * then closes, whatever path or ids were given. All three members share one helper template, so
 * they fail the same way.
 */
#include "app/main/unconfigured_backend.h"

#include <stdexcept>

namespace tevano {
namespace {

const char kNoBackend[] = "this build has no document-database client";

std::exception_ptr noBackend() {
  return std::make_exception_ptr(std::runtime_error(kNoBackend));
}

template <class T>
Stream<T> failingStream() {
  return Stream<T>::create([](StreamController<T> out) -> CancelAction {
    out.addError(noBackend());
    out.close();
    // There is no cancel action, since the stream has already sent its error and closed.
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

}  // namespace tevano
