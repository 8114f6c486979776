/*
 * Tests the registration page and the maintenance page. RegisterPageState is checked on its own
 * for the 900-pixel layout breakpoint. The other tests run the pages in a ViewHarness: they read
 * the scene geometry of the info panel, form and card, and drive the code field and button against
 * a fake audio source that records validated codes. The maintenance tests toggle the harness flag
 * and check that the page replaces registration, ignores back keys and fits its card to the
 * window.
 */
#include "app/view/register_page/register_page.h"

#include <gtest/gtest.h>

#include "app/app_version.h"
#include "view_harness.h"

namespace tevano {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::ViewHarness;
using namespace std::chrono_literals;

TEST(RegisterPageState, LayoutIsWideFrom900) {
  auto source = std::make_shared<testing::FakeAudioSource>();
  auto venueVm = std::make_shared<VenueVm>(source, std::make_shared<testing::FakeKeyValueStore>());
  RegisterPageState state(venueVm);
  struct Case {
    qreal width;
    bool wide;
    qreal card;
  };
  // The breakpoint includes 900, and 899.5 is still narrow, so the width is not rounded up. Narrow
  // cards cap at 460 and wide ones at 980.
  for (const auto& c : {Case{320, false, 460}, Case{899, false, 460}, Case{899.5, false, 460},
                        Case{900, true, 980}, Case{1280, true, 980}}) {
    state.setWindowWidth(c.width);
    EXPECT_EQ(state.wide(), c.wide) << c.width;
    EXPECT_EQ(state.cardMaxWidth(), c.card) << c.width;
  }
  venueVm->dispose();
}

QRectF sceneRect(QQuickItem* item) {
  // Maps the item's own rectangle into scene coordinates, so items under different parents can be
  // compared.
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

TEST(RegisterPage, PanelBesideTheFormFrom900ElseAbove) {
  for (int width : {899, 900}) {
    ViewHarness ui(false, {width, 720});
    ASSERT_EQ(ui.page(), "register");
    auto info = sceneRect(ui.find("infoPanel"));
    auto form = sceneRect(ui.find("registerForm"));
    auto card = sceneRect(ui.find("registerCard"));
    if (width >= 900) {
      // Wide layout puts the panel left of the form at equal widths; narrow layout stacks it above
      // the form.
      EXPECT_LT(info.right(), form.left());
      EXPECT_NEAR(info.width(), form.width(), 1.0);  // equal halves
      EXPECT_LE(card.width(), 980);
    } else {
      EXPECT_LT(info.bottom(), form.top());
      EXPECT_NEAR(info.width(), form.width(), 1.0);  // both the card's width
      EXPECT_LE(card.width(), 460);
    }
  }
}

TEST(RegisterPage, Screenshots) {
  {
    ViewHarness ui(false, {1280, 720});
    ui.save("register_wide");
    // With the code field empty, this click shows the error message, which the next screenshot
    // captures.
    ui.click("registerButton");  // empty code: the message
    ui.save("register_wide_error");
  }
  ViewHarness ui(false, {420, 760});
  ui.save("register_narrow");
}

TEST(RegisterPage, EmptyCodeShowsTheMessageWithoutSpinner) {
  ViewHarness ui;
  EXPECT_FALSE(ui.shows("errorText"));
  ui.click("registerButton");
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("errorText"); }));
  EXPECT_EQ(ui.find("errorText")->property("text").toString().toStdString(),
            VenueVm::kEmptyCodeMessage);
  EXPECT_FALSE(ui.shows("registerButtonSpinner"));
  // An empty code never reaches the audio source.
  EXPECT_TRUE(ui.source->validatedCodes().empty());
}

TEST(RegisterPage, WhileRegisteringFieldAndButtonAreDisabledAndEnterStartsNothing) {
  ViewHarness ui;
  ui.source->setDelay(400ms);
  ui.click("codeField");
  // Padded lowercase input shows that the view-model trims the code but keeps its case.
  ui.type(" k1 ");
  ui.key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("registerButtonSpinner"); }));
  EXPECT_FALSE(ui.find("codeField")->isEnabled());
  EXPECT_FALSE(ui.find("registerButton")->isEnabled());
  // A second Enter and a click while the first request is pending must not start another
  // validation.
  ui.key(Qt::Key_Return);
  ui.click("registerButton");
  pumpFor(50);
  // Trimmed by the view-model, never turned into capitals.
  EXPECT_EQ(ui.source->validatedCodes(), std::vector<std::string>{"k1"});
  ASSERT_TRUE(pumpUntil([&] { return !ui.shows("registerButtonSpinner"); }));
  EXPECT_TRUE(ui.find("codeField")->isEnabled());
  // The field keeps the raw, untrimmed text after the failed attempt.
  EXPECT_EQ(ui.find("codeField")->property("text").toString(), " k1 ");  // kept after a failure
  // After the delay the fake rejects the code, so the invalid-code message is shown.
  EXPECT_EQ(ui.find("errorText")->property("text").toString().toStdString(),
            VenueVm::kInvalidCodeMessage);
}

TEST(RegisterPage, RegisteringMovesToThePlayerScreenAndVersionLabelIsShown) {
  ViewHarness ui;
  EXPECT_EQ(ui.find("versionLabel")->property("text").toString().toStdString(), appVersionLabel());
  ui.click("codeField");
  ui.type("K1");
  ui.click("registerButton");
  ASSERT_TRUE(pumpUntil([&] { return ui.page() == "player"; }));
  EXPECT_NE(ui.find("playerPage"), nullptr);
  // K1 is passed as typed and accepted, which moves the route to the player.
  EXPECT_EQ(ui.source->validatedCodes(), std::vector<std::string>{"K1"});
}

TEST(AppShellStart, StoredBranchOpensOnThePlayerScreen) {
  ViewHarness ui(true);
  EXPECT_EQ(ui.page(), "player");
  EXPECT_NE(ui.find("playerPage"), nullptr);
  // find returns null, so the register page is not built at all.
  EXPECT_EQ(ui.find("registerPage"), nullptr);
}

TEST(MaintenancePage, FollowsTheFlagAndRefusesBack) {
  ViewHarness ui;
  ui.click("codeField");
  // Text typed before maintenance begins lets the test check later that it is gone.
  ui.type("ABC");
  ui.setMaintenance(true);
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("maintenancePage"); }));
  EXPECT_EQ(ui.find("registerPage"), nullptr);
  ui.key(Qt::Key_Escape);
  ui.key(Qt::Key_Back);
  pumpFor(30);
  EXPECT_TRUE(ui.shows("maintenancePage"));
  // The card stays at most 420 wide even in the default window.
  EXPECT_LE(ui.find("maintenanceCard")->width(), 420);
  ui.save("maintenance_wide");

  ui.setMaintenance(false);
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("registerPage"); }));
  // Leaving maintenance builds the register page anew, so the field starts empty.
  EXPECT_EQ(ui.find("codeField")->property("text").toString(), "");  // a fresh visit
}

TEST(MaintenancePage, NarrowCardFitsTheWindow) {
  ViewHarness ui(false, {360, 640});
  ui.setMaintenance(true);
  ASSERT_TRUE(pumpUntil([&] { return ui.shows("maintenancePage"); }));
  // In a 360-wide window the card shrinks to fit.
  EXPECT_LE(ui.find("maintenanceCard")->width(), 360);
  ui.save("maintenance_narrow");
}

}  // namespace
}  // namespace tevano
