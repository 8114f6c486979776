#include "platform/qt/qt_file_audio_player.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioDevice>
#include <QAudioSink>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "platform/audio/mp3_head.h"
#include "platform/qt/qt_audio_player.h"

namespace tevano {
namespace {

using std::chrono::milliseconds;

// Each tick writes what the stream lacks: fewer, larger writes wake this thread and the sound
// server's client thread less often.
constexpr Duration kTick = milliseconds(80);
constexpr int kPositionEveryTicks = 2;  // a position every 160 ms while playing
// How much a clip keeps decoded ahead of what is written: it is filled up to this, then left
// until it is down to the refill mark, so the decoder runs in a few bursts, each waking this
// thread far less often than a steady trickle of its small buffers.
constexpr Duration kDecodeAhead = std::chrono::seconds(3);
constexpr Duration kDecodeRefill = std::chrono::milliseconds(1500);
// A stream with nothing to play is closed after this long, so an idle player costs nothing.
constexpr Duration kIdleClose = std::chrono::seconds(3);
// The stream's own buffer: room beyond what is written ahead, so no write is cut short.
constexpr Duration kSinkBuffer = milliseconds(400);
constexpr int kNullRate = 48000;
// The least the stream is kept written ahead while a play waits for its decoder.
constexpr Duration kLeastAhead = 2 * kTick;
// The stream's clock is followed once it has run this long, and taken as it is after a step
// this large.
constexpr Duration kClockSettle = milliseconds(100);
constexpr Duration kClockBreak = milliseconds(40);

std::exception_ptr playerError(const std::string& text) {
  return std::make_exception_ptr(AudioPlayerError(text));
}

std::int16_t toSample(float value) {
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

}  // namespace

// The decoder goes on a later loop turn: a clip may end inside one of its decoder's signals.
QtFileAudioPlayer::Clip::~Clip() {
  if (!context) return;
  if (decoder) QObject::disconnect(decoder, nullptr, context.get(), nullptr);
  context.release()->deleteLater();
}

std::shared_ptr<QtFileAudioPlayer> QtFileAudioPlayer::create(Options options) {
  return std::make_shared<QtFileAudioPlayer>(options);
}

QtFileAudioPlayer::QtFileAudioPlayer(Options options) : options_(options) {
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  nullOutput_ = device.isNull();
  rate_ = nullOutput_ ? kNullRate : device.preferredFormat().sampleRate();
  if (rate_ <= 0) rate_ = kNullRate;
  format_.setSampleRate(rate_);
  format_.setChannelCount(channels_);
  format_.setSampleFormat(QAudioFormat::Int16);
}

QtFileAudioPlayer::~QtFileAudioPlayer() {
  if (!released_) release();
}

std::int64_t QtFileAudioPlayer::toFrames(Duration d) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * rate_ / 1000000;
}

Duration QtFileAudioPlayer::toDuration(std::int64_t frames) const {
  return std::chrono::duration_cast<Duration>(
      std::chrono::microseconds(frames * 1000000 / rate_));
}

// --- decoding

std::unique_ptr<QtFileAudioPlayer::Clip> QtFileAudioPlayer::makeClip(const std::string& path,
                                                                      std::int64_t skipTo,
                                                                      std::string* why) {
  const QString file = QString::fromStdString(path);
  if (!QFileInfo(file).isFile()) {
    *why = "no such media file";
    return nullptr;
  }
  auto clip = std::make_unique<Clip>();
  clip->path = path;
  clip->skipTo = std::max<std::int64_t>(0, skipTo);
  {
    QFile head(file);
    if (head.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = head.read(64 * 1024);
      const auto size = static_cast<std::size_t>(bytes.size());
      if (const auto mp3 = readMp3Lead(std::string_view(bytes.constData(), size))) {
        if (mp3->sampleRate > 0) clip->leadFrames = mp3->samples * rate_ / mp3->sampleRate;
      }
    }
  }
  clip->context = std::make_unique<QObject>();
  clip->decoder = new QAudioDecoder(clip->context.get());
  clip->decoder->setAudioFormat(format_);
  clip->decoder->setSource(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
  std::weak_ptr<QtFileAudioPlayer> weak = weak_from_this();
  Clip* raw = clip.get();
  QAudioDecoder* decoder = clip->decoder;
  QObject::connect(decoder, &QAudioDecoder::bufferReady, clip->context.get(), [weak, raw] {
    if (auto self = weak.lock(); self && !self->released_) self->onDecoded(raw);
  });
  QObject::connect(decoder, &QAudioDecoder::finished, clip->context.get(), [weak, raw] {
    if (auto self = weak.lock(); self && !self->released_) self->onDecoderFinished(raw);
  });
  QObject::connect(decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error),
                   clip->context.get(), [weak, raw, decoder](QAudioDecoder::Error) {
                     auto self = weak.lock();
                     if (!self || self->released_) return;
                     const QString text = decoder->errorString();
                     self->onDecoderFailed(raw, text.isEmpty() ? std::string("cannot be decoded")
                                                               : text.toStdString());
                   });
  QObject::connect(decoder, &QAudioDecoder::durationChanged, clip->context.get(),
                   [weak, raw](qint64 ms) {
                     auto self = weak.lock();
                     if (!self || self->released_ || ms <= 0) return;
                     raw->duration = std::max(Duration::zero(),
                                              std::chrono::duration_cast<Duration>(milliseconds(ms)) -
                                                  self->toDuration(raw->leadFrames));
                     if (self->current_.get() == raw) self->durations_.add(raw->duration);
                   });
  clip->decoder->start();
  return clip;
}

std::int64_t QtFileAudioPlayer::queuedFrames(const Clip& clip) const {
  return static_cast<std::int64_t>(clip.queue.size() - clip.queueRead) / channels_;
}

void QtFileAudioPlayer::pullDecoded(Clip& clip) {
  const std::int64_t limit = toFrames(kDecodeAhead);
  if (!clip.refilling && queuedFrames(clip) >= toFrames(kDecodeRefill)) return;
  clip.refilling = true;
  while (clip.decoder && clip.failure.empty() && clip.decoder->bufferAvailable() &&
         queuedFrames(clip) < limit) {
    const QAudioBuffer buffer = clip.decoder->read();
    if (!buffer.isValid()) break;
    const QAudioFormat in = buffer.format();
    const int inChannels = std::max(1, in.channelCount());
    const std::int64_t frames = buffer.frameCount();
    if (in.sampleRate() != rate_ ||
        (in.sampleFormat() != QAudioFormat::Int16 && in.sampleFormat() != QAudioFormat::Float)) {
      clip.failure = "the decoder gives an unexpected format";
      failLater(&clip, clip.failure);
      return;
    }
    // Frames this buffer starts with that fall before what is wanted: the lead, then a start
    // past zero.
    std::int64_t drop = 0;
    if (clip.leadFrames > 0) {
      drop = std::min(frames, clip.leadFrames);
      clip.leadFrames -= drop;
    }
    const std::int64_t first = clip.decodedFrames;  // media frame of frame `drop`
    clip.decodedFrames += frames - drop;
    if (clip.decodedFrames <= clip.skipTo) continue;
    if (first < clip.skipTo) drop += clip.skipTo - first;
    if (clip.queueRead == clip.queue.size()) {
      clip.queue.clear();
      clip.queueRead = 0;
      clip.queuedFrom = std::max(first, clip.skipTo);
    } else if (clip.queueRead > clip.queue.size() / 2) {
      clip.queue.erase(clip.queue.begin(),
                       clip.queue.begin() + static_cast<std::ptrdiff_t>(clip.queueRead));
      clip.queueRead = 0;
    }
    const std::size_t at = clip.queue.size();
    clip.queue.resize(at + static_cast<std::size_t>((frames - drop) * channels_));
    std::int16_t* out = clip.queue.data() + at;
    if (in.sampleFormat() == QAudioFormat::Int16 && inChannels == channels_) {
      const auto* samples = buffer.constData<std::int16_t>() + drop * channels_;
      std::memcpy(out, samples, static_cast<std::size_t>((frames - drop) * channels_) * 2);
    } else {
      const auto* ints = buffer.constData<std::int16_t>();
      const auto* reals = buffer.constData<float>();
      const bool isInt = in.sampleFormat() == QAudioFormat::Int16;
      for (std::int64_t f = drop; f < frames; ++f) {
        for (int c = 0; c < channels_; ++c) {
          const std::int64_t index = f * inChannels + std::min(c, inChannels - 1);
          *out++ = isInt ? ints[index] : toSample(reals[index]);
        }
      }
    }
  }
  if (queuedFrames(clip) >= limit) clip.refilling = false;
}

// Handled on the next loop turn, for a failure found while the clip is in use.
void QtFileAudioPlayer::failLater(Clip* clip, const std::string& text) {
  std::weak_ptr<QtFileAudioPlayer> weak = weak_from_this();
  Timer::start(Duration::zero(), [weak, clip, text] {
    auto self = weak.lock();
    if (!self || self->released_) return;
    // Only a clip still held: the pointer is compared, never followed, until then.
    if (clip == self->current_.get() || clip == self->sounding_.get() ||
        clip == self->prepared_.get()) {
      self->onDecoderFailed(clip, text);
    }
  });
}

void QtFileAudioPlayer::onDecoded(Clip* clip) {
  pullDecoded(*clip);
  if (clip == current_.get() && !clip->outStart) writeAhead();
}

void QtFileAudioPlayer::onDecoderFinished(Clip* clip) {
  clip->finished = true;
  if (clip == current_.get()) {
    const Duration exact = toDuration(clip->decodedFrames);
    if (clip->decodedFrames > 0 &&
        std::chrono::abs(exact - clip->duration) > milliseconds(1)) {
      clip->duration = exact;
      durations_.add(exact);
    }
    if (!clip->outStart && queuedFrames(*clip) == 0) {
      // Nothing at all, or nothing from where it was asked to start.
      if (pending_) {
        failPending(clip->decodedFrames == 0 ? "the source cannot be played"
                                             : "the start is past the end of the source");
      }
      return;
    }
  }
  if (clip == current_.get()) writeAhead();
}

void QtFileAudioPlayer::onDecoderFailed(Clip* clip, const std::string& text) {
  std::string message = text;
  for (auto at = message.find(clip->path); !clip->path.empty() && at != std::string::npos;
       at = message.find(clip->path)) {
    message.replace(at, clip->path.size(), "<source>");
  }
  clip->failure = message;
  if (clip == prepared_.get()) {
    prepared_.reset();
  } else if (clip == sounding_.get()) {
    sounding_.reset();
  } else if (clip == current_.get()) {
    if (pending_) {
      failPending(message);
    } else {
      failPlaying(message);
    }
  }
}

// --- the stream

bool QtFileAudioPlayer::ensureOutput(std::string* why) {
  if (outputOpen_) return true;
  written_ = 0;
  idleFrames_ = 0;
  rampStart_ = 0;
  clockAnchored_ = false;
  volumeFrom_ = volumeTo_;
  if (nullOutput_) {
    nullHeld_ = 0;
    nullRunning_ = true;
    nullClock_.start();
  } else {
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    sinkContext_ = std::make_unique<QObject>();
    sink_ = new QAudioSink(device, format_, sinkContext_.get());
    sink_->setBufferSize(static_cast<qsizetype>(toFrames(kSinkBuffer) * channels_ * 2));
    io_ = sink_->start();
    if (!io_ || sink_->error() != QAudio::NoError) {
      *why = "the audio output cannot be opened";
      sinkContext_.reset();
      sink_ = nullptr;
      io_ = nullptr;
      return false;
    }
  }
  outputOpen_ = true;
  std::weak_ptr<QtFileAudioPlayer> weak = weak_from_this();
  tick_.cancel();
  tick_ = Timer::periodic(kTick, [weak, ticks = 0]() mutable {
    auto self = weak.lock();
    if (!self || self->released_) return;
    self->onTick();
    if (++ticks % kPositionEveryTicks == 0 && self->state_ == AudioPlayerState::playing) {
      self->positions_.add(self->position());
    }
  });
  return true;
}

void QtFileAudioPlayer::closeOutput() {
  tick_.cancel();
  milestone_.cancel();
  if (sink_) {
    sink_->stop();
    sinkContext_.reset();
    sink_ = nullptr;
    io_ = nullptr;
  }
  outputOpen_ = false;
  // What was placed in the old stream has no place in a new one.
  if (current_) current_->outStart.reset();
  if (current_) current_->outEnd.reset();
  sounding_.reset();
}

std::int64_t QtFileAudioPlayer::heardFrame() const {
  if (!outputOpen_) return 0;
  std::int64_t heard = 0;
  if (nullOutput_) {
    heard = nullHeld_ + (nullRunning_ ? nullClock_.nsecsElapsed() * rate_ / 1000000000 : 0);
  } else if (clockAnchored_) {
    heard = clockOffset_ + streamClock_.nsecsElapsed() * rate_ / 1000000000;
  } else {
    heard = rawHeardFrame();
  }
  return std::clamp<std::int64_t>(heard, 0, written_);
}

std::int64_t QtFileAudioPlayer::rawHeardFrame() const {
  return sink_->processedUSecs() * rate_ / 1000000 - toFrames(options_.outputLatency);
}

// The stream's playback clock moves in uneven steps (each read jitters by several
// milliseconds), and a sample is placed by it: the heard frame is the steady clock on an offset
// that follows the stream's clock slowly, and jumps to it after a break (a start, a pause, the
// stream running dry).
void QtFileAudioPlayer::followStreamClock() {
  if (nullOutput_ || !sink_ || paused_) return;
  const std::int64_t raw = rawHeardFrame();
  if (raw < toFrames(kClockSettle)) return;  // a new stream's clock starts in steps
  if (!clockAnchored_) streamClock_.start();
  const std::int64_t offset = raw - streamClock_.nsecsElapsed() * rate_ / 1000000000;
  if (!clockAnchored_ || std::llabs(offset - clockOffset_) > toFrames(kClockBreak)) {
    clockOffset_ = offset;
    clockAnchored_ = true;
    return;
  }
  clockOffset_ += (offset - clockOffset_) / 8;
}

void QtFileAudioPlayer::onTick() {
  followStreamClock();
  writeAhead();
  checkMilestones();
  // A paused stream stays open (held, with what it has buffered) for its resume.
  const bool busy =
      (current_ && state_ != AudioPlayerState::completed && state_ != AudioPlayerState::stopped) ||
      sounding_;
  if (busy) {
    idleFrames_ = 0;
  } else if ((idleFrames_ += toFrames(kTick)) >= toFrames(kIdleClose)) {
    closeOutput();
  }
}

void QtFileAudioPlayer::writeAhead() {
  if (!outputOpen_ || released_) return;
  const std::int64_t heard = heardFrame();
  std::int64_t target = heard + toFrames(options_.writeAhead);
  // A play not yet decoded is not written past: it keeps its planned sample as long as the
  // stream holds enough not to run dry. Nor is a source written past what its decoder has
  // given: the gap it would leave comes only when the stream would otherwise run dry.
  if (current_ && !paused_) {
    Clip& clip = *current_;
    std::optional<std::int64_t> supply;
    if (!clip.outStart) {
      supply = clip.plannedOut;
    } else if (!clip.outEnd && !clip.finished && clip.failure.empty()) {
      pullDecoded(clip);
      supply = std::max(written_, *clip.outStart) + queuedFrames(clip);
    }
    if (supply) target = std::min(target, std::max(*supply, heard + toFrames(kLeastAhead)));
  }
  if (written_ < target) writeFrames(target - written_);
}

// Gives the latest play its place in the stream once it has samples: the frame it was planned
// for, or the next one to write when that has passed.
void QtFileAudioPlayer::placeIncoming() {
  Clip* clip = current_.get();
  if (!clip || clip->outStart || paused_ || queuedFrames(*clip) == 0) return;
  const std::int64_t out = std::max(clip->plannedOut, written_);
  if (clip->keepsTime && out > clip->plannedOut) {
    // A seek lands where the media would be by now: what it is late is skipped.
    std::int64_t late = out - clip->plannedOut;
    const std::int64_t have = queuedFrames(*clip);
    const std::int64_t drop = std::min(late, have);
    clip->queueRead += static_cast<std::size_t>(drop * channels_);
    clip->queuedFrom += drop;
    clip->plannedOut += drop;
    if (drop < late) {
      clip->skipTo = clip->queuedFrom + (late - drop);
      return;
    }
  }
  clip->outStart = out;
  clip->mediaStart = clip->queuedFrom;
  clip->writtenMedia = clip->queuedFrom;
  settlePending();
  loadDeadline_.cancel();
  checkMilestones();
}

void QtFileAudioPlayer::writeFrames(std::int64_t count) {
  while (count > 0) {
    placeIncoming();
    Clip* clip = current_.get();
    std::int64_t span = count;
    Clip* from = nullptr;
    if (clip && clip->outStart && written_ >= *clip->outStart) {
      sounding_.reset();
      from = paused_ || clip->outEnd ? nullptr : clip;
    } else {
      if (clip && clip->outStart) span = std::min(span, *clip->outStart - written_);
      from = sounding_.get();
    }
    std::int64_t done = from ? writeClip(*from, span) : 0;
    if (done < span) {
      if (from && from == clip && !clip->finished && clip->failure.empty()) {
        // The decoder is behind: the source goes on later, and so does its place.
        *clip->outStart += span - done;
      } else if (from && from == clip && !clip->outEnd) {
        clip->outEnd = written_;  // its last sample is the last one written
        checkMilestones();
      } else if (from && from == sounding_.get() && from->finished) {
        sounding_.reset();
      }
      writeSilence(span - done);
    }
    count -= span;
  }
}

std::int64_t QtFileAudioPlayer::writeClip(Clip& clip, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    if (queuedFrames(clip) == 0) pullDecoded(clip);
    const std::int64_t have = std::min(queuedFrames(clip), count - done);
    if (have <= 0) break;
    scratch_.assign(clip.queue.begin() + static_cast<std::ptrdiff_t>(clip.queueRead),
                    clip.queue.begin() + static_cast<std::ptrdiff_t>(clip.queueRead) +
                        static_cast<std::ptrdiff_t>(have * channels_));
    clip.queueRead += static_cast<std::size_t>(have * channels_);
    clip.queuedFrom += have;
    clip.writtenMedia = clip.queuedFrom;
    applyGain(scratch_.data(), have);
    if (io_) {
      const auto bytes = static_cast<qint64>(scratch_.size() * sizeof(std::int16_t));
      io_->write(reinterpret_cast<const char*>(scratch_.data()), bytes);
    }
    written_ += have;
    done += have;
  }
  pullDecoded(clip);  // refills only once the queue is down to its mark
  return done;
}

void QtFileAudioPlayer::writeSilence(std::int64_t count) {
  if (count <= 0) return;
  if (io_) {
    scratch_.assign(static_cast<std::size_t>(count * channels_), 0);
    io_->write(reinterpret_cast<const char*>(scratch_.data()),
               static_cast<qint64>(scratch_.size() * sizeof(std::int16_t)));
  }
  written_ += count;
}

void QtFileAudioPlayer::applyGain(std::int16_t* samples, std::int64_t frames) {
  const std::int64_t rampFrames = std::max<std::int64_t>(1, toFrames(options_.volumeRamp));
  // Full volume with no ramp under way: the samples go as they are.
  if (volumeTo_ >= 0.9999 && (volumeFrom_ >= 0.9999 || written_ - rampStart_ >= rampFrames)) {
    return;
  }
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t into = written_ + f - rampStart_;
    const double done = std::clamp(static_cast<double>(into) / static_cast<double>(rampFrames),
                                   0.0, 1.0);
    const double gain = volumeFrom_ + (volumeTo_ - volumeFrom_) * done;
    if (gain >= 0.9999) continue;
    for (int c = 0; c < channels_; ++c) {
      auto& s = samples[f * channels_ + c];
      s = static_cast<std::int16_t>(std::lrint(static_cast<double>(s) * gain));
    }
  }
}

// --- what the engine hears of it

Duration QtFileAudioPlayer::clipPosition(const Clip& clip, std::int64_t heard) const {
  if (!clip.outStart) {
    // Not placed yet: a seek counts on from its target as if it had landed.
    if (clip.keepsTime) {
      return toDuration(std::max<std::int64_t>(0, clip.skipTo - (clip.plannedOut - heard)));
    }
    return toDuration(std::max(clip.skipTo, clip.writtenMedia));
  }
  const std::int64_t media =
      clip.mediaStart + std::max<std::int64_t>(0, heard - *clip.outStart);
  return toDuration(std::min(media, clip.writtenMedia));
}

Duration QtFileAudioPlayer::position() const {
  if (!current_) return Duration::zero();
  return clipPosition(*current_, heardFrame());
}

void QtFileAudioPlayer::checkMilestones() {
  Clip* clip = current_.get();
  if (!clip || !clip->outStart || released_) return;
  const std::int64_t heard = heardFrame();
  std::optional<std::int64_t> next;
  if (!playingSent_ && !paused_) {
    if (heard >= *clip->outStart) {
      playingSent_ = true;
      setState(AudioPlayerState::playing);
      positions_.add(position());
    } else {
      next = *clip->outStart;
    }
  }
  if (playingSent_ && clip->outEnd && !completionSent_) {
    if (heard >= *clip->outEnd) {
      completionSent_ = true;
      setState(AudioPlayerState::completed);
      completions_.add(PlaybackCompleted{});
      return;
    }
    next = *clip->outEnd;
  }
  if (!next) return;
  // A timer at the instant itself, so the state comes when the sample is heard, not at the
  // next tick.
  std::weak_ptr<QtFileAudioPlayer> weak = weak_from_this();
  milestone_.cancel();
  milestone_ = Timer::start(toDuration(*next - heard), [weak] {
    if (auto self = weak.lock(); self && !self->released_) self->checkMilestones();
  });
}

// --- calls

void QtFileAudioPlayer::prepare(const MediaSource& source) {
  if (released_ || source.kind != MediaSource::Kind::file) return;
  if (prepared_ && prepared_->path == source.location && prepared_->failure.empty()) return;
  std::string why;
  auto clip = makeClip(source.location, 0, &why);
  if (!clip) return;
  prepared_ = std::move(clip);
}

Task<void> QtFileAudioPlayer::play(MediaSource source, Duration from) {
  return begin(std::move(source), from, std::nullopt);
}

Task<void> QtFileAudioPlayer::playAt(MediaSource source, Instant at) {
  return begin(std::move(source), Duration::zero(), at);
}

Task<void> QtFileAudioPlayer::begin(MediaSource source, Duration from, std::optional<Instant> at) {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  if (source.kind != MediaSource::Kind::file) {
    return Task<void>::failure(playerError("not a local file"));
  }
  settlePending();
  std::string why;
  std::unique_ptr<Clip> clip;
  const std::int64_t skip = toFrames(std::max(from, Duration::zero()));
  if (prepared_ && prepared_->path == source.location && skip == 0 &&
      prepared_->failure.empty()) {
    clip = std::move(prepared_);
  } else {
    clip = makeClip(source.location, skip, &why);
  }
  if (!clip) {
    ++generation_;
    dropClips();
    setState(AudioPlayerState::stopped);
    return Task<void>::failure(playerError(why));
  }
  if (!ensureOutput(&why)) {
    ++generation_;
    dropClips();
    setState(AudioPlayerState::stopped);
    return Task<void>::failure(playerError(why));
  }
  pending_ = PendingPlay{Completer<void>()};
  auto task = pending_->done.task();
  startPlay(std::move(clip), false, at);
  return task;
}

void QtFileAudioPlayer::startPlay(std::unique_ptr<Clip> clip, bool keepsTime,
                                  std::optional<Instant> at) {
  ++generation_;
  // What sounds now plays on until the new source lands; what was asked but never sounded
  // has nothing to hand over.
  const bool sounding = current_ && current_->outStart && !paused_ && !current_->outEnd;
  if (keepsTime) {
    sounding_.reset();  // a seek is silent until it lands
  } else if (sounding) {
    sounding_ = std::move(current_);
  }
  current_.reset();
  paused_ = false;
  playingSent_ = false;
  completionSent_ = false;
  milestone_.cancel();
  const std::int64_t heard = heardFrame();
  // Never on a sample already written: that one is in the stream.
  const Duration lead = at ? std::max(Duration::zero(), *at - Scheduler::current().now())
                           : options_.startLatency;
  clip->plannedOut = std::max(heard + toFrames(lead), written_);
  clip->keepsTime = keepsTime;
  if (keepsTime) clip->skipTo += clip->plannedOut - heard;
  current_ = std::move(clip);
  if (current_->duration > Duration::zero()) durations_.add(current_->duration);
  setState(AudioPlayerState::loading);
  pullDecoded(*current_);
  const std::uint64_t generation = generation_;
  std::weak_ptr<QtFileAudioPlayer> weak = weak_from_this();
  loadDeadline_.cancel();
  loadDeadline_ = Timer::start(options_.loadTimeout, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->released_ || self->generation_ != generation) return;
    if (self->current_ && !self->current_->outStart) {
      if (self->pending_) {
        self->failPending("the source did not load in time");
      } else {
        self->failPlaying("the source did not load in time");
      }
    }
  });
  writeAhead();
}

// The stream itself is held, with what it has buffered, so a pause is heard at once and the
// resume goes on from the very next sample.
Task<void> QtFileAudioPlayer::pause() {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  if (current_ && (state_ == AudioPlayerState::playing || state_ == AudioPlayerState::loading)) {
    paused_ = true;
    playingSent_ = false;
    milestone_.cancel();
    if (outputOpen_) {
      if (nullOutput_) {
        nullHeld_ = heardFrame();
        nullRunning_ = false;
      } else {
        sink_->suspend();
        clockAnchored_ = false;
      }
    }
    setState(AudioPlayerState::paused);
  }
  return Task<void>::ready();
}

Task<void> QtFileAudioPlayer::resume() {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  if (state_ != AudioPlayerState::paused || !current_) return Task<void>::ready();
  std::string why;
  if (!ensureOutput(&why)) {
    failPlaying(why);
    return Task<void>::failure(playerError(why));
  }
  if (nullOutput_) {
    if (!nullRunning_) {
      nullRunning_ = true;
      nullClock_.start();
    }
  } else {
    sink_->resume();
    clockAnchored_ = false;
  }
  paused_ = false;
  setState(AudioPlayerState::loading);
  if (!current_->outStart) current_->plannedOut = std::max(current_->plannedOut, written_);
  writeAhead();
  checkMilestones();
  return Task<void>::ready();
}

Task<void> QtFileAudioPlayer::stop() {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  settlePending();
  ++generation_;
  dropClips();
  // What the stream has buffered is not heard: a stop is immediate.
  closeOutput();
  setState(AudioPlayerState::stopped);
  return Task<void>::ready();
}

Task<void> QtFileAudioPlayer::seek(Duration position) {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  position = std::max(position, Duration::zero());
  if (!current_ || state_ == AudioPlayerState::stopped ||
      state_ == AudioPlayerState::completed) {
    return Task<void>::failure(playerError("nothing to seek in"));
  }
  std::string why;
  auto clip = makeClip(current_->path, toFrames(position), &why);
  if (!clip) return Task<void>::failure(playerError(why));
  clip->duration = current_->duration;
  if (paused_ || !current_->outStart) {
    // Not sounding: the source simply starts from there when it plays.
    clip->plannedOut = std::max(current_->plannedOut, written_);
    current_ = std::move(clip);
    pullDecoded(*current_);
    return Task<void>::ready();
  }
  startPlay(std::move(clip), true);
  positions_.add(this->position());
  return Task<void>::ready();
}

Task<void> QtFileAudioPlayer::setVolume(double volume) {
  if (released_) return Task<void>::failure(playerError("the player was released"));
  if (!std::isfinite(volume)) return Task<void>::failure(playerError("volume is not a number"));
  // From the gain the next sample gets, wherever a ramp under way has come to.
  const std::int64_t rampFrames = std::max<std::int64_t>(1, toFrames(options_.volumeRamp));
  const double done = std::clamp(
      static_cast<double>(written_ - rampStart_) / static_cast<double>(rampFrames), 0.0, 1.0);
  volumeFrom_ = options_.volumeRamp <= Duration::zero()
                    ? std::clamp(volume, 0.0, 1.0)
                    : volumeFrom_ + (volumeTo_ - volumeFrom_) * done;
  volumeTo_ = std::clamp(volume, 0.0, 1.0);
  rampStart_ = written_;
  return Task<void>::ready();
}

void QtFileAudioPlayer::release() {
  if (released_) return;
  settlePending();
  released_ = true;
  ++generation_;
  loadDeadline_.cancel();
  closeOutput();
  current_.reset();
  sounding_.reset();
  prepared_.reset();
  for (auto* closing : {&positions_, &durations_}) {
    if (!closing->isClosed()) closing->close();
  }
  if (!states_.isClosed()) states_.close();
  if (!completions_.isClosed()) completions_.close();
}

void QtFileAudioPlayer::setState(AudioPlayerState state) {
  if (state_ == state) return;
  state_ = state;
  states_.add(state);
}

// A play still loading counts as taken when a later call replaces it, or once it has samples.
void QtFileAudioPlayer::settlePending() {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  pending.done.complete();
}

void QtFileAudioPlayer::failPending(const std::string& text) {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  ++generation_;
  dropClips();
  setState(AudioPlayerState::stopped);
  pending.done.completeError(playerError(text));
}

void QtFileAudioPlayer::failPlaying(const std::string& text) {
  if (state_ == AudioPlayerState::stopped) return;
  ++generation_;
  dropClips();
  states_.addError(playerError(text));
  setState(AudioPlayerState::stopped);
}

void QtFileAudioPlayer::dropClips() {
  loadDeadline_.cancel();
  milestone_.cancel();
  // The decoders go on a later loop turn: never from inside one of their own signals.
  current_.reset();
  sounding_.reset();
  // A held stream would play out what it buffered: it goes, and the next play opens another.
  if (paused_ && outputOpen_) closeOutput();
  paused_ = false;
  playingSent_ = false;
}

}  // namespace tevano
