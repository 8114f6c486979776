#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "base/async/scheduler.h"
#include "base/async/task.h"
#include "platform/ntp_client.h"

namespace tevano::testing {

// Network time for tests: the loop's clock moved by an offset, or a fixed instant, after an
// optional delay; or a failure, at once or when the client's own wait bound has passed.
class FakeNtpClient final : public NtpClient {
 public:
  Task<Instant> now() override {
    ++state_->queries;
    Completer<Instant> done;
    auto task = done.task();
    auto answer = [state = state_, done] {
      if (state->failure) {
        done.completeError(state->failure);
      } else if (state->fixed) {
        done.complete(*state->fixed);
      } else {
        done.complete(Scheduler::current().now() + state->offset);
      }
    };
    if (state_->delay > Duration::zero()) {
      Timer::start(state_->delay, answer);
    } else {
      answer();
    }
    return task;
  }

  // The network is this far ahead of the PC's clock.
  void answerWithOffset(Duration offset) {
    state_->offset = offset;
    state_->fixed.reset();
    state_->failure = nullptr;
  }
  void answerWith(Instant instant) {
    state_->fixed = instant;
    state_->failure = nullptr;
  }
  void fail(std::exception_ptr failure) { state_->failure = std::move(failure); }
  // Replies (or failures) come this long after the query.
  void setDelay(Duration delay) { state_->delay = delay; }

  int queries() const { return state_->queries; }

 private:
  struct State {
    Duration offset{0};
    std::optional<Instant> fixed;
    std::exception_ptr failure;
    Duration delay{0};
    int queries = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tevano::testing
