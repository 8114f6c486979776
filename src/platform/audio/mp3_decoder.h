#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevano {

// Decodes an MP3 given in pieces, as its bytes come, into float samples in the output's own
// rate and channel count (interleaved), so nothing downstream converts again:
//
// - libmpg123 in feed mode decodes; it takes the encoder's delay and padding off where the
//   file's LAME tag states them (gapless). A file without that tag has the usual lead (the
//   encoder's and the decoder's) cut off here, so media frame zero is the first encoded sample.
// - libsoxr converts to the output's rate when the file's differs; one channel is spread over
//   all, two go to the first two of more.
// - A seek asks for a media frame and says from which byte of the source the next bytes must be
//   fed; mpg123 skips from there to the asked sample itself.
//
// Media frames count in the output's rate from the source's first sample. Nothing here blocks
// or reads a file; decode does as much work as it is asked for, so a caller decodes in bounded
// steps.
class Mp3Decoder {
 public:
  enum class Status {
    frames,    // gave what was asked for; more may follow
    needMore,  // all fed bytes are decoded: feed more (or say the input ended)
    ended,     // the source's last frame was given
    failed,    // failure() says why
  };

  Mp3Decoder(int outputRate, int outputChannels);
  ~Mp3Decoder();
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // The next bytes of the source, in order from its start or from where the last seek said.
  void feed(const char* data, std::size_t size);
  // The source's whole length in bytes, once known: a file without a table then has a
  // duration too.
  void setSourceLength(std::int64_t bytes);
  // No byte comes after those fed: the rest is decoded to the source's end.
  void endOfInput();

  // Appends up to `maxFrames` frames to `out`. Asked for none, it reads the source's head
  // (frames once it has, so a seek can follow).
  Status decode(std::vector<float>& out, std::int64_t maxFrames);

  // The next frame decode gives.
  std::int64_t nextFrame() const { return nextFrame_; }
  // The source's sample rate, once its first frame was read.
  std::optional<int> sourceRate() const;
  // The source's length in media frames, when its tag, its table or its byte length tells.
  std::optional<std::int64_t> totalFrames() const;
  // Moves to media frame `frame` and gives the source's byte offset the next feed must start
  // at; nothing until the source's first frame has been read (feed its head first).
  // - exact: the offset of a frame mpg123 has already seen (often the start), from which it
  //   counts its way to the frame by headers alone, decoding only the last few: exact, but
  //   every byte up to the frame must be fed.
  // - estimated: an offset near the frame, guessed from the Xing table or the mean frame size,
  //   for a fetch of a range; what comes first may be off the asked frame by a frame or two of
  //   the file (tens of milliseconds).
  enum class Seek { exact, estimated };
  std::optional<std::int64_t> seek(std::int64_t frame, Seek how = Seek::exact);
  std::string failure() const { return failure_; }

 private:
  struct Handles;
  bool readHead();
  void resetResampler();
  void put(const float* samples, std::int64_t frames);
  Status fail(std::string why);

  std::unique_ptr<Handles> handles_;
  int outRate_;
  int outChannels_;
  int inRate_ = 0;
  bool headRead_ = false;
  bool inputEnded_ = false;
  bool drained_ = false;
  // Source samples still to drop before the next one given: an untagged file's lead. `lead_`
  // is that lead itself (zero when the file's tag has mpg123 trim it).
  std::int64_t leadToDrop_ = 0;
  std::int64_t lead_ = 0;
  std::int64_t nextFrame_ = 0;
  std::optional<std::int64_t> sourceLength_;
  std::vector<float> decoded_;   // source-rate stereo frames from mpg123
  std::vector<float> resampled_;  // output-rate stereo frames from soxr
  std::vector<float> pending_;   // output frames made but not yet asked for
  std::size_t pendingRead_ = 0;
  std::string failure_;
};

}  // namespace tevano
