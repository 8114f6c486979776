#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tevano {

// The lead of an MP3 that its decoder puts out before the encoded audio: the encoder's delay
// and the decoder's. GStreamer takes it off (and the last frame's padding) when the file's
// LAME tag states them; a file without one plays it as silence before its first sample.
struct Mp3Lead {
  int sampleRate = 44100;
  std::int64_t samples = 0;  // still to skip: zero when the tag lets the decoder trim it
  bool tagged = false;       // a LAME tag states the delay and padding
};

// LAME's encoder delay when no tag states it, and the decoder's own (mpg123, libmad).
inline constexpr int kLameEncoderDelay = 576;
inline constexpr int kMp3DecoderDelay = 529;

// From the first bytes of an MP3 file (an ID3v2 tag, then the first frame). Nothing when no
// MPEG audio layer III frame comes where one must.
std::optional<Mp3Lead> readMp3Lead(std::string_view head);

// Whether the bytes a source begins with are an MP3's: an ID3v2 tag, or an MPEG audio layer III
// frame header at once. Nothing while too few bytes are there to tell (`complete`: no more
// come).
std::optional<bool> isMp3Head(std::string_view head, bool complete);

}  // namespace tevano
