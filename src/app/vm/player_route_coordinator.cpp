#include "app/vm/player_route_coordinator.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "base/log.h"

namespace tevano {

namespace {

// Owns what it uses: the route may be gone before either step ends.
Task<void> stopAndUnregister(std::shared_ptr<PlayerVm> player, std::shared_ptr<VenueVm> venue) {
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

PlayerRouteCoordinator::PlayerRouteCoordinator(Scope scope)
    : scope_(std::move(scope)), venueVm_(scope_.venueVm) {
  musicVm_ = scope_.musicVm();
  musicListener_ = musicVm_->addListener([this] { onMusicChanged(); });
  venueListener_ = venueVm_->addListener([this] { onVenueChanged(); });
  takeInVenue();
}

PlayerRouteCoordinator::~PlayerRouteCoordinator() {
  dispose();
}

void PlayerRouteCoordinator::dispose() {
  if (isDisposed()) return;
  ChangeNotifier::dispose();
  engineChanges_.dispose();
  if (musicVm_) musicVm_->removeListener(musicListener_);
  if (venueVm_) venueVm_->removeListener(venueListener_);
  if (playerVm_) playerVm_->removeListener(playerListener_);
  pendingWatch_.reset();
}

std::shared_ptr<PlayerVm> PlayerRouteCoordinator::player() {
  if (!playerVm_ && !isDisposed()) {
    playerVm_ = scope_.playerVm();
    if (playerVm_) {
      playerListener_ = playerVm_->addListener([this] { engineChanges_.notifyListeners(); });
    }
  }
  return playerVm_;
}

void PlayerRouteCoordinator::onMusicChanged() {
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
  takeInVenue();
  notifyListeners();
}

void PlayerRouteCoordinator::onVenueChanged() {
  if (venueVm_->isBlocked()) player()->stopPlayback().detach();
  takeInVenue();
  notifyListeners();
}

void PlayerRouteCoordinator::takeInVenue() {
  shownVenue_ = venueVm_->venue();
  if (!shownVenue_) return;
  if (venueVm_->isBlocked()) {
    watchStarted_ = false;
    return;
  }
  if (!watchStarted_) {
    watchStarted_ = true;
    pendingWatch_ = *shownVenue_;
  }
  player();
}

void PlayerRouteCoordinator::frameShown() {
  if (isDisposed() || !pendingWatch_) return;
  auto venue = std::move(*pendingWatch_);
  pendingWatch_.reset();
  musicVm_->watch(std::move(venue)).detach();
}

void PlayerRouteCoordinator::setMode(PlayerMode mode) {
  if (isDisposed()) return;
  auto engine = player();
  if (engine->mode() == mode) return;
  engine->setMode(mode).detach();
}

void PlayerRouteCoordinator::start() {
  if (isDisposed() || !shownVenue_) return;
  player()
      ->start(*shownVenue_, musicVm_->activeSegments(), musicVm_->planId(),
              musicVm_->announcements())
      .detach();
}

void PlayerRouteCoordinator::stop() {
  if (isDisposed()) return;
  player()->stop().detach();
}

void PlayerRouteCoordinator::retry() {
  if (isDisposed()) return;
  venueVm_->retryClaim().detach();
}

void PlayerRouteCoordinator::changeBranch() {
  if (isDisposed()) return;
  stopAndUnregister(player(), venueVm_).detach();
}

void PlayerRouteCoordinator::toggle(const PlaylistMediaItem& item) {
  if (isDisposed()) return;
  musicVm_->toggle(item);
}

void PlayerRouteCoordinator::tapManual(std::vector<PlaylistMediaItem> tracks, int index) {
  if (isDisposed() || !shownVenue_ || index < 0 ||
      static_cast<std::size_t>(index) >= tracks.size()) {
    return;
  }
  auto engine = player();
  const auto current = engine->manualNowPlaying();
  if (current && current->id == tracks[static_cast<std::size_t>(index)].id) {
    engine->manualPlayPause().detach();
  } else {
    engine->playManualAt(*shownVenue_, std::move(tracks), index).detach();
  }
}

void PlayerRouteCoordinator::moveManual(int oldIndex, int newIndex) {
  if (isDisposed() || !playerVm_ || playerVm_->mode() != PlayerMode::manual) return;
  // Dropped where it was: no move.
  if (newIndex == oldIndex || newIndex == oldIndex + 1) return;
  musicVm_->reorderManual(oldIndex, newIndex);
}

}  // namespace tevano
