#include "platform/qt/qt_audio_player.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QAudioOutput>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QObject>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/log.h"
#include "platform/audio/mp3_head.h"

namespace tevano {
namespace {

using std::chrono::milliseconds;

// How often the position is read while waiting for sound to flow.
constexpr Duration kSoundPoll = milliseconds(5);
constexpr Duration kRampStep = milliseconds(5);
constexpr Duration kStallCheck = milliseconds(250);
constexpr Duration kSeekSlack = milliseconds(200);
constexpr int kMaxSeekRetries = 5;
constexpr Duration kSeekRetryPause = milliseconds(150);
// An end this far short of the duration is a stream that broke, not a completion.
constexpr Duration kTruncatedEnd = std::chrono::seconds(1);

long long toMs(Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

Duration fromMs(long long ms) {
  return std::chrono::duration_cast<Duration>(milliseconds(ms));
}

std::exception_ptr playerError(const std::string& text) {
  return std::make_exception_ptr(AudioPlayerError(text));
}

// The volume ramps over the loop clock's ticks (microseconds), as the MP3 player's over frames.
std::int64_t ticksOf(Instant at) {
  return at.time_since_epoch().count();
}

}  // namespace

std::shared_ptr<QtAudioPlayer> QtAudioPlayer::create(Options options) {
  auto player = std::make_shared<QtAudioPlayer>(options);
  for (auto& deck : player->decks_) player->connectSignals(deck);
  return player;
}

QtAudioPlayer::QtAudioPlayer(Options options)
    : options_(options), gain_(options.volumeRamp.count()) {
  for (auto& deck : decks_) makeDeck(deck);
  player_ = decks_[active_].player;
  output_ = decks_[active_].output;
}

QtAudioPlayer::~QtAudioPlayer() {
  if (!released_) release();
}

void QtAudioPlayer::makeDeck(Deck& deck) {
  deck.context = std::make_unique<QObject>();
  deck.player = new QMediaPlayer(deck.context.get());
  deck.output = new QAudioOutput(deck.context.get());
  deck.player->setAudioOutput(deck.output);
  deck.source = QUrl();
}

// Swaps a deck's Qt player for a fresh one without stopping the old one (see retirePlayer).
void QtAudioPlayer::renewOutput(Deck& deck) {
  const float volume = deck.output->volume();
  QObject::disconnect(deck.player, nullptr, deck.context.get(), nullptr);
  // Freed on a later loop turn: never from inside the old player's own signal.
  deck.context.release()->deleteLater();
  makeDeck(deck);
  deck.output->setVolume(volume);
  if (&deck == &decks_[active_]) {
    player_ = deck.player;
    output_ = deck.output;
  }
  connectSignals(deck);
}

void QtAudioPlayer::connectSignals(Deck& deck) {
  // The signals hold the player weakly: a player dropped without release frees itself. A deck
  // that is not playing is only loading ahead: its news matters once it plays.
  std::weak_ptr<QtAudioPlayer> weak = shared_from_this();
  QMediaPlayer* qt = deck.player;
  auto live = [weak, qt]() -> std::shared_ptr<QtAudioPlayer> {
    auto self = weak.lock();
    return self && !self->released_ && self->player_ == qt ? self : nullptr;
  };
  QObject::connect(qt, &QMediaPlayer::mediaStatusChanged, deck.context.get(),
                   [live](QMediaPlayer::MediaStatus status) {
                     if (auto self = live()) self->onMediaStatus(static_cast<int>(status));
                   });
  QObject::connect(qt, &QMediaPlayer::errorOccurred, deck.context.get(),
                   [live, weak, qt](QMediaPlayer::Error, const QString& text) {
                     if (auto self = live()) {
                       self->onError(text.toStdString());
                     } else if (auto owner = weak.lock(); owner && !owner->released_) {
                       // A source loaded ahead that fails is loaded again by its play.
                       Deck& idle = owner->idleDeck();
                       if (idle.player == qt) idle.source = QUrl();
                     }
                   });
  QObject::connect(qt, &QMediaPlayer::seekableChanged, deck.context.get(), [live](bool can) {
    auto self = live();
    if (!self) return;
    if (can && self->seekTarget_) {
      const Instant now = Scheduler::current().now();
      *self->seekTarget_ += now - self->seekAskedAt_;
      self->seekAskedAt_ = now;
      self->player_->setPosition(self->qtMs(*self->seekTarget_));
    }
    self->onMediaStatus(static_cast<int>(self->player_->mediaStatus()));
  });
  QObject::connect(qt, &QMediaPlayer::positionChanged, deck.context.get(), [live](qint64) {
    if (auto self = live()) self->onPosition(toMs(self->position()));
  });
  QObject::connect(qt, &QMediaPlayer::durationChanged, deck.context.get(), [live](qint64 ms) {
    auto self = live();
    if (!self) return;
    self->duration_ = std::max(Duration::zero(), fromMs(ms) - self->lead());
    self->durations_.add(self->duration_);
  });
}

long long QtAudioPlayer::qtMs(Duration heard) const {
  return toMs(heard + options_.outputLatency + lead());
}

bool QtAudioPlayer::load(Deck& deck, const QUrl& url) {
  deck.source = url;
  deck.lead = Duration::zero();
  // Only a file's head can be read here; a stream's lead is not known and is played.
  if (url.isLocalFile()) {
    QFile file(url.toLocalFile());
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray head = file.read(64 * 1024);
      const auto size = static_cast<std::size_t>(head.size());
      if (const auto mp3 = readMp3Lead(std::string_view(head.constData(), size))) {
        const std::chrono::microseconds lead(mp3->samples * 1000000 / mp3->sampleRate);
        deck.lead = std::chrono::duration_cast<Duration>(lead);
      }
    }
  }
  // Qt ignores the source a player already holds: stopped, it is back at its start.
  if (deck.player->source() == url) {
    deck.player->stop();
    return true;
  }
  deck.player->setSource(url);
  return false;
}

std::optional<QUrl> QtAudioPlayer::urlOf(const MediaSource& source, std::string* why) const {
  if (source.kind == MediaSource::Kind::file) {
    if (!QFileInfo(QString::fromStdString(source.location)).isFile()) {
      *why = "no such media file";
      return std::nullopt;
    }
    return QUrl::fromLocalFile(QString::fromStdString(source.location));
  }
  QUrl url(QString::fromStdString(source.location), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https")) {
    *why = "not an http or https URL";
    return std::nullopt;
  }
  return url;
}

void QtAudioPlayer::prepare(const MediaSource& source) {
  if (released_ || !options_.loadAhead) return;
  if (overlapping_) {
    preparedMeanwhile_ = source;
    return;
  }
  std::string why;
  const auto url = urlOf(source, &why);
  Deck& idle = idleDeck();
  if (!url || idle.source == *url) return;
  load(idle, *url);
  // Paused at its start: the pipeline decodes its first buffers and opens its stream, silent.
  idle.player->pause();
}

Task<void> QtAudioPlayer::play(MediaSource source, Duration from) {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  endOverlap(true);
  const bool sounding = state_ == AudioPlayerState::playing;
  settlePending();
  ++generation_;
  stopTimers();
  seekTarget_.reset();
  loaded_ = false;
  completionSent_ = false;
  duration_ = Duration::zero();
  lastBelowEnd_ = std::max(from, Duration::zero());
  location_ = source.location;

  std::string why;
  const auto url = urlOf(source, &why);
  if (!url) {
    player_->stop();
    setState(AudioPlayerState::stopped);
    return Task<void>::failure(playerError(why));
  }

  pending_ = PendingPlay{Completer<void>(), generation_, lastBelowEnd_};
  auto task = pending_->done.task();
  url_ = *url;
  restarted_ = false;
  setState(AudioPlayerState::loading);
  // The source plays on the deck that is not playing: loaded there ahead by prepare, or loaded
  // now.
  Deck& next = idleDeck();
  bool ready = next.source == *url;
  Deck& last = decks_[active_];
  active_ = 1 - active_;
  player_ = next.player;
  output_ = next.output;
  output_->setVolume(last.output->volume());
  // Stopped, not emptied: Qt's GStreamer backend, given a source after an empty one, now and
  // then ends it at once. It keeps its last source open until it loads the next. One that
  // still sounds plays on until the new source sounds (its news no longer counts).
  if (sounding) {
    overlapping_ = true;
  } else {
    last.player->stop();
  }
  last.source = QUrl();
  if (!ready) ready = load(next, *url);
  if (ready && player_->duration() > 0) {
    duration_ = std::max(Duration::zero(), fromMs(player_->duration()) - lead());
    durations_.add(duration_);
  }
  // A position set before the media has loaded is ignored: it is set once loaded (onLoaded),
  // for a source loaded ahead before it starts.
  const auto taken = generation_;
  if (ready) onMediaStatus(static_cast<int>(player_->mediaStatus()));
  if (generation_ != taken) return task;  // a call made as the play completed replaced it
  player_->play();
  std::weak_ptr<QtAudioPlayer> weak = shared_from_this();
  const auto generation = generation_;
  deadline_ = Timer::start(options_.loadTimeout, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->pending_) return;
    self->failPending("kaynak zamanında yüklenemedi");
  });
  return task;
}

void QtAudioPlayer::onMediaStatus(int value) {
  if (released_) return;
  const auto status = static_cast<QMediaPlayer::MediaStatus>(value);
  switch (status) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
      // A position is only taken once the media can seek (over HTTP that comes later).
      if (pending_ && !loaded_ && (pending_->from == Duration::zero() || player_->isSeekable())) {
        onLoaded();
      }
      break;
    case QMediaPlayer::InvalidMedia:
      onError("");
      break;
    case QMediaPlayer::EndOfMedia: {
      if (completionSent_ || pending_ || state_ == AudioPlayerState::stopped) break;
      const bool truncated =
          duration_ > Duration::zero() && duration_ - lastBelowEnd_ > kTruncatedEnd;
      if (truncated && !restarted_) {
        // Qt's GStreamer backend now and then ends a source at once when it is played again on
        // the same player: load it once more and go on from where it was.
        restarted_ = true;
        const Duration from = soundAnchor_ ? *soundAnchor_ : lastBelowEnd_;
        player_->setSource(QUrl());
        player_->setSource(url_);
        player_->play();
        if (from > Duration::zero()) player_->setPosition(qtMs(from));
        if (state_ == AudioPlayerState::playing) setState(AudioPlayerState::loading);
        awaitSound(from);
        break;
      }
      if (truncated) {
        failPlaying("akış erken bitti");
        break;
      }
      completionSent_ = true;
      stopTimers();
      setState(AudioPlayerState::completed);
      completions_.add(PlaybackCompleted{});
      break;
    }
    default:
      break;
  }
}

void QtAudioPlayer::onLoaded() {
  loaded_ = true;
  deadline_.cancel();
  auto pending = std::move(*pending_);
  pending_.reset();
  // A play from the start is not moved past the lead: a seek as the sink starts costs most of
  // a second of silence on PulseAudio. The lead plays, and positions count from its end.
  if (pending.from > Duration::zero()) player_->setPosition(qtMs(pending.from));
  awaitSound(pending.from);
  pending.done.complete();
}

void QtAudioPlayer::onError(const std::string& text) {
  if (released_) return;
  // Qt's text is English and may name the source: the user gets ours, the log Qt's without the
  // source (a signed URL never goes into either).
  std::string detail = text;
  for (auto at = detail.find(location_); !location_.empty() && at != std::string::npos;
       at = detail.find(location_)) {
    detail.replace(at, location_.size(), "<source>");
  }
  if (!detail.empty()) debugLog("[Player] the media pipeline failed: " + detail);
  const std::string message = "kaynak çalınamıyor";
  if (pending_) {
    failPending(message);
  } else if (state_ != AudioPlayerState::stopped && state_ != AudioPlayerState::completed) {
    failPlaying(message);
  }
}

void QtAudioPlayer::onPosition(long long ms) {
  if (released_ || pending_) return;
  const Duration position = fromMs(ms);
  if (soundAnchor_ && position + kSeekSlack < *soundAnchor_) return;  // a seek still landing
  if (seekTarget_) {
    // Qt reports the target at once, and GStreamer may still drop a seek that comes while an
    // HTTP source starts (it goes on from where it was): a seek has landed only when its
    // target is still reported a while after it was asked.
    const Instant now = Scheduler::current().now();
    // Against where the media would be now had the seek landed when asked: a seek dropped
    // right after a start leaves the media on its old course, which passes a near target.
    const bool atTarget = position + kSeekSlack >= *seekTarget_ + (now - seekAskedAt_);
    if (now < seekDeadline_ && seekRetries_ < kMaxSeekRetries &&
        (!atTarget || now - seekAskedAt_ < kSeekRetryPause)) {
      if (!atTarget && player_->isSeekable() && now - seekAskedAt_ >= kSeekRetryPause) {
        ++seekRetries_;
        // Where the media would be had the first seek landed, so a late landing costs no time.
        *seekTarget_ += now - seekAskedAt_;
        seekAskedAt_ = now;
        player_->setPosition(qtMs(*seekTarget_));
      }
      if (!atTarget) return;  // nothing from before the target
      lastBelowEnd_ = position;
      positions_.add(position);
      return;
    }
    seekTarget_.reset();
  }
  if (duration_ == Duration::zero() || position < duration_) lastBelowEnd_ = position;
  positions_.add(position);
}

void QtAudioPlayer::awaitSound(Duration anchor) {
  soundAnchor_ = anchor;
  seekRetries_ = 0;
  soundDeadline_ = Scheduler::current().now() + options_.loadTimeout;
  std::weak_ptr<QtAudioPlayer> weak = shared_from_this();
  soundPoll_.cancel();
  soundPoll_ = Timer::periodic(kSoundPoll, [weak] {
    if (auto self = weak.lock()) self->checkSound();
  });
}

void QtAudioPlayer::checkSound() {
  if (released_ || !soundAnchor_) {
    soundPoll_.cancel();
    return;
  }
  const Duration now = position();
  // A position taken while the pipeline was still settling can be dropped by it: ask again.
  if (*soundAnchor_ > Duration::zero() && now + kSeekSlack < *soundAnchor_ &&
      seekRetries_ < kMaxSeekRetries) {
    ++seekRetries_;
    player_->setPosition(qtMs(*soundAnchor_));
    return;
  }
  if (player_->playbackState() == QMediaPlayer::PlayingState && now > *soundAnchor_) {
    soundAnchor_.reset();
    soundPoll_.cancel();
    endOverlap();
    setState(AudioPlayerState::playing);
    return;
  }
  if (Scheduler::current().now() >= soundDeadline_) {
    soundAnchor_.reset();
    soundPoll_.cancel();
    failPlaying("ses zamanında gelmedi");
  }
}

void QtAudioPlayer::checkStall() {
  if (released_ || state_ != AudioPlayerState::playing) return;
  const Duration now = position();
  const Instant at = Scheduler::current().now();
  if (now != movedPosition_) {
    movedPosition_ = now;
    movedAt_ = at;
    return;
  }
  if (at - movedAt_ >= options_.stallTimeout) failPlaying("akış kesildi");
}

Task<void> QtAudioPlayer::pause() {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  endOverlap();
  if (state_ == AudioPlayerState::playing || state_ == AudioPlayerState::loading) {
    soundAnchor_.reset();
    soundPoll_.cancel();
    player_->pause();
    setState(AudioPlayerState::paused);
  }
  return Task<void>::ready();
}

Task<void> QtAudioPlayer::resume() {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  if (state_ == AudioPlayerState::paused) {
    if (pending_) {
      setState(AudioPlayerState::loading);  // the load in flight goes on to play
    } else {
      const Duration anchor = position();
      player_->play();
      setState(AudioPlayerState::loading);
      awaitSound(anchor);
    }
  }
  return Task<void>::ready();
}

Task<void> QtAudioPlayer::stop() {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  endOverlap();
  settlePending();
  ++generation_;
  stopTimers();
  seekTarget_.reset();
  player_->stop();
  setState(AudioPlayerState::stopped);
  return Task<void>::ready();
}

Task<void> QtAudioPlayer::seek(Duration position) {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  position = std::max(position, Duration::zero());
  if (pending_) {
    pending_->from = position;  // applied once loaded
    return Task<void>::ready();
  }
  if (state_ == AudioPlayerState::stopped || state_ == AudioPlayerState::completed) {
    return Task<void>::failure(playerError("konuma gidilecek bir kaynak yok"));
  }
  lastBelowEnd_ = position;
  seekTarget_ = position;
  seekRetries_ = 0;
  seekDeadline_ = Scheduler::current().now() + options_.loadTimeout;
  seekAskedAt_ = Scheduler::current().now();
  player_->setPosition(qtMs(position));
  return Task<void>::ready();
}

Task<void> QtAudioPlayer::setVolume(double volume) {
  if (released_) return Task<void>::failure(playerError("oynatıcı kapatıldı"));
  if (!std::isfinite(volume)) return Task<void>::failure(playerError("ses düzeyi bir sayı değil"));
  ramp_.cancel();
  // From the volume the output was last given (the ramp's last step), wherever a ramp under
  // way has come to.
  const std::int64_t now = ticksOf(Scheduler::current().now());
  gain_.set(output_->volume(), now, true);
  if (options_.volumeRamp <= Duration::zero()) {
    gain_.set(volume, now, true);
    output_->setVolume(static_cast<float>(gain_.target()));
    return Task<void>::ready();
  }
  gain_.set(volume, now);
  std::weak_ptr<QtAudioPlayer> weak = shared_from_this();
  ramp_ = Timer::periodic(kRampStep, [weak] {
    auto self = weak.lock();
    if (!self || self->released_) return;
    const std::int64_t at = ticksOf(Scheduler::current().now());
    self->output_->setVolume(static_cast<float>(self->gain_.at(at)));
    if (self->gain_.reached(at)) self->ramp_.cancel();
  });
  return Task<void>::ready();
}

void QtAudioPlayer::release() {
  if (released_) return;
  settlePending();
  overlapping_ = false;
  preparedMeanwhile_.reset();
  released_ = true;
  ++generation_;
  stopTimers();
  ramp_.cancel();
  for (auto& deck : decks_) {
    QObject::disconnect(deck.player, nullptr, deck.context.get(), nullptr);
    deck.player->stop();
    deck.context.reset();
  }
  player_ = nullptr;
  output_ = nullptr;
  for (auto* closing : {&positions_, &durations_}) {
    if (!closing->isClosed()) closing->close();
  }
  if (!states_.isClosed()) states_.close();
  if (!completions_.isClosed()) completions_.close();
}

Duration QtAudioPlayer::position() const {
  if (!player_) return Duration::zero();
  const Duration pipeline = fromMs(player_->position());
  return std::max(Duration::zero(), pipeline - options_.outputLatency - lead());
}

double QtAudioPlayer::volume() const {
  return output_ ? gain_.target() : 0.0;
}

void QtAudioPlayer::setState(AudioPlayerState state) {
  if (state_ == state) return;
  state_ = state;
  stallCheck_.cancel();
  if (state == AudioPlayerState::playing) {
    movedPosition_ = position();
    movedAt_ = Scheduler::current().now();
    std::weak_ptr<QtAudioPlayer> weak = shared_from_this();
    stallCheck_ = Timer::periodic(kStallCheck, [weak] {
      if (auto self = weak.lock()) self->checkStall();
    });
  }
  states_.add(state);
}

// A play still loading counts as taken when a later call replaces it.
void QtAudioPlayer::settlePending() {
  if (!pending_) return;
  auto pending = std::move(*pending_);
  pending_.reset();
  pending.done.complete();
}

// Both leave the player stopped; Qt may report again from inside stop(), so the state is
// settled first.
void QtAudioPlayer::failPending(const std::string& text) {
  if (!pending_) return;
  endOverlap();
  deadline_.cancel();
  auto pending = std::move(*pending_);
  pending_.reset();
  ++generation_;
  setState(AudioPlayerState::stopped);
  retirePlayer();
  pending.done.completeError(playerError(text));
}

void QtAudioPlayer::failPlaying(const std::string& text) {
  if (state_ == AudioPlayerState::stopped) return;
  endOverlap();
  stopTimers();
  ++generation_;
  states_.addError(playerError(text));
  setState(AudioPlayerState::stopped);
  retirePlayer();
}

void QtAudioPlayer::endOverlap(bool dropPrepared) {
  if (!overlapping_) return;
  overlapping_ = false;
  idleDeck().player->stop();
  auto meanwhile = std::move(preparedMeanwhile_);
  preparedMeanwhile_.reset();
  if (meanwhile && !dropPrepared) prepare(*meanwhile);
}

// Qt 6.4's stop() makes a flushing seek while holding the audio sink's state lock; a decoder
// still linking its output (as a broken stream's is) waits for that lock with its stream lock
// held, and the loop thread hangs for good. A failed player is swapped out instead of stopped.
void QtAudioPlayer::retirePlayer() {
  renewOutput(decks_[active_]);
}

void QtAudioPlayer::stopTimers() {
  deadline_.cancel();
  stallCheck_.cancel();
  soundPoll_.cancel();
  soundAnchor_.reset();
}

}  // namespace tevano
