#include <stdexcept>

#include "app/services/firebase_audio_source.h"

namespace tevano {

Task<DateTime> FirebaseAudioSource::getServerTime() { throw std::logic_error("not built yet"); }

}  // namespace tevano
