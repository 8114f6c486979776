/*
 * Records each switch with the loop time, counts it in flight over the optional delay, then fails
 * with the stored failure or sets the lock state.
 */
#include "support/fake_keep_awake.h"

#include "base/async/scheduler.h"

namespace tevano::testing {

FakeKeepAwake::FakeKeepAwake() : state_(std::make_shared<State>()) {}

Task<void> FakeKeepAwake::set(bool on) {
  // The local copy keeps the state alive across the suspension.
  auto state = state_;
  state->switches.push_back(Switch{on, Scheduler::current().now()});
  ++state->inFlight;
  if (state->delay > Duration::zero()) {
    auto wait = delay(state->delay);
    co_await wait;
  }
  --state->inFlight;
  if (state->failure) std::rethrow_exception(state->failure);
  state->on = on;
}

}  // namespace tevano::testing
