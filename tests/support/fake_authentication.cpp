/*
 * An in-memory sign-in service whose state lives in a shared State. A sign-in either settles at
 * once or is handed to a timer, and in both cases finishSignIn decides the outcome when it runs.
 * ID tokens are answered at once from the same state.
 */
#include "support/fake_authentication.h"

#include <stdexcept>
#include <utility>

#include "base/async/scheduler.h"

namespace tevano::testing {

// State is named in the header so the helper below can take it. All of its fields are reached
// through the shared pointer.
struct FakeAuthentication::State {
  std::optional<AuthUser> user;
  std::exception_ptr signInFailure;
  Duration signInDelay{0};
  std::optional<std::string> nextUid;
  int uidCounter = 0;
  std::optional<std::string> token;
  std::exception_ptr tokenFailure;
  int signIns = 0;
  int successes = 0;
  std::vector<bool> tokenRequests;
};

namespace {

// Settles a sign-in: the outcome is decided when it finishes, as a real service would.
void finishSignIn(const std::shared_ptr<FakeAuthentication::State>& state,
                  const Completer<AuthUser>& done) {
  // The failure is checked when the sign-in settles, so a refuseSignIn or acceptSignIn made during
  // the delay changes the outcome of a pending sign-in.
  if (state->signInFailure) {
    done.completeError(state->signInFailure);
    return;
  }
  AuthUser user;
  // A set uid is used once and then cleared. The counter only advances when none is set, so
  // setNextUid("x") followed by two sign-ins gives "x" and then "anon-1".
  if (state->nextUid) {
    user.uid = *std::exchange(state->nextUid, std::nullopt);
  } else {
    user.uid = "anon-" + std::to_string(++state->uidCounter);
  }
  user.isAnonymous = true;
  state->user = user;
  ++state->successes;
  done.complete(user);
}

}  // namespace

FakeAuthentication::FakeAuthentication() : state_(std::make_shared<State>()) {}

std::optional<AuthUser> FakeAuthentication::currentUser() const {
  return state_->user;
}

Task<AuthUser> FakeAuthentication::signInAnonymously() {
  // This counts at the start, so sign-ins that fail or are still pending are included.
  ++state_->signIns;
  Completer<AuthUser> done;
  auto task = done.task();
  // With no delay, the completer is settled before the task is returned.
  if (state_->signInDelay <= Duration::zero()) {
    finishSignIn(state_, done);
  } else {
    // The timer holds the completer; a fake that goes first leaves the state to it.
    Timer::start(state_->signInDelay, [state = state_, done] { finishSignIn(state, done); });
  }
  return task;
}

Task<std::string> FakeAuthentication::idToken(bool forceRefresh) {
  // Every request is logged, including failed ones. forceRefresh does not change the answer.
  state_->tokenRequests.push_back(forceRefresh);
  // A scripted token failure is reported before the check for a missing user.
  if (state_->tokenFailure) return Task<std::string>::failure(state_->tokenFailure);
  if (!state_->user) {
    return Task<std::string>::failure(
        std::make_exception_ptr(AuthenticationError("no user is signed in")));
  }
  // For example, user "anon-1" with no set token gets "token-anon-1".
  return Task<std::string>::ready(state_->token.value_or("token-" + state_->user->uid));
}

void FakeAuthentication::setCurrentUser(std::optional<AuthUser> user) {
  state_->user = std::move(user);
}

void FakeAuthentication::refuseSignIn(std::string message) {
  state_->signInFailure = std::make_exception_ptr(AuthenticationError(std::move(message)));
}

void FakeAuthentication::failSignIn(std::exception_ptr failure) {
  state_->signInFailure = std::move(failure);
}

void FakeAuthentication::acceptSignIn() {
  state_->signInFailure = nullptr;
}

void FakeAuthentication::setSignInDelay(Duration delay) {
  state_->signInDelay = delay;
}

void FakeAuthentication::setNextUid(std::string uid) {
  state_->nextUid = std::move(uid);
}

void FakeAuthentication::setIdToken(std::string token) {
  state_->token = std::move(token);
}

void FakeAuthentication::failIdToken(std::exception_ptr failure) {
  state_->tokenFailure = std::move(failure);
}

int FakeAuthentication::signInCount() const {
  return state_->signIns;
}

int FakeAuthentication::successfulSignIns() const {
  return state_->successes;
}

const std::vector<bool>& FakeAuthentication::idTokenRequests() const {
  return state_->tokenRequests;
}

}  // namespace tevano::testing
