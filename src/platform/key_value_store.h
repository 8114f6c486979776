#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"

namespace tevano {

// Persistent texts under keys. Each operation may fail (unreadable or unwritable storage).
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual Task<std::optional<std::string>> getString(std::string key) = 0;
  // Completes once the value is durably stored.
  virtual Task<void> setString(std::string key, std::string value) = 0;
  virtual Task<void> remove(std::string key) = 0;
};

}  // namespace tevano
