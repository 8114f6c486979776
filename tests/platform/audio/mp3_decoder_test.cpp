/*
 * Checks Mp3Decoder on the test media: whole decodes in the output's rate and channel count,
 * identical results however input and output are cut, seeks that report a byte offset, and
 * failures. Every test drives the decoder through decodeAll, which feeds bytes only when decode()
 * asks for more and ends the input once they run out. frequency, rms and bestLag measure the
 * decoded tone or sweep, so results are judged without exact sample values.
 */
#include "platform/audio/mp3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace tevano::testing {

// The bytes of the named test medium, fed to the decoders as a player would.
std::string testMedia(std::string_view name);

namespace {

using Status = Mp3Decoder::Status;

// One decode's interleaved samples, the status of its last call, and the decoder's failure text.
struct Decoded {
  std::vector<float> samples;
  Status last = Status::frames;
  std::string failure;
  std::int64_t frames(int channels) const {
    return static_cast<std::int64_t>(samples.size()) / channels;
  }
};

// Feeds `bytes` from `from` in pieces of `piece` and decodes everything, as a player would.
Decoded decodeAll(Mp3Decoder& decoder, const std::string& bytes, std::size_t piece,
                  std::size_t from = 0, std::int64_t step = 4096) {
  Decoded out;
  std::size_t at = from;
  // The guard only bounds the loop. Each pass decodes, feeds a piece or ends the input, and the
  // loop stops on ended or failed.
  for (int guard = 0; guard < 10000000; ++guard) {
    out.last = decoder.decode(out.samples, step);
    if (out.last == Status::ended || out.last == Status::failed) break;
    if (out.last == Status::needMore) {
      if (at >= bytes.size()) {
        // After the last byte, endOfInput() lets the decoder reach ended instead of asking for
        // more forever.
        decoder.endOfInput();
        continue;
      }
      const std::size_t n = std::min(piece, bytes.size() - at);
      decoder.feed(bytes.data() + at, n);
      at += n;
    }
  }
  out.failure = decoder.failure();
  return out;
}

// Upward zero crossings of the first channel over the middle half, per second.
double frequency(const std::vector<float>& samples, int channels, int rate) {
  const auto frames = samples.size() / static_cast<std::size_t>(channels);
  int crossings = 0;
  // For 1.2 s at 48000 Hz (57600 frames), this scans frames 14401 to 43199, about 0.6 s, so a 440
  // Hz tone gives about 264 crossings.
  for (std::size_t f = frames / 4 + 1; f < frames * 3 / 4; ++f) {
    if (samples[(f - 1) * channels] < 0 && samples[f * channels] >= 0) ++crossings;
  }
  return crossings / (static_cast<double>(frames / 2) / rate);
}

double rms(const std::vector<float>& samples, int channels, std::int64_t from, std::int64_t count) {
  double sum = 0;
  // Root mean square of the first channel over `count` frames from `from`.
  for (std::int64_t f = from; f < from + count; ++f) {
    const double s = samples[static_cast<std::size_t>(f * channels)];
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(Mp3Decoder, DecodesEachKindOfFileWholeInTheOutputsFormatFromItsFirstSample) {
  struct Case {
    const char* media;
    int rate;
    int channels;
    bool tagged;  // a LAME tag states the padding: the length is exact
  };
  const Case cases[] = {
      {"untagged44", 48000, 2, false},   {"untagged44", 44100, 2, false},
      {"untagged48mono", 48000, 2, false}, {"untagged48mono", 44100, 6, false},
      {"tagged44", 48000, 2, true},      {"tagged44", 44100, 1, true},
      {"tagged22", 48000, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media) + " to " + std::to_string(c.rate) + " Hz, " +
                 std::to_string(c.channels) + " channels");
    Mp3Decoder decoder(c.rate, c.channels);
    const Decoded out = decodeAll(decoder, testMedia(c.media), 1500);
    ASSERT_EQ(out.last, Status::ended) << out.failure;
    // At 48000 Hz this is 57600 frames, and a tagged file must come within 2 ms of it, which is 96
    // frames.
    const std::int64_t length = c.rate * 12 / 10;  // 1.2 s
    const std::int64_t frames = out.frames(c.channels);
    if (c.tagged) {
      EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(length), c.rate * 0.002);
      ASSERT_TRUE(decoder.totalFrames());
      EXPECT_NEAR(static_cast<double>(*decoder.totalFrames()), static_cast<double>(length),
                  c.rate * 0.002);
    } else {
      // Without a tag the end's padding is not known and plays (at most one frame of it).
      EXPECT_GE(frames, length - c.rate / 500);
      // The upper bound allows one MP3 frame of 1152 samples at 44100 Hz, resampled to the output
      // (1253 frames at 48000 Hz), plus 2 ms.
      EXPECT_LE(frames, length + c.rate * 1152 / 44100 + c.rate / 500);
    }
    EXPECT_NEAR(frequency(out.samples, c.channels, c.rate), 440.0, 3.0);
    // The lead is gone: the tone sounds from the first milliseconds.
    EXPECT_GT(rms(out.samples, c.channels, c.rate / 1000, c.rate / 200), 0.15);
    if (c.channels > 2) {
      // With six channels the first channel carries sound, while channel 3 of frame rate / 2 is
      // silent: index 132300 + 3 at 44100 Hz, which is frame 22050.
      EXPECT_EQ(rms(out.samples, c.channels, 0, 1000) > 0, true);
      EXPECT_EQ(out.samples[c.rate * c.channels / 2 + 3], 0.0f);  // no sound beyond two
    }
  }
}

TEST(Mp3Decoder, GivesTheSameSamplesHoweverTheBytesAndTheStepsAreCut) {
  const std::string bytes = testMedia("sweep44cbr");
  Mp3Decoder whole(48000, 2);
  // The reference takes the whole file in one piece and up to 1 << 20 frames a call.
  const Decoded reference = decodeAll(whole, bytes, bytes.size(), 0, 1 << 20);
  ASSERT_EQ(reference.last, Status::ended);
  // From single bytes with 100-frame steps up to 100000-byte pieces with one-second steps, every
  // cut must give bit-identical samples and leave nextFrame on the total frame count.
  for (const auto& [piece, step] : {std::pair<std::size_t, std::int64_t>{1, 100}, {417, 1},
                                    {4096, 333}, {100000, 48000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + ", steps of " + std::to_string(step));
    Mp3Decoder decoder(48000, 2);
    const Decoded out = decodeAll(decoder, bytes, piece, 0, step);
    ASSERT_EQ(out.last, Status::ended);
    ASSERT_EQ(out.samples.size(), reference.samples.size());
    EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), reference.samples.begin()));
    EXPECT_EQ(decoder.nextFrame(), reference.frames(2));
  }
}

// Where the samples after a seek sit in the whole decode: the lag that matches them best.
std::int64_t bestLag(const std::vector<float>& whole, const std::vector<float>& part,
                     std::int64_t expected, std::int64_t range) {
  // Compares the first 4096 frames of the first channel after the seek with the whole decode at
  // expected + lag, for each lag in [-range, range]. Lags that run outside the whole are skipped.
  // The smallest squared error wins, and on a tie the earliest lag is kept.
  std::int64_t best = 0;
  double bestError = 1e300;
  const std::int64_t n = 4096;  // 85 ms of the sweep: no other lag matches it
  for (std::int64_t lag = -range; lag <= range; ++lag) {
    const std::int64_t at = expected + lag;
    if (at < 0 || (at + n) * 2 > static_cast<std::int64_t>(whole.size())) continue;
    double error = 0;
    for (std::int64_t f = 0; f < n; ++f) {
      const double d = whole[static_cast<std::size_t>((at + f) * 2)] - part[static_cast<std::size_t>(f * 2)];
      error += d * d;
    }
    if (error < bestError) {
      bestError = error;
      best = lag;
    }
  }
  return best;
}

TEST(Mp3Decoder, ASeekGivesTheAskedFrameFirstFromTheOffsetItNames) {
  struct Case {
    const char* media;
    int rate;
    Mp3Decoder::Seek how;
    std::int64_t tolerance;  // frames the first one given may be off the asked one
  };
  // Tolerances are in output frames: 3 * 1254 is three source frames of 1152 samples resampled
  // from 44100 to 48000 Hz, and 48000 / 10 allows 0.1 s for a VBR estimate.
  const Case cases[] = {
      {"sweep44cbr", 44100, Mp3Decoder::Seek::exact, 0},
      {"sweep44cbr", 48000, Mp3Decoder::Seek::exact, 1},
      {"sweep44vbr", 48000, Mp3Decoder::Seek::exact, 1},
      // mpg123's guess is a few of the file's frames (1152 samples each) off.
      {"sweep44cbr", 48000, Mp3Decoder::Seek::estimated, 3 * 1254},
      {"sweep44vbr", 48000, Mp3Decoder::Seek::estimated, 48000 / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media) + (c.how == Mp3Decoder::Seek::exact ? " exact" : " estimated") +
                 " at " + std::to_string(c.rate));
    const std::string bytes = testMedia(c.media);
    Mp3Decoder whole(c.rate, 2);
    const Decoded reference = decodeAll(whole, bytes, bytes.size());
    for (const std::int64_t target : {std::int64_t{0}, std::int64_t{c.rate / 3},
                                      std::int64_t{c.rate * 5 / 2}}) {
      SCOPED_TRACE("frame " + std::to_string(target));
      Mp3Decoder decoder(c.rate, 2);
      EXPECT_FALSE(decoder.seek(target, c.how)) << "no seek before the head is read";
      // Only the first 4096 bytes go in: enough for decode() with a step of 0 to read the head,
      // which seek() needs before it can name an offset.
      decoder.feed(bytes.data(), 4096);
      std::vector<float> none;
      ASSERT_EQ(decoder.decode(none, 0), Status::frames);  // reads the head, gives nothing
      EXPECT_TRUE(none.empty());
      EXPECT_EQ(decoder.sourceRate(), 44100);
      // seek() returns the byte offset the caller must feed from, and nextFrame reports the target
      // for both kinds of seek.
      const auto offset = decoder.seek(target, c.how);
      ASSERT_TRUE(offset);
      ASSERT_GE(*offset, 0);
      ASSERT_LT(*offset, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(decoder.nextFrame(), target);
      const Decoded out = decodeAll(decoder, bytes, 2000, static_cast<std::size_t>(*offset));
      ASSERT_EQ(out.last, Status::ended);
      // The search spans the tolerance plus 400 frames, so a lag just past the tolerance is still
      // found and fails the check.
      const std::int64_t lag = bestLag(reference.samples, out.samples, target, c.tolerance + 400);
      EXPECT_LE(std::llabs(lag), c.tolerance);
      // Only an exact seek without resampling must give exactly the frames left after the target.
      if (c.how == Mp3Decoder::Seek::exact && c.rate == 44100) {
        EXPECT_EQ(out.frames(2), reference.frames(2) - target);
      }
    }
  }
}

TEST(Mp3Decoder, BytesThatAreNoMp3FailAndSayWhy) {
  Mp3Decoder decoder(48000, 2);
  const Decoded out = decodeAll(decoder, testMedia("tone44"), 4096);
  EXPECT_EQ(out.last, Status::failed);
  EXPECT_FALSE(out.failure.empty());
  // A failed decoder stays failed on later calls.
  std::vector<float> more;
  EXPECT_EQ(decoder.decode(more, 100), Status::failed);
}

TEST(Mp3Decoder, ASourceCutShortEndsWhereItsBytesEnd) {
  const std::string bytes = testMedia("tagged44");
  Mp3Decoder decoder(44100, 2);
  // Half the bytes of a 1.2 s file must end cleanly with about 0.6 s: 26460 frames, give or take
  // 2646.
  const Decoded out = decodeAll(decoder, bytes.substr(0, bytes.size() / 2), 1000);
  EXPECT_EQ(out.last, Status::ended);
  EXPECT_NEAR(static_cast<double>(out.frames(2)), 44100 * 0.6, 44100 * 0.06);
}

}  // namespace
}  // namespace tevano::testing
