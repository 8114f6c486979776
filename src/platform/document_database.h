#pragma once

#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/json.h"

namespace tevano {

// A path of a document or collection as its segments: {"users", userId, "plans", planId}.
// Segments are never split or joined, so an id can only name one segment.
using DocumentPath = std::vector<std::string>;

// One document as a listener sees it.
struct DocumentSnapshot {
  std::string id;
  bool exists = false;
  Json data;  // an object when the document exists, null otherwise
};

// One result of a query: the matching documents, in the database's order; each exists.
struct QuerySnapshot {
  std::vector<DocumentSnapshot> documents;
};

// The document database (Cloud Firestore). Every listener delivers the current state first and
// then one snapshot per change of data (changes of metadata alone are not delivered); a failure
// of the listener arrives as a stream error. Nothing is read before a stream is listened to,
// and cancelling the subscription removes the listener.
class DocumentDatabase {
 public:
  virtual ~DocumentDatabase() = default;

  // A document path has an even number of segments, a collection path an odd number; a path
  // with an empty segment, or a segment holding "/", fails at once with std::invalid_argument.
  virtual Stream<DocumentSnapshot> watchDocument(const DocumentPath& document) = 0;
  virtual Stream<QuerySnapshot> watchCollection(const DocumentPath& collection) = 0;
  // The documents of `collection` whose id is one of `ids` (1 to kMaxIdsPerQuery ids).
  virtual Stream<QuerySnapshot> watchDocumentsWithIds(const DocumentPath& collection,
                                                      const std::vector<std::string>& ids) = 0;

  static constexpr std::size_t kMaxIdsPerQuery = 30;

  // Throws std::invalid_argument unless `path` is a valid document (or collection) path.
  static void checkPath(const DocumentPath& path, bool collection);
};

}  // namespace tevano
