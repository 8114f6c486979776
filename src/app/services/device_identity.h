#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "platform/key_value_store.h"
#include "platform/secure_random.h"

namespace tevano {

// The id that marks a presence record as this installation's: 32 lowercase hexadecimal
// digits, made once and kept in the key-value store. Read from the store at most once a run.
class DeviceIdentity {
 public:
  static inline const std::string kStorageKey = "orvanel_client.deviceId";

  // The facilities the id is kept in and made from; set once at start-up.
  static void configure(std::shared_ptr<KeyValueStore> store, std::shared_ptr<SecureRandom> random);

  // The stored id, or a new one stored first. A store failure passes to the caller and
  // leaves nothing cached. Calls that overlap a first call share its result.
  static Task<std::string> getOrCreate();

  // 16 bytes of the secure random source as 32 lowercase hexadecimal digits, in drawn order.
  static std::string _generate();

  // Tests only: forgets the cached id and the configured facilities.
  static void resetForTesting();

 private:
  static Task<std::string> readOrCreate();

  static inline std::optional<std::string> _cached;
  static inline std::optional<Task<std::string>> firstCall_;
  static inline std::shared_ptr<KeyValueStore> store_;
  static inline std::shared_ptr<SecureRandom> random_;
};

}  // namespace tevano
