#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/url_launcher.h"

namespace tevano::testing {

// A URL launcher that records every link it is asked to open; opens can be made to fail.
class FakeUrlLauncher final : public UrlLauncher {
 public:
  Task<void> open(std::string url) override {
    opened_.push_back(url);
    if (failure_) return Task<void>::failure(failure_);
    return Task<void>::ready();
  }

  // Null: succeed again.
  void fail(std::exception_ptr failure) { failure_ = std::move(failure); }
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::vector<std::string> opened_;
  std::exception_ptr failure_;
};

}  // namespace tevano::testing
