/*
 * Provides ensureSignedIn for the adapter's calls; only AuthenticationError is translated, so
 * other failures of signInAnonymously reach the caller as they are.
 */
#include "app/services/sign_in.h"

#include "app/services/audio_source.h"

namespace tevano {

namespace {
const char* const kSignInRefused =
    "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";
}  // namespace

Task<void> ensureSignedIn(std::shared_ptr<Authentication> auth) {
  // Any current user, anonymous or not, skips sign-in.
  if (auth->currentUser()) co_return;
  try {
    co_await auth->signInAnonymously();
  } catch (const AuthenticationError&) {
    throw AudioSourceException(kSignInRefused);
  }
}

}  // namespace tevano
