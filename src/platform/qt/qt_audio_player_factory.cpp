#include "platform/qt/qt_audio_player_factory.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QMediaDevices>
#include <QtGlobal>

#include "base/log.h"
#include "platform/qt/qt_mp3_audio_player.h"
#include "platform/source_kind_audio_player.h"

namespace tevano {

QtAudioPlayerFactory::QtAudioPlayerFactory(QtAudioPlayer::Options options,
                                           std::shared_ptr<MediaBytesOpener> bytes,
                                           Players players)
    : options_(options), bytes_(std::move(bytes)), players_(players) {
#if defined(Q_OS_LINUX)
  // Qt's GStreamer back-end, the one Linux has (Windows takes Media Foundation by itself).
  if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  // PulseAudio's client asks for data every quarter of this buffer instead of every 10 ms.
  if (!qEnvironmentVariableIsSet("PULSE_LATENCY_MSEC")) {
    qputenv("PULSE_LATENCY_MSEC", QByteArray::number(kPulseLatencyMs));
  }
#endif
  if (!hasAudioOutput()) {
    debugLog("[Player] no audio output device: sound goes to a null sink");
  }
#if defined(Q_OS_LINUX)
  // Measured from a PulseAudio sink's recording with that buffer: what GStreamer's position
  // runs ahead of the sound.
  else if (options_.outputLatency == Duration::zero()) {
    options_.outputLatency = kPulseUncountedLatency;
  }
#endif
}

bool QtAudioPlayerFactory::hasAudioOutput() {
  return !QMediaDevices::audioOutputs().isEmpty();
}

// Every MP3, cached or streamed, plays on our own player, which places every sample itself
// (track changes on the sample they are asked for); what is no MP3 falls back to the media
// pipeline.
std::shared_ptr<AudioPlayer> QtAudioPlayerFactory::create() {
  if (players_ == Players::pipelineOnly) return QtAudioPlayer::create(options_);
  QtMp3AudioPlayer::Options samples;
  samples.loadTimeout = options_.loadTimeout;
  samples.volumeRamp = options_.volumeRamp;
  return SourceKindAudioPlayer::create(QtMp3AudioPlayer::create(samples, bytes_),
                                       QtAudioPlayer::create(options_));
}

}  // namespace tevano
