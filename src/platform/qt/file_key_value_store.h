#pragma once

#include <cstdint>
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
// disk never leaves it half written. A file read whole that is not such an object, or that is
// larger than kMaxFileBytes, is renamed aside ("<file>.corrupt-<UTC time>") and the store
// starts empty; an entry whose value is not a text is left out and the others are kept. The
// file is read on first use; when it cannot be opened or read even after a brief retry, that
// operation fails and the file stays, to be read by the next one.
//
// It holds the device's credentials: outside Windows the folder is the owner's alone (0700) and
// the file too (0600); the modes of an existing store are repaired on first use.
class FileKeyValueStore final : public KeyValueStore {
 public:
  // Bound on the file, read and written: the store holds a few short texts, and it is read
  // whole at start-up and rewritten whole on every write.
  static constexpr std::int64_t kMaxFileBytes = 1024 * 1024;

  // The file in the user's application-data folder.
  FileKeyValueStore();
  explicit FileKeyValueStore(std::string filePath);

  Task<std::optional<std::string>> getString(std::string key) override;
  Task<void> setString(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  const std::string& filePath() const { return filePath_; }

  // Makes the folder, repairs the modes and checks that a file can be made in the folder, so
  // that a store which cannot be written is found at start-up rather than at the first write.
  // Throws KeyValueStoreError naming the folder and the failure.
  void prepare();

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
