/*
 * Turns pushed MP3 bytes into interleaved float frames at the output's rate and channel count.
 * feed hands bytes to mpg123 in feed mode, and decode reads stereo float at the file's own rate.
 * decode then drops an untagged file's lead, resamples with soxr when the rates differ, and
 * spreads the channels into a pending buffer that later calls hand out first. The first failure is
 * kept in failure_ and turns later feed, decode and seek calls into no-ops. seek needs the format
 * that an earlier decode read, and it returns the byte offset from which input must be fed again.
 */
#include "platform/audio/mp3_decoder.h"

#include <mpg123.h>
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/audio/mp3_head.h"

namespace tevano {
namespace {

constexpr int kDecodedChannels = 2;  // mpg123 is asked for stereo, whatever the file has
// What one read from mpg123 gives at most: two frames of layer III.
constexpr std::size_t kReadFrames = 2 * 1152;

void initLibrary() {
  static std::once_flag once;
  // mpg123_init runs once per process, for whichever decoder comes first, from any thread.
  std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

struct Mp3Decoder::Handles {
  mpg123_handle* mpg = nullptr;
  soxr_t soxr = nullptr;
  ~Handles() {
    if (soxr) soxr_delete(soxr);
    if (mpg) {
      mpg123_close(mpg);
      mpg123_delete(mpg);
    }
  }
};

Mp3Decoder::Mp3Decoder(int outputRate, int outputChannels)
    : handles_(std::make_unique<Handles>()),
      outRate_(std::max(1, outputRate)),
      outChannels_(std::max(1, outputChannels)) {
  initLibrary();
  int error = MPG123_OK;
  handles_->mpg = mpg123_new(nullptr, &error);
  if (!handles_->mpg) {
    failure_ = "çözücü başlatılamadı";
    return;
  }
  mpg123_handle* mpg = handles_->mpg;
  // Forced stereo gives every decoded frame two channels, which put and the resampler rely on.
  mpg123_param(mpg, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_FORCE_STEREO | MPG123_QUIET, 0);
  // Float at whatever rate the file has; soxr takes it to the output's.
  mpg123_format_none(mpg);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i) {
    mpg123_format(mpg, rates[i], MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  // In feed mode, input arrives only through feed.
  if (mpg123_open_feed(mpg) != MPG123_OK) failure_ = "çözücü başlatılamadı";
}

Mp3Decoder::~Mp3Decoder() = default;

void Mp3Decoder::feed(const char* data, std::size_t size) {
  if (!failure_.empty() || size == 0) return;
  if (mpg123_feed(handles_->mpg, reinterpret_cast<const unsigned char*>(data), size) !=
      MPG123_OK) {
    fail("çözücü veri alamıyor");
  }
}

void Mp3Decoder::setSourceLength(std::int64_t bytes) {
  sourceLength_ = bytes;
  // The byte size lets mpg123 estimate the length that totalFrames reads.
  if (handles_->mpg) mpg123_set_filesize(handles_->mpg, static_cast<off_t>(bytes));
}

void Mp3Decoder::endOfInput() { inputEnded_ = true; }

std::optional<int> Mp3Decoder::sourceRate() const {
  if (!headRead_) return std::nullopt;
  return inRate_;
}

std::optional<std::int64_t> Mp3Decoder::totalFrames() const {
  if (!headRead_) return std::nullopt;
  const off_t samples = mpg123_length(handles_->mpg);
  if (samples < 0) return std::nullopt;
  const std::int64_t media = std::max<std::int64_t>(0, static_cast<std::int64_t>(samples) - lead_);
  // Takes the samples at the file's rate, less the lead, and scales them to the output rate: 44100
  // media samples at 44100 into a 48000 output give 48000.
  return media * outRate_ / inRate_;
}

// The format is known once the first frame's header was read. Only then does mpg123 tell
// whether a LAME tag gave it the encoder's delay; a file without one keeps its lead, which is
// dropped here.
bool Mp3Decoder::readHead() {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  if (mpg123_getformat(handles_->mpg, &rate, &channels, &encoding) != MPG123_OK || rate <= 0) {
    fail("kaynak çözümlenemiyor");
    return false;
  }
  const bool first = !headRead_;
  inRate_ = static_cast<int>(rate);
  headRead_ = true;
  if (first) {
    long delay = -1;
    double unused = 0;
    mpg123_getstate(handles_->mpg, MPG123_ENC_DELAY, &delay, &unused);
    // A negative delay means there is no tag, so the sum of the two delay constants becomes the
    // lead. With a tag, mpg123's gapless mode removes the delay itself, and the lead is 0.
    lead_ = delay < 0 ? kLameEncoderDelay + kMp3DecoderDelay : 0;
    // The lead is dropped from the output only when no frame has been handed out yet.
    if (nextFrame_ == 0) leadToDrop_ = lead_;
  }
  resetResampler();
  return true;
}

void Mp3Decoder::resetResampler() {
  if (handles_->soxr) {
    soxr_delete(handles_->soxr);
    handles_->soxr = nullptr;
  }
  // With matching rates there is no resampler, and put takes the decoder's frames as they are.
  if (inRate_ == outRate_ || inRate_ <= 0) return;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  handles_->soxr = soxr_create(inRate_, outRate_, kDecodedChannels, &error, &io, &quality, nullptr);
  if (error || !handles_->soxr) fail("örnekleme dönüştürücüsü başlatılamadı");
}

// Stereo frames at the output's rate, spread over the output's channels.
void Mp3Decoder::put(const float* samples, std::int64_t frames) {
  // Once everything pending has been handed out, the buffer is emptied so that it does not keep
  // growing.
  if (pendingRead_ == pending_.size()) {
    pending_.clear();
    pendingRead_ = 0;
  }
  const std::size_t at = pending_.size();
  const auto count = static_cast<std::size_t>(frames);
  if (count == 0) return;
  pending_.resize(at + count * static_cast<std::size_t>(outChannels_));
  float* to = pending_.data() + at;
  const float* from = samples;
  if (outChannels_ == kDecodedChannels) {
    std::copy(from, from + count * kDecodedChannels, to);
    return;
  }
  // Mono averages left and right. Three or more channels get left, right, then silence, so six
  // channels come out as L, R, 0, 0, 0, 0.
  for (std::size_t f = 0; f < count; ++f) {
    const float left = from[f * 2];
    const float right = from[f * 2 + 1];
    if (outChannels_ == 1) {
      *to++ = 0.5f * (left + right);
      continue;
    }
    *to++ = left;
    *to++ = right;
    for (int c = 2; c < outChannels_; ++c) *to++ = 0.0f;
  }
}

Mp3Decoder::Status Mp3Decoder::fail(std::string why) {
  // Only the first reason is kept; the return value lets callers write return fail(...).
  if (failure_.empty()) failure_ = std::move(why);
  return Status::failed;
}

Mp3Decoder::Status Mp3Decoder::decode(std::vector<float>& out, std::int64_t maxFrames) {
  if (!failure_.empty()) return Status::failed;
  std::int64_t given = 0;
  const auto channels = static_cast<std::size_t>(outChannels_);
  for (;;) {
    // What was made before goes first.
    const std::int64_t held =
        static_cast<std::int64_t>((pending_.size() - pendingRead_) / channels);
    // Pending frames go out first, never more than maxFrames in total per call; nextFrame_ counts
    // every frame handed out.
    if (held > 0 && given < maxFrames) {
      const std::int64_t take = std::min(held, maxFrames - given);
      const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(pendingRead_);
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(take) * outChannels_);
      pendingRead_ += static_cast<std::size_t>(take) * channels;
      given += take;
      nextFrame_ += take;
    }
    // Asked for nothing, it still reads the head, so a seek can follow.
    if (given >= maxFrames && headRead_) return Status::frames;
    // Reached only with room left in out, so ended can come in the same call that appended frames.
    if (drained_) return Status::ended;

    decoded_.resize(kReadFrames * kDecodedChannels);
    std::size_t bytes = 0;
    const int result = mpg123_read(handles_->mpg, reinterpret_cast<unsigned char*>(decoded_.data()),
                                   decoded_.size() * sizeof(float), &bytes);
    // A new format, and the first one counts as new, is read before any of its samples are taken.
    if (result == MPG123_NEW_FORMAT) {
      if (!readHead()) return Status::failed;
      continue;
    }
    if (result != MPG123_OK && result != MPG123_NEED_MORE && result != MPG123_DONE) {
      const char* text = mpg123_plain_strerror(result);
      return fail(std::string("kaynak çözümlenemiyor: ") + (text ? text : "unknown"));
    }
    std::int64_t frames = static_cast<std::int64_t>(bytes / sizeof(float) / kDecodedChannels);
    const float* samples = decoded_.data();
    // The lead is cut from the start of the decoded samples, over as many reads as it spans.
    if (frames > 0 && leadToDrop_ > 0) {
      const std::int64_t drop = std::min(frames, leadToDrop_);
      leadToDrop_ -= drop;
      samples += drop * kDecodedChannels;
      frames -= drop;
    }
    // Input is over when mpg123 is done, or when it wants more after endOfInput.
    const bool last = result == MPG123_DONE || (result == MPG123_NEED_MORE && inputEnded_);
    if (handles_->soxr && (frames > 0 || last)) {
      // soxr keeps a filter's length back until it is flushed at the end.
      const std::size_t room =
          static_cast<std::size_t>(frames) * static_cast<std::size_t>(outRate_) /
              static_cast<std::size_t>(inRate_) + 1024;
      // Leaves room for the converted frames plus a margin: 2304 frames from 44100 to 48000 give
      // 2507 + 1024 = 3531.
      resampled_.resize(room * kDecodedChannels);
      std::size_t used = 0;
      std::size_t made = 0;
      soxr_error_t error =
          soxr_process(handles_->soxr, frames > 0 ? samples : nullptr,
                       static_cast<std::size_t>(frames), &used, resampled_.data(), room, &made);
      if (error) return fail("kaynak dönüştürülemiyor");
      put(resampled_.data(), static_cast<std::int64_t>(made));
      if (last) {
        // At the end, null input flushes what soxr still holds, until a call makes nothing.
        for (;;) {
          made = 0;
          error = soxr_process(handles_->soxr, nullptr, 0, nullptr, resampled_.data(), room, &made);
          if (error) return fail("kaynak dönüştürülemiyor");
          if (made == 0) break;
          put(resampled_.data(), static_cast<std::int64_t>(made));
        }
      }
    } else if (frames > 0) {
      put(samples, frames);
    }
    if (last) {
      // Input that ended without a single format read is a failure, not an empty stream.
      if (!headRead_) return fail("kaynak çalınamıyor");
      drained_ = true;
      // Once drained, the next turn hands over what is pending and then reports ended.
      continue;
    }
    if (result == MPG123_NEED_MORE && bytes == 0) {
      // Hand over what this turn made before asking for more input.
      const std::int64_t left =
          static_cast<std::int64_t>((pending_.size() - pendingRead_) / channels);
      if (left > 0) continue;
      return Status::needMore;
    }
  }
}

std::optional<std::int64_t> Mp3Decoder::seek(std::int64_t frame, Seek how) {
  if (!headRead_ || !failure_.empty()) return std::nullopt;
  frame = std::max<std::int64_t>(0, frame);
  mpg123_handle* mpg = handles_->mpg;
  if (how == Seek::estimated) {
    // An estimated seek lets mpg123 guess the position. The flag is removed again right after, so
    // later seeks are exact unless asked otherwise.
    mpg123_param(mpg, MPG123_ADD_FLAGS, MPG123_FUZZY, 0);
  } else {
    mpg123_param(mpg, MPG123_REMOVE_FLAGS, MPG123_FUZZY, 0);
  }
  // mpg123 counts from its own sample zero, which for an untagged file is the lead's first;
  // it skips to the asked sample itself, by the headers of the frames it is fed.
  const std::int64_t wanted = frame * inRate_ / outRate_ + lead_;
  off_t input = 0;
  // Frame 48000 at a 48000 output from a 44100 file asks for sample 44100 plus the lead; input
  // receives the byte offset to feed from.
  const off_t result = mpg123_feedseek(mpg, static_cast<off_t>(wanted), SEEK_SET, &input);
  mpg123_param(mpg, MPG123_REMOVE_FLAGS, MPG123_FUZZY, 0);
  if (result < 0) {
    fail("kaynakta konuma gidilemiyor");
    return std::nullopt;
  }
  // The lead is already inside the seek target, so none is dropped. Pending frames and resampler
  // state belong to the old position and are discarded. Input must arrive again from the offset,
  // so both end flags are cleared.
  leadToDrop_ = 0;
  pending_.clear();
  pendingRead_ = 0;
  inputEnded_ = false;
  drained_ = false;
  nextFrame_ = frame;
  resetResampler();
  return static_cast<std::int64_t>(input);
}

}  // namespace tevano
