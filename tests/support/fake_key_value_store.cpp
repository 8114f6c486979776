/*
 * Reads go through answer(): at once, after a timer, or when a held read is released, and they see
 * the values and read failure of that moment. Every read and write is recorded, even a failing
 * one. Writes change the map at once unless a write failure text is set.
 */
#include "support/fake_key_value_store.h"

#include <stdexcept>

#include "base/async/scheduler.h"

namespace tevano::testing {
namespace {

std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

}  // namespace

std::optional<std::string> FakeKeyValueStore::value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeKeyValueStore::answer(const std::string& key,
                               const Completer<std::optional<std::string>>& done) const {
  // Checked when the read is answered, not when it was asked, so a failure set while a read is
  // held or delayed still applies.
  if (readFailure_) {
    done.completeError(failure(*readFailure_));
  } else {
    done.complete(value(key));
  }
}

Task<std::optional<std::string>> FakeKeyValueStore::getString(std::string key) {
  reads_.push_back(key);
  Completer<std::optional<std::string>> done;
  auto task = done.task();
  // Holding wins over a delay: a held read starts no timer, even after it is released.
  if (holdReads_) {
    held_.push_back(HeldRead{key, done});
  } else if (readDelay_ > Duration::zero()) {
    // Tests keep the store alive until its timers have fired.
    Timer::start(readDelay_, [this, key, done] { answer(key, done); });
  } else {
    answer(key, done);
  }
  return task;
}

// Answers held reads first in, first out, with the store's values at release time.
bool FakeKeyValueStore::releaseNextRead() {
  if (held_.empty()) return false;
  auto read = std::move(held_.front());
  held_.pop_front();
  answer(read.key, read.done);
  return true;
}

Task<void> FakeKeyValueStore::setString(std::string key, std::string value) {
  // Recorded before the failure check, so failed writes appear in writes() too.
  writes_.push_back(key);
  // A failing write or removal leaves the stored value untouched.
  if (writeFailure_) return Task<void>::failure(failure(*writeFailure_));
  values_[key] = value;
  return Task<void>::ready();
}

Task<void> FakeKeyValueStore::remove(std::string key) {
  writes_.push_back(key);
  if (writeFailure_) return Task<void>::failure(failure(*writeFailure_));
  values_.erase(key);
  return Task<void>::ready();
}

}  // namespace tevano::testing
