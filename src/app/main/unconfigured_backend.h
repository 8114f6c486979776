#pragma once

#include <string>
#include <vector>

#include "platform/document_database.h"

namespace tevano {

// Stand-in for the document database of a build without its client: every stream delivers one
// error and ends, so the app runs, shows its screens and reports connection errors.
class UnconfiguredDocumentDatabase final : public DocumentDatabase {
 public:
  Stream<DocumentSnapshot> watchDocument(const DocumentPath& document) override;
  Stream<QuerySnapshot> watchCollection(const DocumentPath& collection) override;
  Stream<QuerySnapshot> watchDocumentsWithIds(const DocumentPath& collection,
                                              const std::vector<std::string>& ids) override;
};

}  // namespace tevano
