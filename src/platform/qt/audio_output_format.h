#pragma once

class QAudioDevice;

namespace tevano {

// The format an output device plays without converting: what its own mixer runs at. A stream
// written in it passes no converter of the platform's.
struct AudioOutputFormat {
  int rate = 48000;
  int channels = 2;
  bool isFloat = true;
};

// Windows: the shared mixer's format, asked of the device itself (Qt 6.4 reports a fixed 44.1 kHz
// 16-bit format there). Elsewhere the device's preferred rate and channels, in float where the
// device takes float.
AudioOutputFormat audioOutputFormat(const QAudioDevice& device);

}  // namespace tevano
