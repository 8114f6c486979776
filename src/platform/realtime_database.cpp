/*
 * Checks a database path segment by segment, from each "/" to the next, and throws
 * std::invalid_argument at the first empty segment or forbidden character.
 */
#include "platform/realtime_database.h"

#include <stdexcept>
#include <string>

namespace tevano {

void RealtimeDatabase::checkPath(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("empty database path");
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A leading, trailing or doubled "/" leaves an empty segment here, so "a//b" and "a/" fail.
    if (segment.empty()) throw std::invalid_argument("a database path segment is empty: " + path);
    if (segment.find_first_of(".#$[]") != std::string::npos) {
      throw std::invalid_argument("a database path holds a forbidden character: " + path);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace tevano
