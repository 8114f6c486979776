#include <stdexcept>

#include "app/services/firebase_audio_source.h"

namespace tevano {

Task<ClaimResult> FirebaseAudioSource::claimBranch(const std::string&, const std::string&) {
  throw std::logic_error("not built yet");
}

Task<void> FirebaseAudioSource::releaseBranch(const std::string&, const std::string&) {
  throw std::logic_error("not built yet");
}

Stream<ConnectionStatus> FirebaseAudioSource::watchConnection(const std::string&, const std::string&) {
  throw std::logic_error("not built yet");
}

}  // namespace tevano
