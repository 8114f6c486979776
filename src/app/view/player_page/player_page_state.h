#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/playlist_model.h"
#include "app/view/player_page/track_list_model.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_route_coordinator.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "base/async/scheduler.h"
#include "base/time/date_time.h"

class QQuickWindow;

namespace tevano {

// The player screen's state: exposes what the route's view-models show as Qt properties and
// passes the user's actions to the route's coordinator, which tells the engine what follows.
// Buttons start view-model operations and return without waiting for them.
class PlayerPageState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString view READ view NOTIFY screenChanged)
  Q_PROPERTY(QString title READ title NOTIFY screenChanged)
  Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
  Q_PROPERTY(QString blockedMessage READ blockedMessage NOTIFY screenChanged)
  Q_PROPERTY(QString dayName READ dayName NOTIFY screenChanged)
  Q_PROPERTY(QString dateTimeText READ dateTimeText NOTIFY clockChanged)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowWidthChanged)
  Q_PROPERTY(bool wide READ wide NOTIFY windowWidthChanged)
  Q_PROPERTY(bool showsModeToggle READ showsModeToggle NOTIFY screenChanged)
  Q_PROPERTY(QString listState READ listState NOTIFY listChanged)
  Q_PROPERTY(QString listError READ listError NOTIFY listChanged)
  Q_PROPERTY(QObject* tracks READ tracks CONSTANT)
  Q_PROPERTY(bool manual READ manual NOTIFY playerChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY playerChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY playerChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY playerChanged)
  Q_PROPERTY(bool hasNowPlaying READ hasNowPlaying NOTIFY playerChanged)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY progressChanged)
  Q_PROPERTY(QString positionText READ positionText NOTIFY progressChanged)
  Q_PROPERTY(QString durationText READ durationText NOTIFY progressChanged)
  Q_PROPERTY(QString playerError READ playerError NOTIFY playerChanged)
  Q_PROPERTY(bool hasPlayerError READ hasPlayerError NOTIFY playerChanged)
  Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY playerChanged)
  Q_PROPERTY(bool stopEnabled READ stopEnabled NOTIFY playerChanged)
  Q_PROPERTY(bool changeBranchDialogOpen READ changeBranchDialogOpen NOTIFY dialogChanged)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  using Scope = PlayerRouteCoordinator::Scope;

  // Set-up: starts the clock and the route's coordinator over the scope.
  explicit PlayerPageState(Scope scope, QObject* parent = nullptr);
  ~PlayerPageState() override;

  // The QML of the screen: a PlayerPage item with a required property `pageState`.
  static QString qmlUrl();
  // Registers the screen's QML types (ManualControlsState) and loads the icon font; once per
  // process.
  static void registerQmlTypes();
  // Loads the Material Icons font the app carries (the icons' "Material Icons" family); the
  // font's id, or -1 when it could not be loaded. Once per process.
  static int loadIconFont();

  // Removal: stops the clock and the listeners. Later frames, ticks and dialog results do nothing.
  void dispose();
  bool isDisposed() const { return disposed_; }

  QString view() const;
  QString title() const;
  QString versionLabel() const;
  QString blockedMessage() const;
  QString dayName() const;
  QString dateTimeText() const;
  double windowWidth() const { return windowWidth_; }
  void setWindowWidth(double width);
  bool wide() const;
  bool showsModeToggle() const;
  QString listState() const;
  QString listError() const;
  QObject* tracks() const { return tracks_; }
  TrackListModel& trackModel() const { return *tracks_; }
  bool manual() const;
  bool isRunning() const;
  bool isBusy() const;
  QString statusText() const;
  bool hasNowPlaying() const;
  double progressFraction() const;
  QString positionText() const;
  QString durationText() const;
  QString playerError() const;
  bool hasPlayerError() const;
  bool startEnabled() const;
  bool stopEnabled() const;
  bool changeBranchDialogOpen() const { return changeBranchDialogOpen_; }
  static QVariantMap texts();

  // The frame of the last drawing has been shown: runs the watch request that drawing made.
  Q_INVOKABLE void frameDrawn();
  // Calls frameDrawn after each frame the window shows.
  Q_INVOKABLE void attachWindow(QObject* window);

  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void confirmChangeBranch();
  // The dialog closed: true ("Evet, Değiştir"), false ("Vazgeç") or no value (tapped outside).
  Q_INVOKABLE void closeChangeBranchDialog(const QVariant& result);
  // Row actions of the current drawing of the list.
  Q_INVOKABLE void tapTrack(int row);
  Q_INVOKABLE void toggleTrack(int row);
  // A drag of the manual list: newIndex counts positions before the row is taken out.
  Q_INVOKABLE void moveManual(int oldIndex, int newIndex);

  // The player view-model, made on first use and followed from then on.
  std::shared_ptr<PlayerVm> player();
  const std::shared_ptr<MusicVm>& music() const { return coordinator_->music(); }
  const std::shared_ptr<VenueVm>& venue() const { return coordinator_->venue(); }
  bool watchStarted() const { return coordinator_->watchStarted(); }

 signals:
  void screenChanged();
  void clockChanged();
  void windowWidthChanged();
  void listChanged();
  void playerChanged();
  // The progress bar and its times: once a second while playing, since the shown time moves
  // by seconds (a redraw per position event costs the most of a playing app).
  void progressChanged();
  void dialogChanged();

 private:
  void onPlayerVmChanged();
  // One drawing, after every change of the branch or of the programme.
  void draw();
  void rebuildList();
  // What the status panel, the buttons and the list show of the engine; and of its progress.
  QStringList playerShown() const;
  QStringList progressShown() const;
  const std::shared_ptr<PlayerVm>& playerIfMade() const { return coordinator_->playerIfMade(); }
  const MusicVm& musicVm() const { return *coordinator_->music(); }
  const VenueVm& venueVm() const { return *coordinator_->venue(); }

  std::unique_ptr<PlayerRouteCoordinator> coordinator_;
  std::optional<Timer> _clockTimer;
  DateTime _now;
  // The manual queue or the day's tracks of the last drawing of the list.
  std::vector<PlaylistMediaItem> drawnTracks_;
  TrackListModel* tracks_;
  double windowWidth_ = 0;
  bool changeBranchDialogOpen_ = false;
  bool disposed_ = false;
  QPointer<QQuickWindow> window_;
  QStringList playerDrawn_;
  QStringList progressDrawn_;
};

}  // namespace tevano
