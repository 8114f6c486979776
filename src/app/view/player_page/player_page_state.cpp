#include "app/view/player_page/player_page_state.h"

#include <QtQml/qqml.h>
#include <QFontDatabase>
#include <QQuickWindow>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "app/app_version.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "base/log.h"

namespace tevano {

namespace {

using player_page::Texts;

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The screen's clock is the PC's own, which a person compares with the clocks around them.
DateTime localNow() {
  return DateTime::fromInstant(Scheduler::current().wallNow());
}

// Stops playback, then forgets the branch. Owns what it uses: the screen may be gone before
// either step ends.
Task<void> changeBranch(std::shared_ptr<PlayerVm> player, std::shared_ptr<VenueVm> venue) {
  try {
    auto stopping = player->stop();
    co_await stopping;
  } catch (...) {
    // The user asked to leave the branch; a player that fails to stop must not keep the
    // device registered. The route disposes the engine and its players right after.
    debugLog("[PlayerPage] Şube değiştirme: durdurma başarısız: " +
             describeFailure(std::current_exception()));
  }
  auto unregistering = venue->unregister();
  co_await unregistering;
}

}  // namespace

PlayerPageState::PlayerPageState(Scope scope, QObject* parent)
    : QObject(parent),
      scope_(std::move(scope)),
      venueVm_(scope_.venueVm),
      _now(localNow()),
      tracks_(new TrackListModel(this)) {
  _clockTimer = Timer::periodic(std::chrono::seconds(1), [this] {
    if (disposed_) return;
    _now = localNow();
    Q_EMIT clockChanged();
  });
  musicVm_ = scope_.musicVm();
  musicListener_ = musicVm_->addListener([this] { _onMusicVmChanged(); });
  venueListener_ = venueVm_->addListener([this] { _onVenueVmChanged(); });
  draw();
}

PlayerPageState::~PlayerPageState() {
  dispose();
}

QString PlayerPageState::qmlUrl() {
  return QStringLiteral("qrc:/tevano/player_page/PlayerPage.qml");
}

int PlayerPageState::loadIconFont() {
  // The icons are ligatures of this font; a PC without it would show their names as words.
  static const int id =
      QFontDatabase::addApplicationFont(QStringLiteral(":/tevano/fonts/MaterialIcons-Regular.ttf"));
  return id;
}

void PlayerPageState::registerQmlTypes() {
  static const bool registered = [] {
    loadIconFont();
    qmlRegisterType<ManualControlsState>("Tevano.PlayerPage", 1, 0, "ManualControlsState");
    qmlRegisterUncreatableType<PlayerPageState>("Tevano.PlayerPage", 1, 0, "PlayerPageState",
                                                QStringLiteral("made by the route"));
    return true;
  }();
  (void)registered;
}

void PlayerPageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (_clockTimer) _clockTimer->cancel();
  _clockTimer.reset();
  if (musicVm_) musicVm_->removeListener(musicListener_);
  if (venueVm_) venueVm_->removeListener(venueListener_);
  if (playerVm_) playerVm_->removeListener(playerListener_);
  pendingWatch_.reset();
  if (window_) disconnect(window_, nullptr, this, nullptr);
}

std::shared_ptr<PlayerVm> PlayerPageState::player() {
  if (!playerVm_ && !disposed_) {
    playerVm_ = scope_.playerVm();
    if (playerVm_) playerListener_ = playerVm_->addListener([this] { onPlayerVmChanged(); });
  }
  return playerVm_;
}

// --- the glue

void PlayerPageState::_onMusicVmChanged() {
  auto engine = player();
  engine->updateScheduledAnnouncements(musicVm_->announcements());
  // A programme that cannot be read (a lost connection, a plan missing for a moment) is not
  // the owner's word: it neither stops an unattended player for good nor leaves manual mode.
  const bool unavailable = musicVm_->errorMessage().has_value();
  if (engine->mode() == PlayerMode::manual) {
    if (unavailable) {
      // The queue comes back with the programme; the track that plays goes on.
    } else if (musicVm_->canChangePlaylistSongs()) {
      engine->updateManualQueue(musicVm_->manualTracks());
    } else {
      engine->setMode(PlayerMode::scheduled).detach();
    }
  } else if (engine->isRunning()) {
    if (unavailable) {
      engine->awaitProgramme().detach();
    } else {
      engine->updateSegments(musicVm_->activeSegments(), musicVm_->planId()).detach();
    }
  }
  draw();
}

void PlayerPageState::_onVenueVmChanged() {
  if (venueVm_->isBlocked()) player()->stopPlayback().detach();
  draw();
}

void PlayerPageState::onPlayerVmChanged() {
  // The engine notifies for every position event: only what is shown differently is drawn.
  auto shown = playerShown();
  if (shown != playerDrawn_) {
    playerDrawn_ = std::move(shown);
    rebuildList();
    Q_EMIT playerChanged();
  }
  auto progress = progressShown();
  if (progress != progressDrawn_) {
    progressDrawn_ = std::move(progress);
    Q_EMIT progressChanged();
  }
}

QStringList PlayerPageState::playerShown() const {
  const auto b = [](bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); };
  QStringList shown{b(manual()),           b(isRunning()),  b(isBusy()),        statusText(),
                    b(hasNowPlaying()),    playerError(),   b(startEnabled()), b(stopEnabled())};
  if (playerVm_) {
    const auto current = playerVm_->manualNowPlaying();
    shown << (current ? q(current->id) : QString()) << b(playerVm_->isManualPlaying());
    const auto& playing = playerVm_->nowPlaying();
    shown << (playing ? q(playing->id) : QString());
  }
  return shown;
}

QStringList PlayerPageState::progressShown() const {
  return {positionText(), durationText()};
}

void PlayerPageState::draw() {
  if (disposed_) return;
  drawnVenue_ = venueVm_->venue();
  if (drawnVenue_) {
    if (venueVm_->isBlocked()) {
      _watchStarted = false;
    } else {
      if (!_watchStarted) {
        _watchStarted = true;
        pendingWatch_ = *drawnVenue_;
      }
      // The status panel and the list follow the engine from the first normal drawing.
      player();
    }
  }
  rebuildList();
  playerDrawn_ = playerShown();
  progressDrawn_ = progressShown();
  Q_EMIT screenChanged();
  Q_EMIT listChanged();
  Q_EMIT playerChanged();
  Q_EMIT progressChanged();
}

void PlayerPageState::frameDrawn() {
  if (disposed_ || !pendingWatch_) return;
  auto venue = std::move(*pendingWatch_);
  pendingWatch_.reset();
  musicVm_->watch(std::move(venue)).detach();
}

void PlayerPageState::attachWindow(QObject* window) {
  auto* quickWindow = qobject_cast<QQuickWindow*>(window);
  if (!quickWindow || quickWindow == window_) return;
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = quickWindow;
  // frameSwapped may come from the render thread; the request runs on the app's loop.
  connect(quickWindow, &QQuickWindow::frameSwapped, this, &PlayerPageState::frameDrawn,
          Qt::QueuedConnection);
}

void PlayerPageState::rebuildList() {
  std::vector<player_page::TrackRow> rows;
  drawnTracks_.clear();
  if (!disposed_ && listState() == QStringLiteral("tracks") && playerVm_) {
    const bool canChange = musicVm_->canChangePlaylistSongs();
    if (playerVm_->mode() == PlayerMode::manual) {
      drawnTracks_ = musicVm_->manualTracks();
      const auto current = playerVm_->manualNowPlaying();
      const bool hasVenue = venueVm_->venue().has_value();
      for (const auto& item : drawnTracks_) {
        rows.push_back({.item = item,
                        .canChange = canChange,
                        .isActive = musicVm_->isActive(item),
                        .isManual = true,
                        .isCurrent = current && current->id == item.id,
                        .hasTap = hasVenue});
      }
    } else {
      drawnTracks_ = musicVm_->dayTracks();
      for (const auto& item : drawnTracks_) {
        rows.push_back(
            {.item = item, .canChange = canChange, .isActive = musicVm_->isActive(item)});
      }
    }
  }
  tracks_->setRows(std::move(rows));
}

// --- fields

QString PlayerPageState::view() const {
  if (!venueVm_->venue()) return QStringLiteral("none");
  if (venueVm_->isBlocked()) return QStringLiteral("blocked");
  return QStringLiteral("normal");
}

QString PlayerPageState::title() const {
  const auto& venue = venueVm_->venue();
  return venue ? q(player_page::titleOf(*venue)) : QString();
}

QString PlayerPageState::versionLabel() const {
  return q(appVersionLabel());
}

QString PlayerPageState::blockedMessage() const {
  return q(player_page::blockedText(venueVm_->blockedMessage()));
}

QString PlayerPageState::dayName() const {
  return q(musicVm_->dayName());
}

QString PlayerPageState::dateTimeText() const {
  return q(player_page::dateTimeText(musicVm_->day(), _now));
}

void PlayerPageState::setWindowWidth(double width) {
  if (width == windowWidth_) return;
  windowWidth_ = width;
  Q_EMIT windowWidthChanged();
}

bool PlayerPageState::wide() const {
  return player_page::isWide(windowWidth_);
}

bool PlayerPageState::showsModeToggle() const {
  return musicVm_->canChangePlaylistSongs();
}

QString PlayerPageState::listState() const {
  switch (player_page::listStateOf(musicVm_->isLoading(), musicVm_->errorMessage().has_value(),
                                   !musicVm_->dayTracks().empty())) {
    case player_page::ListState::loading:
      return QStringLiteral("loading");
    case player_page::ListState::error:
      return QStringLiteral("error");
    case player_page::ListState::empty:
      return QStringLiteral("empty");
    case player_page::ListState::tracks:
      break;
  }
  return QStringLiteral("tracks");
}

QString PlayerPageState::listError() const {
  return q(musicVm_->errorMessage().value_or(""));
}

bool PlayerPageState::manual() const {
  return playerVm_ && playerVm_->mode() == PlayerMode::manual;
}
bool PlayerPageState::isRunning() const {
  return playerVm_ && playerVm_->isRunning();
}
bool PlayerPageState::isBusy() const {
  return playerVm_ && playerVm_->isBusy();
}

QString PlayerPageState::statusText() const {
  return q(player_page::statusText(playerVm_ ? playerVm_->nowPlaying() : std::nullopt));
}

bool PlayerPageState::hasNowPlaying() const {
  return playerVm_ && playerVm_->nowPlaying().has_value();
}

double PlayerPageState::progressFraction() const {
  return playerVm_ ? player_page::progressFraction(playerVm_->position(), playerVm_->duration())
                   : 0.0;
}

QString PlayerPageState::positionText() const {
  return q(PlaylistTimeUtils::formatLength(playerVm_ ? playerVm_->position() : Duration{0}));
}

QString PlayerPageState::durationText() const {
  return q(PlaylistTimeUtils::formatLength(playerVm_ ? playerVm_->duration() : Duration{0}));
}

QString PlayerPageState::playerError() const {
  return playerVm_ ? q(playerVm_->errorMessage().value_or("")) : QString();
}

bool PlayerPageState::hasPlayerError() const {
  return playerVm_ && playerVm_->errorMessage().has_value();
}

bool PlayerPageState::startEnabled() const {
  return player_page::startEnabled(isRunning(), isBusy(), drawnVenue_.has_value(),
                                   musicVm_->errorMessage().has_value());
}

bool PlayerPageState::stopEnabled() const {
  return player_page::stopEnabled(isRunning(), isBusy());
}

QVariantMap PlayerPageState::texts() {
  return {{"changeBranch", q(Texts::changeBranch)},
          {"changeBranchQuestion", q(Texts::changeBranchQuestion)},
          {"cancel", q(Texts::cancel)},
          {"confirmChange", q(Texts::confirmChange)},
          {"retry", q(Texts::retry)},
          {"noTracks", q(Texts::noTracks)},
          {"scheduledMode", q(Texts::scheduledMode)},
          {"manualMode", q(Texts::manualMode)},
          {"start", q(Texts::start)},
          {"stop", q(Texts::stop)},
          {"previous", q(Texts::previous)},
          {"pause", q(Texts::pause)},
          {"play", q(Texts::play)},
          {"next", q(Texts::next)}};
}

// --- actions

void PlayerPageState::setMode(const QString& mode) {
  if (disposed_) return;
  const auto wanted = mode == QStringLiteral("manual") ? PlayerMode::manual : PlayerMode::scheduled;
  auto engine = player();
  if (engine->mode() == wanted) return;
  engine->setMode(wanted).detach();
}

void PlayerPageState::start() {
  if (disposed_ || !startEnabled()) return;
  player()
      ->start(*drawnVenue_, musicVm_->activeSegments(), musicVm_->planId(),
              musicVm_->announcements())
      .detach();
}

void PlayerPageState::stop() {
  if (disposed_ || !stopEnabled()) return;
  player()->stop().detach();
}

void PlayerPageState::retry() {
  if (disposed_) return;
  venueVm_->retryClaim().detach();
}

void PlayerPageState::confirmChangeBranch() {
  if (disposed_ || changeBranchDialogOpen_) return;
  changeBranchDialogOpen_ = true;
  Q_EMIT dialogChanged();
}

void PlayerPageState::closeChangeBranchDialog(const QVariant& result) {
  if (!changeBranchDialogOpen_) return;
  changeBranchDialogOpen_ = false;
  Q_EMIT dialogChanged();
  const bool confirmed = result.typeId() == QMetaType::Bool && result.toBool();
  if (!confirmed || disposed_) return;
  changeBranch(player(), venueVm_).detach();
}

void PlayerPageState::tapTrack(int row) {
  if (disposed_ || row < 0 || static_cast<std::size_t>(row) >= tracks_->rows().size()) return;
  const auto& drawn = tracks_->rows()[static_cast<std::size_t>(row)];
  if (!drawn.isManual) {
    if (drawn.canChange) musicVm_->toggle(drawn.item);
    return;
  }
  if (!drawn.hasTap || !drawnVenue_) return;
  auto engine = player();
  const auto current = engine->manualNowPlaying();
  if (current && current->id == drawn.item.id) {
    engine->manualPlayPause().detach();
  } else {
    engine->playManualAt(*drawnVenue_, drawnTracks_, row).detach();
  }
}

void PlayerPageState::toggleTrack(int row) {
  if (disposed_ || row < 0 || static_cast<std::size_t>(row) >= tracks_->rows().size()) return;
  const auto& drawn = tracks_->rows()[static_cast<std::size_t>(row)];
  if (drawn.canChange) musicVm_->toggle(drawn.item);
}

void PlayerPageState::moveManual(int oldIndex, int newIndex) {
  if (disposed_ || !manual()) return;
  // Dropped where it was: no move.
  if (newIndex == oldIndex || newIndex == oldIndex + 1) return;
  musicVm_->reorderManual(oldIndex, newIndex);
}

// --- manual controls

void ManualControlsState::setPage(QObject* page) {
  auto* state = qobject_cast<PlayerPageState*>(page);
  if (state == page_) return;
  if (page_) disconnect(page_, nullptr, this, nullptr);
  page_ = state;
  if (page_) {
    connect(page_, &PlayerPageState::playerChanged, this, &ManualControlsState::changed);
    connect(page_, &PlayerPageState::progressChanged, this, &ManualControlsState::changed);
  }
  Q_EMIT pageChanged();
  Q_EMIT changed();
}

std::shared_ptr<PlayerVm> ManualControlsState::player() const {
  return page_ && !page_->isDisposed() ? page_->player() : nullptr;
}

bool ManualControlsState::hasTrack() const {
  auto engine = player();
  return engine && engine->manualNowPlaying().has_value();
}

QString ManualControlsState::title() const {
  auto engine = player();
  const auto current = engine ? engine->manualNowPlaying() : std::nullopt;
  return q(current ? current->title : Texts::pickTrack);
}

bool ManualControlsState::isPlaying() const {
  auto engine = player();
  return engine && engine->isManualPlaying();
}

QString ManualControlsState::errorText() const {
  auto engine = player();
  return engine ? q(engine->errorMessage().value_or("")) : QString();
}

bool ManualControlsState::hasError() const {
  auto engine = player();
  return engine && engine->errorMessage().has_value();
}

double ManualControlsState::sliderMax() const {
  auto engine = player();
  return player_page::sliderMax(engine ? engine->duration() : Duration{0});
}

double ManualControlsState::sliderValue() const {
  auto engine = player();
  return player_page::sliderValue(_dragValue, engine ? engine->position() : Duration{0},
                                  engine ? engine->duration() : Duration{0});
}

QString ManualControlsState::positionText() const {
  return q(player_page::sliderTimeText(sliderValue()));
}

QString ManualControlsState::durationText() const {
  auto engine = player();
  return q(PlaylistTimeUtils::formatLength(engine ? engine->duration() : Duration{0}));
}

void ManualControlsState::drag(double value) {
  if (!hasTrack()) return;
  _dragValue = value;
  Q_EMIT changed();
}

void ManualControlsState::release(double value) {
  _dragValue.reset();
  Q_EMIT changed();
  auto engine = player();
  if (!engine || !engine->manualNowPlaying()) return;
  engine->manualSeek(player_page::seekTarget(value)).detach();
}

void ManualControlsState::previous() {
  auto engine = player();
  if (engine && engine->manualNowPlaying()) engine->manualPrevious().detach();
}

void ManualControlsState::playPause() {
  auto engine = player();
  if (engine && engine->manualNowPlaying()) engine->manualPlayPause().detach();
}

void ManualControlsState::next() {
  auto engine = player();
  if (engine && engine->manualNowPlaying()) engine->manualNext().detach();
}

}  // namespace tevano
