#include "app/services/firebase_audio_source.h"

#include <stdexcept>

namespace tevano {
namespace {

const char* const kSignInRefused =
    "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";

}  // namespace

FirebaseAudioSource::FirebaseAudioSource(BackendClients clients, std::string functionsBaseUrl,
                                         Duration httpsTimeout)
    : _firestore(std::move(clients.firestore)),
      _auth(std::move(clients.auth)),
      _database(std::move(clients.database)),
      _http(std::move(clients.http)),
      _ntp(std::move(clients.ntp)),
      _functionsBaseUrl(std::move(functionsBaseUrl)),
      _httpsTimeout(httpsTimeout) {}

Task<void> FirebaseAudioSource::_ensureAuthenticated() {
  auto auth = _auth;
  if (auth->currentUser()) co_return;
  try {
    co_await auth->signInAnonymously();
  } catch (const AuthenticationError&) {
    throw AudioSourceException(kSignInRefused);
  }
}

Task<std::optional<Venue>> FirebaseAudioSource::validateVenueCode(const std::string&) {
  throw std::logic_error("not built yet");
}

Task<std::string> FirebaseAudioSource::getStreamUrl(const Venue&, const PlaylistMediaItem&) {
  throw std::logic_error("not built yet");
}

}  // namespace tevano
