/*
 * Validates document paths: a path must not be empty, and a collection path needs an odd segment
 * count while a document path needs an even one.
 */
#include "platform/document_database.h"

#include <stdexcept>
#include <string>

namespace tevano {

void DocumentDatabase::checkPath(const DocumentPath& path, bool collection) {
  if (path.empty()) throw std::invalid_argument("empty document path");
  if ((path.size() % 2 == 1) != collection) {
    throw std::invalid_argument(collection ? "not a collection path" : "not a document path");
  }
  // Each segment must be non-empty and free of "/", so no segment can stand for two.
  for (const auto& segment : path) {
    if (segment.empty()) throw std::invalid_argument("a document path segment is empty");
    if (segment.find('/') != std::string::npos) {
      throw std::invalid_argument("a document path segment holds \"/\": " + segment);
    }
  }
}

}  // namespace tevano
