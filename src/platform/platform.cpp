/*
 * Validates database paths before use and throws std::invalid_argument at the first broken rule.
 * Document paths are segment lists, and their count tells a collection (odd) from a document
 * (even). Realtime paths are one text split on "/".
 */
#include <stdexcept>
#include <string>

#include "platform/document_database.h"
#include "platform/realtime_database.h"

namespace tevano {

void DocumentDatabase::checkPath(const DocumentPath& path, bool collection) {
  if (path.empty()) throw std::invalid_argument("empty document path");
  // An odd count means a collection: {"users"} is a collection path and {"users", "u1"} is a
  // document path.
  if ((path.size() % 2 == 1) != collection) {
    throw std::invalid_argument(collection ? "not a collection path" : "not a document path");
  }
  for (const auto& segment : path) {
    if (segment.empty()) throw std::invalid_argument("a document path segment is empty");
    if (segment.find('/') != std::string::npos) {
      throw std::invalid_argument("a document path segment holds \"/\": " + segment);
    }
  }
}

void RealtimeDatabase::checkPath(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("empty database path");
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    // On the last segment, end is npos, so the rest of the text is taken. "a//b", a leading "/" or
    // a trailing "/" each yield an empty segment and throw.
    auto segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty()) throw std::invalid_argument("a database path segment is empty: " + path);
    if (segment.find_first_of(".#$[]") != std::string::npos) {
      throw std::invalid_argument("a database path holds a forbidden character: " + path);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace tevano
