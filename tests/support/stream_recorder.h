#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/stream.h"

namespace tevano::testing {

// Listens to a stream and records what it delivers, in order.
template <class T>
class StreamRecorder {
 public:
  struct Log {
    std::vector<T> values;
    std::vector<std::string> errors;
    bool done = false;
    // Every delivery in order: "v" for a value, "e" for an error, "d" for done.
    std::string order;
  };

  explicit StreamRecorder(const Stream<T>& stream) : log_(std::make_shared<Log>()) {
    auto log = log_;
    subscription_ = stream.listen(
        [log](const T& value) {
          log->values.push_back(value);
          log->order += 'v';
        },
        [log](std::exception_ptr error) {
          log->errors.push_back(describeFailure(error));
          log->order += 'e';
        },
        [log] {
          log->done = true;
          log->order += 'd';
        });
  }

  const std::vector<T>& values() const { return log_->values; }
  const std::vector<std::string>& errors() const { return log_->errors; }
  bool done() const { return log_->done; }
  const std::string& order() const { return log_->order; }
  const T& last() const { return log_->values.back(); }

  StreamSubscription& subscription() { return subscription_; }
  Task<void> cancel() { return subscription_.cancel(); }

 private:
  std::shared_ptr<Log> log_;
  StreamSubscription subscription_;
};

}  // namespace tevano::testing
