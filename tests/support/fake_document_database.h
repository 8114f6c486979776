#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/document_database.h"

namespace tevano::testing {

// An in-memory document database. Listeners deliver the current state when they are listened
// to and then one snapshot per change of data; a write that leaves the data as it was delivers
// nothing. Query results list their documents by id. Paths are checked when a stream is made,
// so an invalid one fails at once.
//
// Failure injection is by path: a document path for document listeners, a collection path for
// whole-collection and id-list queries on it.
class FakeDocumentDatabase final : public DocumentDatabase {
 public:
  FakeDocumentDatabase();
  ~FakeDocumentDatabase() override;
  FakeDocumentDatabase(const FakeDocumentDatabase&) = delete;
  FakeDocumentDatabase& operator=(const FakeDocumentDatabase&) = delete;

  // Writes. `data` and `fields` must be objects; merge replaces the given top-level keys.
  void set(const DocumentPath& document, Json data);
  void merge(const DocumentPath& document, const Json& fields);
  void remove(const DocumentPath& document);
  std::optional<Json> get(const DocumentPath& document) const;

  // The next listen on `path` delivers an error with `message` and ends; it opens no listener.
  void failNextListen(const DocumentPath& path, std::string message = "permission-denied");
  // Every open listener on `path` delivers an error with `message`. A terminated listener then
  // ends and is removed; otherwise it goes on delivering changes.
  void failListeners(const DocumentPath& path, std::string message, bool terminate = false);
  // Listeners on `path` opened while it is held deliver nothing until it is released; then
  // each delivers the state of that moment first.
  void holdListeners(const DocumentPath& path);
  void releaseListeners(const DocumentPath& path);

  // Cancelled listeners let go only after `delay` on the loop, as a real client's do; until then
  // they count as open and deliver nothing. Zero (the default) lets go at once.
  void setReleaseDelay(Duration delay);
  // The same for the listeners on one path (document or collection) only.
  void setReleaseDelay(const DocumentPath& path, Duration delay);

  // Listeners open now: all of them, or those on one path (document or collection).
  std::size_t openListeners() const;
  std::size_t openListeners(const DocumentPath& path) const;
  // Listeners ever opened (failed listens not counted), to show that nothing was reopened.
  std::size_t listensOpened() const;
  // The most listeners that were open at one time, to show that old ones closed first.
  std::size_t peakOpenListeners() const;
  // The id lists of the open id-list queries on `collection`, in the order they were opened.
  std::vector<std::vector<std::string>> openIdQueries(const DocumentPath& collection) const;

  Stream<DocumentSnapshot> watchDocument(const DocumentPath& document) override;
  Stream<QuerySnapshot> watchCollection(const DocumentPath& collection) override;
  // Refuses an empty list and one of more than kMaxIdsPerQuery ids, like the real client.
  Stream<QuerySnapshot> watchDocumentsWithIds(const DocumentPath& collection,
                                              const std::vector<std::string>& ids) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tevano::testing
