#pragma once

#include <memory>

#include "platform/audio_player.h"
#include "platform/media_bytes.h"
#include "platform/qt/qt_audio_player.h"

namespace tevano {

// Makes the app's players: our own for every MP3, the media pipeline for the rest. Selects Qt
// Multimedia's GStreamer backend unless QT_MEDIA_BACKEND says otherwise (create the factory
// before any player). When the system lists no audio output it
// says so once in the debug log: GStreamer then plays into its fallback null sink.
class QtAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  // `bytes` opens the sources' bytes for our own player (streams, and files through it);
  // without it, streams play on the pipeline.
  explicit QtAudioPlayerFactory(QtAudioPlayer::Options options = {},
                                std::shared_ptr<MediaBytesOpener> bytes = nullptr);
  std::shared_ptr<AudioPlayer> create() override;

  // Whether the system lists an audio output device.
  static bool hasAudioOutput();

 private:
  QtAudioPlayer::Options options_;
  std::shared_ptr<MediaBytesOpener> bytes_;
};

}  // namespace tevano
