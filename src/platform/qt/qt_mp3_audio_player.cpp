#include "platform/qt/qt_mp3_audio_player.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "platform/audio/mp3_head.h"
#include "platform/qt/audio_output_format.h"
#include "platform/qt/qt_audio_player.h"
#include "platform/qt/qt_media_bytes.h"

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

// A source that is no MP3: the play is refused as such, so the router hands it to the pipeline.
constexpr const char* kNotMp3 = "kaynak MP3 değil";
constexpr const char* kReleased = "oynatıcı kapatıldı";

std::exception_ptr playerError(const std::string& text) {
  if (text == kNotMp3) return std::make_exception_ptr(MediaNotSupported(text));
  return std::make_exception_ptr(AudioPlayerError(text));
}

std::int16_t toSample(float value) {
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

// How many of a file's or download's bytes one feed takes.
constexpr std::size_t kFeedBytes = 32 * 1024;
// A stream started past its start reads on from the download under way when that is this near
// the byte it needs, and otherwise fetches a range of its own.
constexpr std::int64_t kShareReach = 256 * 1024;

}  // namespace

QtMp3AudioPlayer::Clip::~Clip() {
  if (bytes) bytes->setListener({});
}

std::shared_ptr<QtMp3AudioPlayer> QtMp3AudioPlayer::create(
    Options options, std::shared_ptr<MediaBytesOpener> bytes) {
  return std::make_shared<QtMp3AudioPlayer>(options, std::move(bytes));
}

QtMp3AudioPlayer::QtMp3AudioPlayer(Options options, std::shared_ptr<MediaBytesOpener> bytes)
    : options_(options), opener_(std::move(bytes)) {
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  nullOutput_ = device.isNull();
  if (nullOutput_) {
    rate_ = kNullRate;
    channels_ = 2;
    float_ = true;
  } else {
    const AudioOutputFormat own = audioOutputFormat(device);
    rate_ = own.rate;
    channels_ = own.channels;
    float_ = own.isFloat;
  }
  format_.setSampleRate(rate_);
  format_.setChannelCount(channels_);
  format_.setSampleFormat(float_ ? QAudioFormat::Float : QAudioFormat::Int16);
  gain_.setRampFrames(toFrames(options_.volumeRamp));
}

QtMp3AudioPlayer::~QtMp3AudioPlayer() {
  if (!released_) release();
}

std::int64_t QtMp3AudioPlayer::toFrames(Duration d) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * rate_ / 1000000;
}

Duration QtMp3AudioPlayer::toDuration(std::int64_t frames) const {
  return std::chrono::duration_cast<Duration>(
      std::chrono::microseconds(frames * 1000000 / rate_));
}

// --- decoding

std::unique_ptr<QtMp3AudioPlayer::Clip> QtMp3AudioPlayer::makeClip(const MediaSource& source,
                                                                    std::int64_t from) {
  auto clip = std::make_unique<Clip>();
  clip->source = source;
  clip->timeline = ClipTimeline(from);
  if (opener_) {
    clip->bytes = opener_->open(source, 0);
  } else if (source.kind == MediaSource::Kind::file) {
    clip->bytes = FileMediaBytes::open(source.location);
  }
  clip->decoder = std::make_unique<Mp3Decoder>(rate_, channels_);
  if (!clip->bytes) {
    clip->failure = kNotMp3;  // no way to its bytes here: the pipeline streams it
    return clip;
  }
  listenTo(*clip);
  return clip;
}

// The clip hears of its bytes as they come, while the player still holds it.
void QtMp3AudioPlayer::listenTo(Clip& clip) {
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
  Clip* raw = &clip;
  clip.bytes->setListener([weak, raw] {
    auto self = weak.lock();
    // Only a clip still held: the pointer is compared, never followed, until then.
    if (self && !self->released_ && self->holds(raw)) self->onBytes(raw);
  });
}

bool QtMp3AudioPlayer::holds(const Clip* clip) const {
  return clip && (clip == current_.get() || clip == sounding_.get() || clip == prepared_.get());
}

std::int64_t QtMp3AudioPlayer::queuedFrames(const Clip& clip) const {
  return static_cast<std::int64_t>(clip.queue.size() - clip.queueRead) / channels_;
}

void QtMp3AudioPlayer::dropQueued(Clip& clip, std::int64_t frames) {
  clip.queueRead += static_cast<std::size_t>(frames * channels_);
  clip.queuedFrom += frames;
}

bool QtMp3AudioPlayer::feed(Clip& clip) {
  MediaBytes& bytes = *clip.bytes;
  char buffer[kFeedBytes];
  const std::size_t got = bytes.read(clip.readAt, buffer, sizeof buffer);
  if (got > 0) {
    if (!clip.headChecked) {
      // Whether it is an MP3 at all is told by its first bytes.
      const auto mp3 = isMp3Head(std::string_view(buffer, got), bytes.ended() && got < sizeof buffer);
      if (mp3 && !*mp3) {
        clip.failure = kNotMp3;
        return false;
      }
      clip.headChecked = mp3.has_value();
    }
    if (const auto length = bytes.length()) clip.decoder->setSourceLength(*length);
    clip.decoder->feed(buffer, got);
    clip.readAt += static_cast<std::int64_t>(got);
    clip.starved = false;
    return true;
  }
  if (!bytes.ended()) {
    if (!clip.starved) {
      clip.starved = true;
      clip.starvedSince = Scheduler::current().now();
    }
    return false;
  }
  if (!bytes.failure().empty()) {
    clip.failure = bytes.failure();
    return false;
  }
  if (!clip.headChecked && clip.readAt == 0) {
    clip.failure = kNotMp3;  // nothing at all
    return false;
  }
  clip.decoder->endOfInput();
  return true;
}

void QtMp3AudioPlayer::seekClip(Clip& clip) {
  clip.sought = true;
  const std::int64_t from = clip.timeline.from();
  if (from == 0) return;
  // mpg123 counts its way by the frames it is fed, so a download that is near enough is read
  // on; a stream whose download is far from the frame fetches mpg123's guess for it as a range.
  bool far = false;
  const auto length = clip.bytes->length();
  const auto total = clip.decoder->totalFrames();
  if (clip.source.kind == MediaSource::Kind::url && opener_ && length && total && *total > 0) {
    const std::int64_t near = *length * std::min(from, *total) / *total;
    far = near > clip.bytes->end() + kShareReach;
  }
  const auto offset = clip.decoder->seek(
      from, far ? Mp3Decoder::Seek::estimated : Mp3Decoder::Seek::exact);
  if (!offset) {
    clip.failure = clip.decoder->failure();
    return;
  }
  clip.readAt = *offset;
  if (!far) return;
  auto ranged = opener_->open(clip.source, *offset);
  if (!ranged) return;
  clip.bytes->setListener({});
  clip.bytes = std::move(ranged);
  listenTo(clip);
}

void QtMp3AudioPlayer::pullDecoded(Clip& clip) {
  if (clip.finished || !clip.failure.empty() || !clip.decoder) return;
  const std::int64_t limit = toFrames(kDecodeAhead);
  if (!clip.refilling && queuedFrames(clip) >= toFrames(kDecodeRefill)) return;
  clip.refilling = true;
  std::int64_t budget = std::max<std::int64_t>(1, toFrames(options_.decodeStep));
  while (queuedFrames(clip) < limit && budget > 0) {
    if (clip.queueRead == clip.queue.size()) {
      clip.queue.clear();
      clip.queueRead = 0;
    } else if (clip.queueRead > clip.queue.size() / 2) {
      clip.queue.erase(clip.queue.begin(),
                       clip.queue.begin() + static_cast<std::ptrdiff_t>(clip.queueRead));
      clip.queueRead = 0;
    }
    const bool empty = clip.queueRead == clip.queue.size();
    const std::size_t before = clip.queue.size();
    const std::int64_t ask = clip.sought ? std::min(budget, limit - queuedFrames(clip)) : 0;
    const Mp3Decoder::Status status = clip.decoder->decode(clip.queue, ask);
    const auto made = static_cast<std::int64_t>(clip.queue.size() - before) / channels_;
    if (empty && made > 0) clip.queuedFrom = clip.decoder->nextFrame() - made;
    budget -= made;
    if (status == Mp3Decoder::Status::frames) {
      if (!clip.sought) {
        seekClip(clip);
        if (!clip.failure.empty()) break;
        clip.queuedFrom = clip.decoder->nextFrame();
        if (const auto total = clip.decoder->totalFrames(); total && *total > 0) {
          clip.duration = toDuration(*total);
          if (&clip == current_.get()) durations_.add(clip.duration);
        }
      }
      continue;
    }
    if (status == Mp3Decoder::Status::needMore) {
      if (feed(clip)) continue;
      break;  // its bytes call again when more come
    }
    if (status == Mp3Decoder::Status::ended) {
      clip.finished = true;
      onDecoderFinished(&clip);
      return;
    }
    clip.failure = clip.decoder->failure();
    break;
  }
  if (!clip.failure.empty()) {
    failLater(&clip, clip.failure);
    return;
  }
  if (queuedFrames(clip) >= limit) {
    clip.refilling = false;
  } else if (budget <= 0) {
    queueStep(&clip);  // the rest on a later loop turn
  }
}

// The next decode step of a clip that used up this turn's budget.
void QtMp3AudioPlayer::queueStep(Clip* clip) {
  if (clip->stepQueued) return;
  clip->stepQueued = true;
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
  Timer::start(Duration::zero(), [weak, clip] {
    auto self = weak.lock();
    if (!self || self->released_ || !self->holds(clip)) return;
    clip->stepQueued = false;
    self->onBytes(clip);
  });
}

// Handled on the next loop turn, for a failure found while the clip is in use.
void QtMp3AudioPlayer::failLater(Clip* clip, const std::string& text) {
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
  Timer::start(Duration::zero(), [weak, clip, text] {
    auto self = weak.lock();
    if (!self || self->released_) return;
    if (self->holds(clip)) self->onDecoderFailed(clip, text);
  });
}

void QtMp3AudioPlayer::onBytes(Clip* clip) {
  pullDecoded(*clip);
  if (clip == current_.get() && !clip->timeline.placed()) writeAhead();
}

void QtMp3AudioPlayer::onDecoderFinished(Clip* clip) {
  if (clip == current_.get()) {
    const Duration exact = toDuration(clip->decoder->nextFrame());
    if (clip->decoder->nextFrame() > 0 &&
        std::chrono::abs(exact - clip->duration) > milliseconds(1)) {
      clip->duration = exact;
      durations_.add(exact);
    }
    if (!clip->timeline.placed() && queuedFrames(*clip) == 0) {
      // Nothing at all, or nothing from where it was asked to start.
      if (pending_) {
        failPending(clip->decoder->nextFrame() == 0 ? "kaynak çalınamıyor"
                                                    : "başlangıç noktası kaynağın sonundan sonra");
      }
      return;
    }
  }
  if (clip == current_.get()) writeAhead();
}

void QtMp3AudioPlayer::onDecoderFailed(Clip* clip, const std::string& text) {
  clip->failure = text;
  if (clip == prepared_.get()) {
    prepared_.reset();
  } else if (clip == sounding_.get()) {
    sounding_.reset();
  } else if (clip == current_.get()) {
    if (pending_) {
      failPending(text);
    } else {
      failPlaying(text);
    }
  }
}

// --- the stream

bool QtMp3AudioPlayer::ensureOutput(std::string* why) {
  if (outputOpen_) return true;
  written_ = 0;
  idleFrames_ = 0;
  gain_.settle(0);
  clockAnchored_ = false;
  if (nullOutput_) {
    nullHeld_ = 0;
    nullRunning_ = true;
    nullClock_.start();
  } else {
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    sinkContext_ = std::make_unique<QObject>();
    sink_ = new QAudioSink(device, format_, sinkContext_.get());
    sink_->setBufferSize(static_cast<qsizetype>(toFrames(kSinkBuffer) * format_.bytesPerFrame()));
    io_ = sink_->start();
    sinkCapacity_ = io_ ? sink_->bytesFree() : 0;  // all of it is free before the first write
    quietSinkTick();
    if (!io_ || sink_->error() != QAudio::NoError) {
      debugLog("[Player] the audio output refused " + std::to_string(rate_) + " Hz, " +
               std::to_string(channels_) + " channels, " + (float_ ? "float" : "16-bit"));
      *why = "ses çıkışı açılamıyor";
      sinkContext_.reset();
      sink_ = nullptr;
      io_ = nullptr;
      return false;
    }
  }
  outputOpen_ = true;
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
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

void QtMp3AudioPlayer::quietSinkTick() {
#ifdef Q_OS_LINUX
  tickQuieter_.arm();
#endif
}

void QtMp3AudioPlayer::closeOutput() {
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
  if (current_) current_->timeline.unplace();
  sounding_.reset();
}

std::int64_t QtMp3AudioPlayer::heardFrame() const {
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

// Qt 6.4's Windows sink counts in processedUSecs what it was given, not what was played: there
// the heard frame is what was written less what the device still holds (its buffer's fill, which
// a push-mode write goes straight into). Elsewhere the sink's clock is the played one.
std::int64_t QtMp3AudioPlayer::rawHeardFrame() const {
#ifdef Q_OS_WIN
  const std::int64_t queued =
      std::max<std::int64_t>(0, sinkCapacity_ - sink_->bytesFree()) /
      std::max(1, format_.bytesPerFrame());
  return written_ - queued - toFrames(options_.outputLatency);
#else
  return sink_->processedUSecs() * rate_ / 1000000 - toFrames(options_.outputLatency);
#endif
}

// The stream's playback clock moves in uneven steps (each read jitters by several
// milliseconds), and a sample is placed by it: the heard frame is the steady clock on an offset
// that follows the stream's clock slowly, and jumps to it after a break (a start, a pause, the
// stream running dry).
void QtMp3AudioPlayer::followStreamClock() {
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

void QtMp3AudioPlayer::onTick() {
  followStreamClock();
  writeAhead();
  checkMilestones();
  // A stream whose bytes stopped coming while it is wanted is a broken source.
  if (current_ && current_->starved && state_ != AudioPlayerState::paused &&
      Scheduler::current().now() - current_->starvedSince >= options_.stallTimeout) {
    if (pending_) {
      failPending("akış kesildi");
    } else {
      failPlaying("akış kesildi");
    }
    return;
  }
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

void QtMp3AudioPlayer::writeAhead() {
  if (!outputOpen_ || released_) return;
  const std::int64_t heard = heardFrame();
  std::int64_t target = heard + toFrames(options_.writeAhead);
  // A play not yet decoded is not written past: it keeps its planned sample as long as the
  // stream holds enough not to run dry. Nor is a source written past what its decoder has
  // given: the gap it would leave comes only when the stream would otherwise run dry.
  if (current_ && !paused_) {
    Clip& clip = *current_;
    std::optional<std::int64_t> supply;
    if (!clip.timeline.placed()) {
      supply = clip.timeline.suppliedTo(written_, 0);
    } else if (!clip.timeline.ended() && !clip.finished && clip.failure.empty()) {
      pullDecoded(clip);
      supply = clip.timeline.suppliedTo(written_, queuedFrames(clip));
    }
    if (supply) target = std::min(target, std::max(*supply, heard + toFrames(kLeastAhead)));
  }
#ifdef Q_OS_WIN
  // Qt 6.4's Windows sink writes straight into the device's buffer and drops what does not fit:
  // never more than it has room for. (PulseAudio's takes more than its target fill and plays
  // it all, which the write-ahead needs: its room is only the latency the factory asks for.)
  if (sink_) {
    const std::int64_t room = sink_->bytesFree() / std::max(1, format_.bytesPerFrame());
    target = std::min(target, written_ + room);
  }
#endif
  if (written_ < target) writeFrames(target - written_);
}

// Gives the latest play its place in the stream once it has samples: the frame it was planned
// for, or the next one to write when that has passed.
void QtMp3AudioPlayer::placeIncoming() {
  Clip* clip = current_.get();
  if (!clip || clip->timeline.placed() || paused_ || queuedFrames(*clip) == 0) return;
  const std::int64_t drop = clip->timeline.place(written_, clip->queuedFrom, queuedFrames(*clip));
  dropQueued(*clip, drop);
  if (!clip->timeline.placed()) return;
  settlePending();
  loadDeadline_.cancel();
  checkMilestones();
}

void QtMp3AudioPlayer::writeFrames(std::int64_t count) {
  while (count > 0) {
    placeIncoming();
    Clip* clip = current_.get();
    std::int64_t span = count;
    Clip* from = nullptr;
    if (clip && clip->timeline.owns(written_)) {
      sounding_.reset();
      from = paused_ || clip->timeline.ended() ? nullptr : clip;
    } else {
      if (clip) span = clip->timeline.before(written_, span);
      from = sounding_.get();
    }
    std::int64_t done = from ? writeClip(*from, span) : 0;
    if (done < span) {
      if (from && from == clip && !clip->finished && clip->failure.empty()) {
        // The decoder (or a stream's bytes) fell behind: the silence stands in for what would
        // have sounded, and the source goes on where it would be by then, so it stays on its
        // slot and in step with other devices.
        clip->timeline.fellBehind(span - done);
      } else if (from && from == clip && !clip->timeline.ended()) {
        clip->timeline.end(written_);  // its last sample is the last one written
        checkMilestones();
      } else if (from && from == sounding_.get() && from->finished) {
        sounding_.reset();
      }
      writeSilence(span - done);
    }
    count -= span;
  }
}

std::int64_t QtMp3AudioPlayer::writeClip(Clip& clip, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    if (queuedFrames(clip) == 0) pullDecoded(clip);
    if (clip.timeline.behind() > 0) {
      dropQueued(clip, clip.timeline.skipBehind(queuedFrames(clip)));
      if (clip.timeline.behind() > 0) break;
      continue;
    }
    const std::int64_t have = std::min(queuedFrames(clip), count - done);
    if (have <= 0) break;
    const float* from = clip.queue.data() + clip.queueRead;
    clip.queueRead += static_cast<std::size_t>(have * channels_);
    clip.queuedFrom += have;
    clip.timeline.wrote(have);
    writeOut(from, have);
    done += have;
  }
  pullDecoded(clip);  // refills only once the queue is down to its mark
  return done;
}

void QtMp3AudioPlayer::writeSilence(std::int64_t count) {
  if (count <= 0) return;
  scratch_.assign(static_cast<std::size_t>(count * channels_), 0.0f);
  writeOut(scratch_.data(), count);
}

// Samples at the stream's end, with the gain they are due, in the stream's own sample format.
void QtMp3AudioPlayer::writeOut(const float* samples, std::int64_t frames) {
  const auto count = static_cast<std::size_t>(frames * channels_);
  if (io_) {
    const float* out = samples;
    if (!gain_.unity(written_)) {
      if (out != scratch_.data()) scratch_.assign(samples, samples + count);
      gain_.apply(scratch_.data(), frames, channels_, written_);
      out = scratch_.data();
    }
    if (float_) {
      io_->write(reinterpret_cast<const char*>(out), static_cast<qint64>(count * sizeof(float)));
    } else {
      scratch16_.resize(count);
      std::transform(out, out + count, scratch16_.begin(), toSample);
      io_->write(reinterpret_cast<const char*>(scratch16_.data()),
                 static_cast<qint64>(count * sizeof(std::int16_t)));
    }
  }
  written_ += frames;
}

// --- what the engine hears of it

Duration QtMp3AudioPlayer::position() const {
  if (!current_) return Duration::zero();
  return toDuration(current_->timeline.position(heardFrame()));
}

void QtMp3AudioPlayer::checkMilestones() {
  Clip* clip = current_.get();
  if (!clip || !clip->timeline.placed() || released_) return;
  const std::int64_t heard = heardFrame();
  std::optional<std::int64_t> next;
  if (!playingSent_ && !paused_) {
    if (clip->timeline.startHeard(heard)) {
      playingSent_ = true;
      setState(AudioPlayerState::playing);
      positions_.add(position());
    } else {
      next = clip->timeline.outStart();
    }
  }
  if (playingSent_ && clip->timeline.ended() && !completionSent_) {
    if (clip->timeline.endHeard(heard)) {
      completionSent_ = true;
      setState(AudioPlayerState::completed);
      completions_.add(PlaybackCompleted{});
      return;
    }
    next = clip->timeline.outEnd();
  }
  if (!next) return;
  // A timer at the instant itself, so the state comes when the sample is heard, not at the
  // next tick.
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
  milestone_.cancel();
  milestone_ = Timer::start(toDuration(*next - heard), [weak] {
    if (auto self = weak.lock(); self && !self->released_) self->checkMilestones();
  });
}

// --- calls

// Only a file: a stream's link may expire before its play.
void QtMp3AudioPlayer::prepare(const MediaSource& source) {
  if (released_ || source.kind != MediaSource::Kind::file) return;
  if (prepared_ && prepared_->source == source && prepared_->failure.empty()) return;
  prepared_ = makeClip(source, 0);
  pullDecoded(*prepared_);
}

Task<void> QtMp3AudioPlayer::play(MediaSource source, Duration from) {
  return begin(std::move(source), from, std::nullopt);
}

Task<void> QtMp3AudioPlayer::playAt(MediaSource source, Instant at) {
  return begin(std::move(source), Duration::zero(), at);
}

Task<void> QtMp3AudioPlayer::begin(MediaSource source, Duration from, std::optional<Instant> at) {
  if (released_) return Task<void>::failure(playerError(kReleased));
  settlePending();
  std::string why;
  std::unique_ptr<Clip> clip;
  const std::int64_t skip = toFrames(std::max(from, Duration::zero()));
  if (prepared_ && prepared_->source == source && skip == 0 && prepared_->failure.empty()) {
    clip = std::move(prepared_);
  } else {
    clip = makeClip(source, skip);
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

void QtMp3AudioPlayer::startPlay(std::unique_ptr<Clip> clip, bool keepsTime,
                                  std::optional<Instant> at) {
  ++generation_;
  // What sounds now plays on until the new source lands; what was asked but never sounded
  // has nothing to hand over.
  const bool sounding =
      current_ && current_->timeline.placed() && !paused_ && !current_->timeline.ended();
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
  clip->timeline.plan(heard, toFrames(lead), written_, keepsTime);
  current_ = std::move(clip);
  if (current_->duration > Duration::zero()) durations_.add(current_->duration);
  setState(AudioPlayerState::loading);
  pullDecoded(*current_);
  const std::uint64_t generation = generation_;
  std::weak_ptr<QtMp3AudioPlayer> weak = weak_from_this();
  loadDeadline_.cancel();
  loadDeadline_ = Timer::start(options_.loadTimeout, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->released_ || self->generation_ != generation) return;
    if (self->current_ && !self->current_->timeline.placed()) {
      if (self->pending_) {
        self->failPending("kaynak zamanında yüklenemedi");
      } else {
        self->failPlaying("kaynak zamanında yüklenemedi");
      }
    }
  });
  writeAhead();
}

// The stream itself is held, with what it has buffered, so a pause is heard at once and the
// resume goes on from the very next sample.
Task<void> QtMp3AudioPlayer::pause() {
  if (released_) return Task<void>::failure(playerError(kReleased));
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

Task<void> QtMp3AudioPlayer::resume() {
  if (released_) return Task<void>::failure(playerError(kReleased));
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
    quietSinkTick();
    clockAnchored_ = false;
  }
  paused_ = false;
  setState(AudioPlayerState::loading);
  if (!current_->timeline.placed()) {
    current_->timeline.replan(current_->timeline.plannedOut(), written_);
  }
  writeAhead();
  checkMilestones();
  return Task<void>::ready();
}

Task<void> QtMp3AudioPlayer::stop() {
  if (released_) return Task<void>::failure(playerError(kReleased));
  settlePending();
  ++generation_;
  dropClips();
  // What the stream has buffered is not heard: a stop is immediate.
  closeOutput();
  setState(AudioPlayerState::stopped);
  return Task<void>::ready();
}

Task<void> QtMp3AudioPlayer::seek(Duration position) {
  if (released_) return Task<void>::failure(playerError(kReleased));
  position = std::max(position, Duration::zero());
  if (!current_ || state_ == AudioPlayerState::stopped ||
      state_ == AudioPlayerState::completed) {
    return Task<void>::failure(playerError("konuma gidilecek bir kaynak yok"));
  }
  auto clip = makeClip(current_->source, toFrames(position));
  clip->duration = current_->duration;
  if (paused_ || !current_->timeline.placed()) {
    // Not sounding: the source simply starts from there when it plays.
    clip->timeline.replan(current_->timeline.plannedOut(), written_);
    current_ = std::move(clip);
    pullDecoded(*current_);
    return Task<void>::ready();
  }
  startPlay(std::move(clip), true);
  positions_.add(this->position());
  return Task<void>::ready();
}

Task<void> QtMp3AudioPlayer::setVolume(double volume) {
  if (released_) return Task<void>::failure(playerError(kReleased));
  if (!std::isfinite(volume)) return Task<void>::failure(playerError("ses düzeyi bir sayı değil"));
  // From the gain the next sample gets, wherever a ramp under way has come to.
  gain_.set(volume, written_, options_.volumeRamp <= Duration::zero());
  return Task<void>::ready();
}

void QtMp3AudioPlayer::release() {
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

void QtMp3AudioPlayer::setState(AudioPlayerState state) {
  if (state_ == state) return;
  state_ = state;
  states_.add(state);
}

// A play still loading counts as taken when a later call replaces it, or once it has samples.
void QtMp3AudioPlayer::settlePending() {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  pending.done.complete();
}

void QtMp3AudioPlayer::failPending(const std::string& text) {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  ++generation_;
  dropClips();
  setState(AudioPlayerState::stopped);
  pending.done.completeError(playerError(text));
}

void QtMp3AudioPlayer::failPlaying(const std::string& text) {
  if (state_ == AudioPlayerState::stopped) return;
  ++generation_;
  dropClips();
  states_.addError(playerError(text));
  setState(AudioPlayerState::stopped);
}

void QtMp3AudioPlayer::dropClips() {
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
