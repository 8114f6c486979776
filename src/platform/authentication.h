#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"

namespace tevano {

// The authentication service refused the operation (as opposed to a transport failure).
class AuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuthUser {
  std::string uid;
  bool isAnonymous = true;
};

class Authentication {
 public:
  virtual ~Authentication() = default;

  virtual std::optional<AuthUser> currentUser() const = 0;
  // Fails with AuthenticationError when the service refuses, other failures for the transport.
  virtual Task<AuthUser> signInAnonymously() = 0;
  // The current user's ID token; fails when nobody is signed in.
  virtual Task<std::string> idToken(bool forceRefresh = false) = 0;
};

}  // namespace tevano
