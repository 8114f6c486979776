#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "platform/version_lookup.h"

namespace tevano::testing {

// The installed version as a test sets it, or a failure.
class FakeVersionLookup final : public VersionLookup {
 public:
  explicit FakeVersionLookup(std::string version = "1.0.0") : version_(std::move(version)) {}

  Task<std::string> installedVersion() override {
    ++calls_;
    if (failure_) {
      return Task<std::string>::failure(std::make_exception_ptr(std::runtime_error(*failure_)));
    }
    return Task<std::string>::ready(version_);
  }

  void setVersion(std::string version) { version_ = std::move(version); }
  // While a text is set, the lookup fails with it.
  void fail(std::optional<std::string> text) { failure_ = std::move(text); }
  int calls() const { return calls_; }

 private:
  std::string version_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace tevano::testing
