/*
 * Backs the QML player page. PlayerPageState owns a PlayerRouteCoordinator, a one-second clock
 * timer and a TrackListModel of rows, and reads venue, music and engine state through venueVm,
 * musicVm and playerIfMade. A coordinator notification redraws everything through draw. An engine
 * notification goes through onPlayerVmChanged, which compares snapshot string lists of what is
 * shown and emits playerChanged or progressChanged only when a snapshot differs. Getters read
 * live; actions check disposed_ and the enablement rules, then forward to the coordinator. dispose
 * stops the timer, the coordinator and the window connection, and the clock, draw and the actions
 * return early after it.
 */
#include "app/view/player_page/player_page_state.h"

#include <QtQml/qqml.h>
#include <QFontDatabase>
#include <QQuickWindow>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "app/app_version.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/player_page/manual_controls_state.h"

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

}  // namespace

PlayerPageState::PlayerPageState(Scope scope, QObject* parent)
    : QObject(parent), _now(localNow()), tracks_(new TrackListModel(this)) {
  // The tick does nothing once the page is disposed.
  _clockTimer = Timer::periodic(std::chrono::seconds(1), [this] {
    if (disposed_) return;
    _now = localNow();
    Q_EMIT clockChanged();
  });
  coordinator_ = std::make_unique<PlayerRouteCoordinator>(std::move(scope));
  // Both listeners are attached before the first draw, so any change after construction reaches
  // the page.
  coordinator_->addListener([this] { draw(); });
  coordinator_->engineChanges().addListener([this] { onPlayerVmChanged(); });
  // The first draw fills the rows and takes the first snapshots, which onPlayerVmChanged later
  // compares against.
  draw();
}

PlayerPageState::~PlayerPageState() {
  // dispose returns early when already run, so an explicit dispose before destruction does no
  // harm.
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
  // The static initializer runs the registration once, however often this is called.
  static const bool registered = [] {
    loadIconFont();
    qmlRegisterType<ManualControlsState>("Tevano.PlayerPage", 1, 0, "ManualControlsState");
    // QML may use PlayerPageState but cannot create it; instances are made in C++.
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
  coordinator_->dispose();
  // Dropping the window connection stops new frameSwapped notifications. A frameDrawn already
  // queued returns early on disposed_.
  if (window_) disconnect(window_, nullptr, this, nullptr);
}

std::shared_ptr<PlayerVm> PlayerPageState::player() {
  return coordinator_->player();
}

// --- drawing

void PlayerPageState::onPlayerVmChanged() {
  // The engine notifies for every position event: only what is shown differently is drawn.
  auto shown = playerShown();
  // A position tick usually changes only the progress snapshot, so only progressChanged fires. The
  // rows are rebuilt only when the player snapshot changes, because the rows depend on the mode
  // and the current track.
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
  // Booleans become "1" or "0", so the whole visible state compares as one list of strings.
  const auto b = [](bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); };
  QStringList shown{b(manual()),           b(isRunning()),  b(isBusy()),        statusText(),
                    b(hasNowPlaying()),    playerError(),   b(startEnabled()), b(stopEnabled())};
  // The engine entries exist only once a player has been made, so making the player lengthens the
  // list and counts as a change.
  if (const auto& engine = playerIfMade()) {
    const auto current = engine->manualNowPlaying();
    shown << (current ? q(current->id) : QString()) << b(engine->isManualPlaying());
    const auto& playing = engine->nowPlaying();
    shown << (playing ? q(playing->id) : QString());
  }
  return shown;
}

QStringList PlayerPageState::progressShown() const {
  // Progress is compared as text. Positions of 61.2 s and 61.9 s both read "1:01" and emit
  // nothing.
  return {positionText(), durationText()};
}

void PlayerPageState::draw() {
  if (disposed_) return;
  rebuildList();
  // The snapshots are refreshed here, so the next engine notification compares against this draw.
  playerDrawn_ = playerShown();
  progressDrawn_ = progressShown();
  Q_EMIT screenChanged();
  Q_EMIT listChanged();
  Q_EMIT playerChanged();
  Q_EMIT progressChanged();
}

void PlayerPageState::frameDrawn() {
  if (disposed_) return;
  // Every swapped frame is reported to the coordinator, on the app's loop.
  coordinator_->frameShown();
}

void PlayerPageState::attachWindow(QObject* window) {
  auto* quickWindow = qobject_cast<QQuickWindow*>(window);
  // Objects that are not Quick windows, and the window already attached, are ignored.
  if (!quickWindow || quickWindow == window_) return;
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = quickWindow;
  // frameSwapped may come from the render thread; the request runs on the app's loop.
  connect(quickWindow, &QQuickWindow::frameSwapped, this, &PlayerPageState::frameDrawn,
          Qt::QueuedConnection);
}

void PlayerPageState::rebuildList() {
  std::vector<player_page::TrackRow> rows;
  // drawnTracks_ is cleared together with the rows. Outside the tracks state both stay empty.
  drawnTracks_.clear();
  const auto& engine = playerIfMade();
  // Rows exist only in the tracks list state and once an engine has been made; otherwise the model
  // gets an empty list.
  if (!disposed_ && listState() == QStringLiteral("tracks") && engine) {
    const auto& music = musicVm();
    const bool canChange = music.canChangePlaylistSongs();
    if (engine->mode() == PlayerMode::manual) {
      // The items are kept in the order the rows are built, so a row index also indexes
      // drawnTracks_ for tapManual.
      drawnTracks_ = music.manualTracks();
      const auto current = engine->manualNowPlaying();
      const bool hasVenue = venueVm().venue().has_value();
      for (const auto& item : drawnTracks_) {
        rows.push_back({.item = item,
                        .canChange = canChange,
                        .isActive = music.isActive(item),
                        .isManual = true,
                        .isCurrent = current && current->id == item.id,
                        .hasTap = hasVenue});
      }
    } else {
      drawnTracks_ = music.dayTracks();
      for (const auto& item : drawnTracks_) {
        // Scheduled rows leave isManual, isCurrent and hasTap false, so their enabled state
        // follows canChange alone.
        rows.push_back({.item = item, .canChange = canChange, .isActive = music.isActive(item)});
      }
    }
  }
  tracks_->setRows(std::move(rows));
}

// --- fields

QString PlayerPageState::view() const {
  // A missing venue wins over the blocked state.
  if (!venueVm().venue()) return QStringLiteral("none");
  if (venueVm().isBlocked()) return QStringLiteral("blocked");
  return QStringLiteral("normal");
}

QString PlayerPageState::title() const {
  const auto& venue = venueVm().venue();
  return venue ? q(player_page::titleOf(*venue)) : QString();
}

QString PlayerPageState::versionLabel() const {
  return q(appVersionLabel());
}

QString PlayerPageState::blockedMessage() const {
  return q(player_page::blockedText(venueVm().blockedMessage()));
}

QString PlayerPageState::dayName() const {
  return q(musicVm().dayName());
}

QString PlayerPageState::dateTimeText() const {
  return q(player_page::dateTimeText(musicVm().day(), _now));
}

void PlayerPageState::setWindowWidth(double width) {
  // windowWidthChanged fires only when the width actually changes.
  if (width == windowWidth_) return;
  windowWidth_ = width;
  Q_EMIT windowWidthChanged();
}

bool PlayerPageState::wide() const {
  return player_page::isWide(windowWidth_);
}

bool PlayerPageState::showsModeToggle() const {
  return musicVm().canChangePlaylistSongs();
}

QString PlayerPageState::listState() const {
  // In either mode, hasTracks comes from the day's tracks.
  switch (player_page::listStateOf(musicVm().isLoading(), musicVm().errorMessage().has_value(),
                                   !musicVm().dayTracks().empty())) {
    case player_page::ListState::loading:
      return QStringLiteral("loading");
    case player_page::ListState::error:
      return QStringLiteral("error");
    case player_page::ListState::empty:
      return QStringLiteral("empty");
    case player_page::ListState::tracks:
      break;
  }
  // The tracks case leaves the switch and returns here.
  return QStringLiteral("tracks");
}

QString PlayerPageState::listError() const {
  return q(musicVm().errorMessage().value_or(""));
}

bool PlayerPageState::manual() const {
  const auto& engine = playerIfMade();
  return engine && engine->mode() == PlayerMode::manual;
}
bool PlayerPageState::isRunning() const {
  const auto& engine = playerIfMade();
  return engine && engine->isRunning();
}
bool PlayerPageState::isBusy() const {
  const auto& engine = playerIfMade();
  return engine && engine->isBusy();
}

QString PlayerPageState::statusText() const {
  const auto& engine = playerIfMade();
  return q(player_page::statusText(engine ? engine->nowPlaying() : std::nullopt));
}

bool PlayerPageState::hasNowPlaying() const {
  const auto& engine = playerIfMade();
  return engine && engine->nowPlaying().has_value();
}

double PlayerPageState::progressFraction() const {
  const auto& engine = playerIfMade();
  return engine ? player_page::progressFraction(engine->position(), engine->duration()) : 0.0;
}

QString PlayerPageState::positionText() const {
  const auto& engine = playerIfMade();
  return q(PlaylistTimeUtils::formatLength(engine ? engine->position() : Duration{0}));
}

QString PlayerPageState::durationText() const {
  const auto& engine = playerIfMade();
  return q(PlaylistTimeUtils::formatLength(engine ? engine->duration() : Duration{0}));
}

QString PlayerPageState::playerError() const {
  const auto& engine = playerIfMade();
  return engine ? q(engine->errorMessage().value_or("")) : QString();
}

bool PlayerPageState::hasPlayerError() const {
  const auto& engine = playerIfMade();
  return engine && engine->errorMessage().has_value();
}

bool PlayerPageState::startEnabled() const {
  return player_page::startEnabled(isRunning(), isBusy(), coordinator_->shownVenue().has_value(),
                                   musicVm().errorMessage().has_value());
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
  coordinator_->setMode(mode == QStringLiteral("manual") ? PlayerMode::manual
                                                         : PlayerMode::scheduled);
}

void PlayerPageState::start() {
  // The enablement is checked again here, so a press that arrives while start is not allowed does
  // nothing.
  if (disposed_ || !startEnabled()) return;
  coordinator_->start();
}

void PlayerPageState::stop() {
  if (disposed_ || !stopEnabled()) return;
  coordinator_->stop();
}

void PlayerPageState::retry() {
  if (disposed_) return;
  coordinator_->retry();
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
  // Only a bool true confirms. Any other value, such as undefined or a string, counts as cancel.
  // The flag was cleared and announced before this check, so every close closes the dialog.
  const bool confirmed = result.typeId() == QMetaType::Bool && result.toBool();
  if (!confirmed || disposed_) return;
  coordinator_->changeBranch();
}

void PlayerPageState::tapTrack(int row) {
  // Rows outside the drawn rows are ignored.
  if (disposed_ || row < 0 || static_cast<std::size_t>(row) >= tracks_->rows().size()) return;
  const auto& drawn = tracks_->rows()[static_cast<std::size_t>(row)];
  // A scheduled row only toggles, and only when it is changeable.
  if (!drawn.isManual) {
    if (drawn.canChange) coordinator_->toggle(drawn.item);
    return;
  }
  if (!drawn.hasTap) return;
  // The row index is valid for drawnTracks_, because manual rows are built one per item in that
  // list.
  coordinator_->tapManual(drawnTracks_, row);
}

void PlayerPageState::toggleTrack(int row) {
  if (disposed_ || row < 0 || static_cast<std::size_t>(row) >= tracks_->rows().size()) return;
  const auto& drawn = tracks_->rows()[static_cast<std::size_t>(row)];
  // Any changeable row toggles here, manual rows included.
  if (drawn.canChange) coordinator_->toggle(drawn.item);
}

void PlayerPageState::moveManual(int oldIndex, int newIndex) {
  if (disposed_) return;
  // The indices go to the coordinator unchecked.
  coordinator_->moveManual(oldIndex, newIndex);
}

}  // namespace tevano
