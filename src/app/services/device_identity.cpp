/*
 * Keeps one installation id per run: getOrCreate answers from the cache when it can, else shares
 * one pending readOrCreate, which takes the stored id or, when the store holds none or an empty
 * string, writes a fresh one from _generate before caching it. configure must run first, or the
 * first read throws logic_error.
 */
#include "app/services/device_identity.h"

#include <stdexcept>
#include <utility>

namespace tevano {

void DeviceIdentity::configure(std::shared_ptr<KeyValueStore> store,
                               std::shared_ptr<SecureRandom> random) {
  store_ = std::move(store);
  random_ = std::move(random);
}

void DeviceIdentity::resetForTesting() {
  _cached.reset();
  firstCall_.reset();
  store_.reset();
  random_.reset();
}

std::string DeviceIdentity::_generate() {
  if (!random_) throw std::logic_error("DeviceIdentity has no random source");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (int i = 0; i < 16; ++i) {
    // Two digits per draw, high nibble first: a draw of 167 (0xa7) gives "a7".
    auto byte = random_->nextInt(256);
    id += kDigits[(byte >> 4) & 0xf];
    id += kDigits[byte & 0xf];
  }
  return id;
}

Task<std::string> DeviceIdentity::getOrCreate() {
  if (_cached) return Task<std::string>::ready(*_cached);
  // Two first calls must not make two ids: the second would overwrite the one the first
  // caller already claimed a branch with.
  if (!firstCall_ || firstCall_->done()) firstCall_ = readOrCreate();
  return *firstCall_;
}

Task<std::string> DeviceIdentity::readOrCreate() {
  if (!store_) throw std::logic_error("DeviceIdentity has no key-value store");
  // The local copy keeps the store alive across both awaits even if store_ is reset meanwhile.
  auto store = store_;
  auto stored = co_await store->getString(kStorageKey);
  std::string id;
  if (stored && !stored->empty()) {
    id = std::move(*stored);
  } else {
    id = _generate();
    co_await store->setString(kStorageKey, id);
  }
  _cached = id;
  co_return id;
}

}  // namespace tevano
