/*
 * Loads the player screen's QML in an offscreen QQuickView over the PlayerPageTest fixture's
 * view-models, and drives it with mouse events on items found by objectName. showScreen sets the
 * app version, shows the page, hands the QML its pageState and loads it. settle() follows every
 * action so that the fake loop, Qt events and a grabbed frame have all run before any assertion.
 * TearDown fails the test if the engine reported any QML warning, and screenshot() writes PNGs
 * into TEVANO_SCREENSHOT_DIR.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/app_version.h"
#include "player_page_fixture.h"
#include "support/fake_version_lookup.h"

namespace tevano {
namespace {

using Op = testing::FakeAudioPlayer::Op;

// The player screen's QML in an offscreen window, over the fixture's view-models, driven by
// mouse events on the items a user would touch.
class PlayerScreenTest : public PlayerPageTest {
 protected:
  // Reset first in TearDown, so the window and its QML are gone before the fixture's own TearDown
  // runs.
  std::unique_ptr<QQuickView> view;
  // Collected from the engine's warnings signal, and required to be empty at teardown.
  QStringList qmlWarnings;

  void TearDown() override {
    view.reset();
    EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join("\n").toStdString();
    PlayerPageTest::TearDown();
  }

  void showScreen(int width, int height = 720) {
    // The version lookup answers 2.1.1, which the screen shows as v2.1.1. The loop runs before
    // show() so that answer is already in.
    auto version = initAppVersion(std::make_shared<testing::FakeVersionLookup>("2.1.1"));
    loop.runUntilIdle();
    show();
    view = std::make_unique<QQuickView>();
    // Connected before setSource so warnings raised during loading are caught too.
    QObject::connect(view->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
      for (const auto& error : list) qmlWarnings << error.toString();
    });
    view->setInitialProperties({{"pageState", QVariant::fromValue<QObject*>(page.get())}});
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(width, height);
    view->setSource(QUrl(PlayerPageState::qmlUrl()));
    ASSERT_EQ(view->status(), QQuickView::Ready);
    view->show();
    settle();
  }

  void resize(int width, int height = 720) {
    view->resize(width, height);
    settle();
  }

  // Lets the view-models and the window catch up: async work, events, polish and a frame.
  void settle() {
    // Three rounds, since a frame can queue more async work, events or polish. A final
    // loop-and-events round handles what the last frame queued.
    for (int i = 0; i < 3; ++i) {
      loop.runUntilIdle();
      QCoreApplication::processEvents();
      (void)view->grabWindow();
    }
    loop.runUntilIdle();
    QCoreApplication::processEvents();
  }

  // Depth-first search for the first visible item with the name. Hidden items are skipped, so
  // shows() is false for them, and need() records a failure without aborting the test.
  static QQuickItem* findIn(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name && root->isVisible()) return root;
    for (auto* child : root->childItems()) {
      if (auto* found = findIn(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* find(const QString& name) const { return findIn(view->contentItem(), name); }
  QQuickItem* need(const QString& name) const {
    auto* item = find(name);
    EXPECT_NE(item, nullptr) << name.toStdString();
    return item;
  }
  bool shows(const QString& name) const { return find(name) != nullptr; }
  static std::string textOf(QQuickItem* item) {
    return item ? item->property("text").toString().toStdString() : std::string("<none>");
  }

  QPoint centreOf(QQuickItem* item) const {
    // Clicks land at the item's centre in scene coordinates.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, centreOf(item));
    settle();
  }
  void clickAt(QPoint at) {
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, at);
    settle();
  }

  void screenshot(const QString& name) {
    QDir().mkpath(TEVANO_SCREENSHOT_DIR);
    const auto image = view->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString(TEVANO_SCREENSHOT_DIR) + "/" + name + ".png"));
  }

  QQuickItem* row(int index) const { return find(QString("trackRow_%1").arg(index)); }
  std::string rowTitle(int index) const {
    auto* r = row(index);
    return r ? r->property("title").toString().toStdString() : std::string("<none>");
  }

  // A branch that may change songs with three songs and an announcement all day.
  void programmeOfFour(bool canChange = true) {
    // 185 and 3:5 both display as 3:05, 75:00 as 1:15:00 and the announcement as 0:45, as the row
    // test checks.
    emitProgramme({allDay({songItem("a", "185"), songItem("b", "3:5"), songItem("c", "75:00"),
                           announcementItem("n", "0:45")})},
                  {}, canChange);
    settle();
  }
};

// Built by hand instead of through showScreen, so the watch count can be read before the window is
// exposed. Loading alone watches nothing, the first exposed frame watches once, and a later update
// adds nothing.
TEST_F(PlayerScreenTest, TheWindowsFirstFrameRequestsTheWatch) {
  restore(branch());
  page = std::make_unique<PlayerPageState>(scope());
  view = std::make_unique<QQuickView>();
  view->setInitialProperties({{"pageState", QVariant::fromValue<QObject*>(page.get())}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(1280, 720);
  view->setSource(QUrl(PlayerPageState::qmlUrl()));
  ASSERT_EQ(view->status(), QQuickView::Ready);
  loop.runUntilIdle();
  EXPECT_EQ(source->playbackStateWatches(), 0);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  settle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
  view->update();
  settle();
  EXPECT_EQ(source->playbackStateWatches(), 1);
}

TEST_F(PlayerScreenTest, WideAndNarrowArrangements) {
  restore(branch());
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> {
    return 75min;
  };
  showScreen(1280);
  programmeOfFour();
  page->start();
  // From 03:00:00, 65s later the clock reads 03:01:05.
  loop.advance(65s);
  settle();
  EXPECT_EQ(textOf(need("pageTitle")), "Kadıköy Şubesi");
  EXPECT_EQ(textOf(need("versionLabel")), "v2.1.1");
  EXPECT_EQ(textOf(need("dayName")), "Perşembe");
  EXPECT_EQ(textOf(need("dateTime")), "01.01.2026 • 03:01:05");
  auto* status = need("statusPanel");
  auto* main = need("mainColumn");
  ASSERT_TRUE(status && main);
  // At 1280 the status panel is 360 wide, sits to the right of the main column and stacks its
  // buttons, which are equal in width.
  EXPECT_EQ(status->width(), 360);
  EXPECT_GT(status->mapToScene({0, 0}).x(), main->mapToScene({0, 0}).x() + main->width());
  auto* start = need("startButton");
  auto* stop = need("stopButton");
  EXPECT_GT(stop->mapToScene({0, 0}).y(), start->mapToScene({0, 0}).y());
  EXPECT_EQ(start->width(), stop->width());
  screenshot("player_wide");

  // At 999 the panel moves below the column and the buttons sit side by side, and 1000 is wide
  // again.
  resize(999);
  EXPECT_FALSE(page->wide());
  status = need("statusPanel");
  main = need("mainColumn");
  EXPECT_GE(status->mapToScene({0, 0}).y(), main->mapToScene({0, 0}).y() + main->height());
  start = need("startButton");
  stop = need("stopButton");
  EXPECT_EQ(stop->mapToScene({0, 0}).y(), start->mapToScene({0, 0}).y());
  EXPECT_GT(stop->mapToScene({0, 0}).x(), start->mapToScene({0, 0}).x());
  screenshot("player_narrow");

  resize(1000);
  EXPECT_TRUE(page->wide());
  // The content stops growing at 1240.
  resize(1600);
  EXPECT_LE(need("body")->width(), 1240);
  EXPECT_TRUE(page->wide());
}

TEST_F(PlayerScreenTest, StartAndStopThroughTheButtons) {
  restore(branch());
  showScreen(1280);
  programmeOfFour();
  EXPECT_EQ(textOf(need("statusText")), "Şu an çalmıyor");
  // Progress is hidden until something plays. Starting shows it, disables start and switches the
  // status icon.
  EXPECT_FALSE(shows("scheduledProgress"));
  EXPECT_FALSE(need("stopButton")->isEnabled());
  click(need("startButton"));
  ASSERT_TRUE(playerVm->isRunning() && playerVm->nowPlaying());
  EXPECT_EQ(textOf(need("statusText")), "Çalıyor: " + playerVm->nowPlaying()->title);
  EXPECT_TRUE(shows("scheduledProgress"));
  EXPECT_FALSE(need("startButton")->isEnabled());
  EXPECT_EQ(need("statusIcon")->property("name").toString(), "equalizer");
  click(need("stopButton"));
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_EQ(need("statusIcon")->property("name").toString(), "pause_circle");
}

TEST_F(PlayerScreenTest, ScheduledRowsShowKindAndLengthAndToggleByRowOrCheckbox) {
  restore(branch());
  showScreen(1280);
  programmeOfFour();
  ASSERT_TRUE(shows("trackList"));
  EXPECT_EQ(textOf(findIn(row(0), "subtitle")), "Şarkı · 3:05");
  EXPECT_EQ(textOf(findIn(row(1), "subtitle")), "Şarkı · 3:05");
  EXPECT_EQ(textOf(findIn(row(2), "subtitle")), "Şarkı · 1:15:00");
  EXPECT_EQ(textOf(findIn(row(3), "subtitle")), "Anons · 0:45");
  EXPECT_EQ(findIn(row(3), "leadingIcon")->property("name").toString(), "campaign");

  // Clicking the checkbox and clicking the title both toggle a, and the checkbox follows.
  auto* box = findIn(row(0), "checkBox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->property("checked").toBool());
  click(box);
  EXPECT_FALSE(musicVm->isActive(songItem("a")));
  EXPECT_FALSE(findIn(row(0), "checkBox")->property("checked").toBool());
  click(findIn(row(0), "title"));
  EXPECT_TRUE(musicVm->isActive(songItem("a")));
  EXPECT_TRUE(findIn(row(0), "checkBox")->property("checked").toBool());
}

TEST_F(PlayerScreenTest, ABranchThatMayNotChangeSongsSeesDimmedUntouchableRows) {
  restore(branch(false));
  showScreen(1280);
  programmeOfFour(false);
  EXPECT_FALSE(shows("modeTogglePanel"));
  ASSERT_NE(row(0), nullptr);
  // Rows are at opacity 0.5, disabled and without a checkbox, and clicking the title leaves a
  // active.
  EXPECT_EQ(row(0)->opacity(), 0.5);
  EXPECT_FALSE(row(0)->isEnabled());
  EXPECT_EQ(findIn(row(0), "checkBox"), nullptr);
  click(findIn(row(0), "title"));
  EXPECT_TRUE(musicVm->isActive(songItem("a")));
}

TEST_F(PlayerScreenTest, TheListsStatesAndTheEmptyDay) {
  restore(branch());
  showScreen(1280);
  // The spinner shows before any update, then the error text with start disabled, then the
  // empty-day text.
  EXPECT_TRUE(shows("listSpinner"));
  EXPECT_FALSE(shows("trackList"));
  source->emitPlaybackState(PlaybackStateUpdate::failure("Plan bulunamadı."));
  settle();
  EXPECT_EQ(textOf(need("listErrorText")), "Plan bulunamadı.");
  EXPECT_FALSE(need("startButton")->isEnabled());
  emitProgramme({});
  settle();
  EXPECT_EQ(textOf(need("listEmptyText")), "Bugün için planlanmış parça yok.");
}

TEST_F(PlayerScreenTest, ManualModeTapDragAndTheTransport) {
  restore(branch());
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> { return 185s; };
  showScreen(1280);
  programmeOfFour();
  click(need("mode_manual"));
  ASSERT_EQ(playerVm->mode(), PlayerMode::manual);
  // In manual mode the start and stop buttons disappear, and the transport stays disabled until a
  // row is tapped.
  EXPECT_FALSE(shows("startButton"));
  EXPECT_FALSE(shows("stopButton"));
  EXPECT_EQ(textOf(need("manualTitle")), "Listeden bir parça seçin");
  for (const auto* name : {"seekSlider", "previousButton", "playPauseButton", "nextButton"}) {
    EXPECT_FALSE(need(name)->isEnabled()) << name;
  }
  EXPECT_EQ(need("playPauseButton")->property("tooltip").toString(), "Çal");

  click(findIn(row(1), "title"));
  ASSERT_TRUE(playerVm->manualNowPlaying());
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");
  EXPECT_TRUE(row(1)->property("isCurrent").toBool());
  EXPECT_FALSE(row(0)->property("isCurrent").toBool());
  EXPECT_TRUE(shows("trackRow_1") && findIn(row(1), "trailingEqualiser"));
  EXPECT_EQ(findIn(row(1), "leadingIcon")->property("name").toString(), "equalizer");
  EXPECT_EQ(textOf(need("manualTitle")), "Şarkı b");
  EXPECT_EQ(need("playPauseButton")->property("tooltip").toString(), "Duraklat");
  loop.advance(4s);
  settle();
  screenshot("player_manual_wide");
  resize(900);
  EXPECT_GE(need("seekSlider")->mapToScene({0, 0}).y(),
            need("mainColumn")->mapToScene({0, 0}).y() + need("mainColumn")->height());
  screenshot("player_manual_narrow");
  resize(1280);

  // Drag the slider's handle to the middle and let go: the label follows the thumb, then seeks.
  auto* slider = need("seekSlider");
  ASSERT_TRUE(slider->isEnabled());
  const double max = slider->property("to").toDouble();
  EXPECT_EQ(max, 185000.0);
  const QPointF left =
      slider->mapToScene(QPointF(slider->property("leftPadding").toDouble(), slider->height() / 2));
  const double span = slider->property("availableWidth").toDouble();
  // After 4s of a 185s track, the press starts where the thumb already is, then moves in two steps
  // to the middle.
  const QPoint from = (left + QPointF(span * 4.0 / 185.0, 0)).toPoint();
  const QPoint to = (left + QPointF(span / 2, 0)).toPoint();
  auto& player = *players->player(0);
  const auto seeksBefore = player.callsOf(Op::seek).size();
  QTest::mousePress(view.get(), Qt::LeftButton, {}, from);
  QTest::mouseMove(view.get(), (from + to) / 2);
  QTest::mouseMove(view.get(), to);
  settle();
  EXPECT_EQ(player.callsOf(Op::seek).size(), seeksBefore);  // nothing seeks while dragging
  const double dragged = slider->property("value").toDouble();
  // The value lands within 2% of the middle, and the label shows seekTarget of that value until
  // release seeks there once.
  EXPECT_NEAR(dragged, max / 2, max / 50);
  EXPECT_EQ(textOf(need("manualPosition")),
            PlaylistTimeUtils::formatLength(player_page::seekTarget(dragged)));
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, to);
  settle();
  const auto seeks = player.callsOf(Op::seek);
  ASSERT_EQ(seeks.size(), seeksBefore + 1);
  EXPECT_EQ(seeks.back().position, player_page::seekTarget(dragged));

  // The transport buttons.
  click(need("playPauseButton"));
  EXPECT_FALSE(playerVm->isManualPlaying());
  click(need("nextButton"));
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "c");
  click(need("previousButton"));
  EXPECT_EQ(playerVm->manualNowPlaying()->id, "b");

  // Drag the first row by its handle below the last: old index 0, new index 4.
  auto* handle = findIn(row(0), "dragHandle");
  ASSERT_NE(handle, nullptr);
  auto* last = row(3);
  const QPoint grab = centreOf(handle);
  // The drop point is at 90% of the last row's height, below its middle, so a ends up after n: b,
  // c, n, a.
  const QPoint drop =
      last->mapToScene(QPointF(last->width() / 2, last->height() * 0.9)).toPoint() + QPoint(0, 0);
  QTest::mousePress(view.get(), Qt::LeftButton, {}, grab);
  QTest::mouseMove(view.get(), grab + QPoint(0, 20));
  QTest::mouseMove(view.get(), QPoint(grab.x(), drop.y()));
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(grab.x(), drop.y()));
  settle();
  EXPECT_EQ(idsOf(musicVm->manualTracks()), (std::vector<std::string>{"b", "c", "n", "a"}));
  EXPECT_EQ(rowTitle(3), "Şarkı a");

  // Back to scheduled: no row is marked, and the start button returns.
  click(need("mode_scheduled"));
  EXPECT_EQ(playerVm->mode(), PlayerMode::scheduled);
  EXPECT_TRUE(shows("startButton"));
  // Leaving manual mode clears isCurrent on all four rows.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(row(i)->property("isCurrent").toBool());
}

TEST_F(PlayerScreenTest, TheChangeBranchDialogsThreeWaysOut) {
  restore(branch());
  players->defaults().lengthOf = [](const MediaSource&) -> std::optional<Duration> {
    return 75min;
  };
  showScreen(1280);
  programmeOfFour();
  click(need("startButton"));
  ASSERT_TRUE(playerVm->isRunning());

  click(need("changeBranchButton"));
  ASSERT_TRUE(shows("changeBranchQuestion"));
  EXPECT_EQ(textOf(need("changeBranchQuestion")),
            "Bu cihazın şube kaydı silinecek ve yayın durdurulacak. Farklı bir şube koduyla "
            "tekrar kayıt olmanız gerekecek. Devam etmek istiyor musunuz?");
  screenshot("change_branch_dialog");
  // The cancel button, a click outside the dialog and the confirm button are tried in turn. Only
  // confirm stops playback and removes the venue.
  click(need("cancelChangeButton"));
  EXPECT_FALSE(shows("changeBranchQuestion"));
  EXPECT_FALSE(page->changeBranchDialogOpen());
  EXPECT_TRUE(venueVm->venue());

  click(need("changeBranchButton"));
  ASSERT_TRUE(shows("changeBranchQuestion"));
  clickAt(QPoint(10, 700));  // outside the dialog
  EXPECT_FALSE(shows("changeBranchQuestion"));
  EXPECT_FALSE(page->changeBranchDialogOpen());
  EXPECT_TRUE(venueVm->venue());
  EXPECT_TRUE(playerVm->isRunning());

  click(need("changeBranchButton"));
  click(need("confirmChangeButton"));
  EXPECT_FALSE(playerVm->isRunning());
  EXPECT_FALSE(venueVm->venue());
  // After confirming, neither the normal nor the blocked view shows.
  EXPECT_FALSE(shows("normalView"));
  EXPECT_FALSE(shows("blockedView"));
}

TEST_F(PlayerScreenTest, TheBlockedViewReplacesTheScreen) {
  restore(branch(), "Bu şube şu an başka bir cihazda çalıyor.");
  showScreen(1280);
  // A blocked restore shows only blockedView with its message. Its change-branch button opens the
  // same dialog, and a successful retry brings back normalView.
  EXPECT_FALSE(shows("normalView"));
  EXPECT_EQ(textOf(need("blockedMessage")), "Bu şube şu an başka bir cihazda çalıyor.");
  screenshot("player_blocked");
  click(need("blockedChangeBranchButton"));
  EXPECT_TRUE(shows("changeBranchQuestion"));
  click(need("cancelChangeButton"));
  click(need("retryButton"));
  EXPECT_FALSE(venueVm->isBlocked());
  EXPECT_TRUE(shows("normalView"));
}

}  // namespace
}  // namespace tevano
