#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "platform/url_launcher.h"

namespace tevano::testing {

// Records every link it is asked to open; fails (UrlLaunchError) while a failure text is set.
class FakeUrlLauncher final : public UrlLauncher {
 public:
  Task<void> open(std::string url) override {
    opened_.push_back(url);
    if (failure_) {
      return Task<void>::failure(std::make_exception_ptr(UrlLaunchError(*failure_)));
    }
    return Task<void>::ready();
  }

  void fail(std::optional<std::string> text) { failure_ = std::move(text); }
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace tevano::testing
