#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/duration.h"
#include "platform/authentication.h"

namespace tevano::testing {

// Authentication in memory. Sign-ins succeed by default and make an anonymous user; they can be
// refused (AuthenticationError), fail otherwise, or take a while in virtual time. ID tokens are
// "token-" + the user's uid unless set, and can be made to fail.
class FakeAuthentication final : public Authentication {
 public:
  FakeAuthentication();

  std::optional<AuthUser> currentUser() const override;
  Task<AuthUser> signInAnonymously() override;
  Task<std::string> idToken(bool forceRefresh = false) override;

  // Someone is already signed in (or, with nullopt, nobody is).
  void setCurrentUser(std::optional<AuthUser> user);
  void signOut() { setCurrentUser(std::nullopt); }

  // The next sign-ins are refused by the service with this message.
  void refuseSignIn(std::string message = "ADMIN_ONLY_OPERATION");
  // The next sign-ins fail with this failure (a transport failure, for example).
  void failSignIn(std::exception_ptr failure);
  // Sign-ins succeed again.
  void acceptSignIn();
  // Sign-ins finish (or fail) this long after they start, on the current loop.
  void setSignInDelay(Duration delay);
  // The uid of the next user a sign-in makes; "anon-1", "anon-2", ... unless set.
  void setNextUid(std::string uid);

  void setIdToken(std::string token);
  void failIdToken(std::exception_ptr failure);

  // Sign-ins started so far, and those that succeeded.
  int signInCount() const;
  int successfulSignIns() const;
  // The forceRefresh argument of every ID-token request, in order.
  const std::vector<bool>& idTokenRequests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tevano::testing
