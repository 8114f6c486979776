/*
 * Gives watchPlaybackState a body that throws std::logic_error on every call.
 */
#include <stdexcept>

#include "app/services/firebase_audio_source.h"

namespace tevano {

Stream<PlaybackStateUpdate> FirebaseAudioSource::watchPlaybackState(const Venue&, const DateTime&) {
  throw std::logic_error("not built yet");
}

}  // namespace tevano
