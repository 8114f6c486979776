#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/duration.h"
#include "platform/key_value_store.h"

namespace tevano::testing {

// An in-memory key-value store. Reads can fail, be delayed by a timer, or be held until the
// test answers them one by one; a held or delayed read returns what the store holds when it
// is answered. Writes take effect at once.
class FakeKeyValueStore final : public KeyValueStore {
 public:
  FakeKeyValueStore() = default;
  explicit FakeKeyValueStore(std::map<std::string, std::string> values)
      : values_(std::move(values)) {}

  Task<std::optional<std::string>> getString(std::string key) override;
  Task<void> setString(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  std::optional<std::string> value(const std::string& key) const;
  void put(const std::string& key, const std::string& value) { values_[key] = value; }

  // While a text is set, every read (or write and removal) fails with it.
  void failReads(std::optional<std::string> text) { readFailure_ = std::move(text); }
  void failWrites(std::optional<std::string> text) { writeFailure_ = std::move(text); }

  // Each read completes this long after it was asked (zero: as soon as the caller awaits).
  void setReadDelay(Duration delay) { readDelay_ = delay; }
  // Held reads wait until answered by releaseNextRead, oldest first.
  void holdReads(bool hold) { holdReads_ = hold; }
  std::size_t heldReads() const { return held_.size(); }
  // Answers the oldest held read; false when none is waiting.
  bool releaseNextRead();

  // Keys of every read and write, in the order they were asked.
  const std::vector<std::string>& reads() const { return reads_; }
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  struct HeldRead {
    std::string key;
    Completer<std::optional<std::string>> done;
  };
  void answer(const std::string& key, const Completer<std::optional<std::string>>& done) const;

  std::map<std::string, std::string> values_;
  std::optional<std::string> readFailure_;
  std::optional<std::string> writeFailure_;
  Duration readDelay_{0};
  bool holdReads_ = false;
  std::deque<HeldRead> held_;
  std::vector<std::string> reads_;
  std::vector<std::string> writes_;
};

}  // namespace tevano::testing
