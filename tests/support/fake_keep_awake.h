#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "base/time/duration.h"
#include "platform/keep_awake.h"

namespace tevano::testing {

// A keep-awake lock that remembers whether it is on and every switch with its virtual time.
// Switches can be delayed or fail (a failed switch changes nothing).
class FakeKeepAwake final : public KeepAwake {
 public:
  FakeKeepAwake();

  Task<void> enable() override { return set(true); }
  Task<void> disable() override { return set(false); }

  bool isOn() const { return state_->on; }
  // Null: succeed again.
  void fail(std::exception_ptr failure) { state_->failure = std::move(failure); }
  void setDelay(Duration delay) { state_->delay = delay; }

  struct Switch {
    bool on;
    Instant at;
  };
  std::vector<Switch> switches() const { return state_->switches; }
  int switchesInFlight() const { return state_->inFlight; }

 private:
  Task<void> set(bool on);

  struct State {
    bool on = false;
    std::exception_ptr failure;
    Duration delay{0};
    std::vector<Switch> switches;
    int inFlight = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tevano::testing
