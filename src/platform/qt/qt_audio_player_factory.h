#pragma once

#include <memory>

#include "platform/audio_player.h"
#include "platform/media_bytes.h"
#include "platform/qt/qt_audio_player.h"

namespace tevano {

// The sink buffer the factory asks of PulseAudio (unless PULSE_LATENCY_MSEC says otherwise):
// larger than GStreamer's default, so the sound server's client wakes less often; the pipeline
// player counts it in its positions (its `outputLatency`).
inline constexpr int kPulseLatencyMs = 100;
// What the pipeline's position still runs ahead of the sound on such a sink.
inline constexpr Duration kPulseUncountedLatency = std::chrono::milliseconds(13);

// Makes the app's players: our own for every MP3, the media pipeline for the rest (or, to
// compare, the pipeline for everything). Selects Qt Multimedia's GStreamer backend unless
// QT_MEDIA_BACKEND says otherwise (create the factory before any player). When the system lists
// no audio output it says so once in the debug log: GStreamer then plays into its fallback null
// sink.
class QtAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  enum class Players {
    mp3First,      // every source on our own player, what is no MP3 on the pipeline
    pipelineOnly,  // every source on the pipeline
  };

  // `bytes` opens the sources' bytes for our own player (streams, and files through it);
  // without it, streams play on the pipeline.
  explicit QtAudioPlayerFactory(QtAudioPlayer::Options options = {},
                                std::shared_ptr<MediaBytesOpener> bytes = nullptr,
                                Players players = Players::mp3First);
  std::shared_ptr<AudioPlayer> create() override;

  // Whether the system lists an audio output device.
  static bool hasAudioOutput();

 private:
  QtAudioPlayer::Options options_;
  std::shared_ptr<MediaBytesOpener> bytes_;
  Players players_;
};

}  // namespace tevano
