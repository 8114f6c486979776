#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "base/change_notifier.h"

namespace tevano {

// The player route's glue between its view-models: what the engine is told at every change of
// the branch and of the programme, the branch change, and the programme watch of each unblocked
// period. Its listeners are told after a change of the branch or of the programme, once the
// engine has been told; the engine's own notifications (one per position event) come apart,
// through engineChanges(), so that a screen redraws only what they change. Actions start
// view-model operations and return without waiting for them.
class PlayerRouteCoordinator final : public ChangeNotifier {
 public:
  // What the route scope and the root app give the route. The player view-models are asked
  // for on first use; the scope owns them and disposes them with the route.
  struct Scope {
    std::shared_ptr<VenueVm> venueVm;
    std::function<std::shared_ptr<MusicVm>()> musicVm;
    std::function<std::shared_ptr<PlayerVm>()> playerVm;
  };

  // Follows MusicVm and VenueVm and takes in the branch as it stands.
  explicit PlayerRouteCoordinator(Scope scope);
  ~PlayerRouteCoordinator() override;

  // Stops following the view-models and drops the watch request; later actions do nothing.
  // The view-models stay the scope's.
  void dispose() override;

  // The engine, made on first use and followed from then on.
  std::shared_ptr<PlayerVm> player();
  const std::shared_ptr<PlayerVm>& playerIfMade() const { return playerVm_; }
  const std::shared_ptr<MusicVm>& music() const { return musicVm_; }
  const std::shared_ptr<VenueVm>& venue() const { return venueVm_; }
  // The branch as of the last notification: the one "Başlat" and the manual rows play for.
  const std::optional<Venue>& shownVenue() const { return shownVenue_; }
  bool watchStarted() const { return watchStarted_; }
  // Told at every notification of the engine, once it is made.
  ChangeNotifier& engineChanges() { return engineChanges_; }

  // What the last notification showed is on screen: the programme watch it asked for runs now,
  // so that the first programme does not hold up the first frame.
  void frameShown();

  void setMode(PlayerMode mode);
  void start();
  void stop();
  void retry();
  // Stops playback, then forgets the branch, even when stopping fails.
  void changeBranch();
  void toggle(const PlaylistMediaItem& item);
  // A tap on row `index` of the manual list `tracks` as shown: the current track pauses or
  // goes on, another one plays.
  void tapManual(std::vector<PlaylistMediaItem> tracks, int index);
  // A drag of the manual list: newIndex counts positions before the row is taken out.
  void moveManual(int oldIndex, int newIndex);

 private:
  void onMusicChanged();
  void onVenueChanged();
  // Takes in the branch: the watch request of an unblocked period, and the engine from the
  // first unblocked branch on.
  void takeInVenue();

  Scope scope_;
  std::shared_ptr<VenueVm> venueVm_;
  std::shared_ptr<MusicVm> musicVm_;
  std::shared_ptr<PlayerVm> playerVm_;
  ChangeNotifier engineChanges_;
  ListenerId musicListener_ = 0;
  ListenerId venueListener_ = 0;
  ListenerId playerListener_ = 0;
  std::optional<Venue> shownVenue_;
  bool watchStarted_ = false;
  std::optional<Venue> pendingWatch_;
};

}  // namespace tevano
