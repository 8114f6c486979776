#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/time/duration.h"
#include "platform/authentication.h"
#include "platform/firebase/firebase_options.h"
#include "platform/http_client.h"
#include "platform/key_value_store.h"

namespace tevano {

// Anonymous authentication over the Identity Toolkit and Secure Token REST APIs.
//
// The signed-in user is kept in the key-value store: the user under kUserKey, its refresh token
// under kRefreshTokenKey. `restore()` reads them back, so a restart is the same user. The ID
// token lives in memory only; it is refreshed when it has less than kRefreshMargin left, when
// the caller forces it (a call refused for an expired token), and after a restart. A refresh
// that the service refuses for the credential itself (revoked, disabled, deleted user) signs
// the user out, so the next sign-in makes a new one instead of failing for ever.
//
// Refusals of the service are AuthenticationError; transport failures and time-outs are the
// HTTP client's; a reply that is not what the API answers is HttpFormatError. No token or key
// appears in a failure's text or a log line. The API key travels in the "X-Goog-Api-Key" header,
// never in a URL.
class FirebaseAuthentication final : public Authentication {
 public:
  static constexpr const char* kUserKey = "tevano.auth.user";
  static constexpr const char* kRefreshTokenKey = "tevano.auth.refreshToken";
  static constexpr Duration kRefreshMargin = std::chrono::minutes(5);
  static constexpr Duration kRequestTimeout = std::chrono::seconds(15);

  FirebaseAuthentication(std::string apiKey, FirebaseEndpoints endpoints,
                         std::shared_ptr<HttpClient> http, std::shared_ptr<KeyValueStore> store);
  ~FirebaseAuthentication() override;

  // Reads the stored user back. Never fails: an unreadable or incomplete record starts signed
  // out (one debug-log line).
  Task<void> restore();

  std::optional<AuthUser> currentUser() const override;
  Task<AuthUser> signInAnonymously() override;
  Task<std::string> idToken(bool forceRefresh = false) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tevano
