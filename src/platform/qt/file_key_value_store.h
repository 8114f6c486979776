#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/key_value_store.h"

namespace tevano {

// A read or write of the store's file failed. A failed write leaves the file as it was.
class KeyValueStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every key and text in one JSON object in one file. Each write replaces the whole file
// atomically (a temporary beside it, flushed to disk, renamed over it), so a crash or a full
// disk never leaves it half written. A file read whole that is not such an object is renamed
// aside ("<file>.corrupt-<UTC time>") and the store starts empty. The file is read on first use;
// when it cannot be opened or read even after a brief retry, that operation fails and the file
// stays, to be read by the next one.
class FileKeyValueStore final : public KeyValueStore {
 public:
  // The file in the user's application-data folder.
  FileKeyValueStore();
  explicit FileKeyValueStore(std::string filePath);

  Task<std::optional<std::string>> getString(std::string key) override;
  Task<void> setString(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  const std::string& filePath() const { return filePath_; }

  // <AppDataLocation>/store.json; "" when Qt knows no such folder.
  static std::string defaultFilePath();

 private:
  void load();                                                   // throws KeyValueStoreError
  void write(const std::map<std::string, std::string>& values);  // throws KeyValueStoreError

  std::string filePath_;
  bool loaded_ = false;
  std::map<std::string, std::string> values_;
};

}  // namespace tevano
