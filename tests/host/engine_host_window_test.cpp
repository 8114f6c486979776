/*
 * Tests the window that hosts the engine, driven through the test engine's hooks. Each test may
 * set failures or handled messages with engine::testing calls, then creates the window and reads
 * the engine's journal with JournalAfter, usually after a Record marker so only later entries
 * count. The fixture owns the window in window_, so TearDown can destroy it before queued messages
 * are pumped and the hooks are reset. The expected journal entries fix the order of engine start,
 * plug-in registration, view attachment, first frame, message offers and teardown.
 */
#include "engine_host_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tevano::host {
namespace {

using testing::ChildRect;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::JournalAfter;
using testing::OfferOf;
using testing::PumpPending;
using testing::PumpUntil;
using testing::SameRect;

// The base directory "data" becomes the asset, ICU and app paths seen in the "project" journal
// entry. Each entrypoint argument becomes one "argument" entry, in order.
engine::EngineProject TestProject() {
  engine::EngineProject project(L"data");
  project.entrypointArguments = {"--flag", "value"};
  return project;
}

// Condition for PumpUntil: true once the test engine reports at least one presented frame.
bool FramePresented() {
  return engine::testing::FramesPresented() > 0;
}

class EngineHostWindowTest : public ::testing::Test {
 protected:
  // Reset runs both before and after each test, so every test starts from the hooks' reset state.
  void SetUp() override { engine::testing::Reset(); }
  void TearDown() override {
    // The window goes first, so messages queued by its destruction are dispatched by PumpPending
    // before Reset runs.
    window_.reset();
    PumpPending();
    engine::testing::Reset();
  }

  // A failed creation is only an EXPECT, so the test goes on with the window it got. Tests of the
  // failure path build the window themselves.
  EngineHostWindow& Create() {
    window_ = std::make_unique<EngineHostWindow>(TestProject());
    EXPECT_TRUE(window_->CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
    return *window_;
  }

  std::unique_ptr<EngineHostWindow> window_;
};

// The six plug-in registrations, in the exact order each creation must journal them.
const std::vector<std::string> kRegistrars = {
    "registrar AudioPlayerPlugin",          "registrar CloudFirestorePluginCApi",
    "registrar FirebaseAuthPluginCApi",     "registrar FirebaseCorePluginCApi",
    "registrar FirebaseDatabasePluginCApi", "registrar UrlLauncherPlugin",
};

TEST_F(EngineHostWindowTest, StartsTheEngineWithTheProjectAndTheClientAreaSize) {
  EngineHostWindow& window = Create();
  RECT area = window.ClientArea();
  // The right and bottom of ClientArea serve as the width and height the view controller is
  // created with.
  EXPECT_THAT(JournalAfter("", {"project", "argument", "view-controller"}),
              ElementsAre("project assets=data\\app_assets icu=data\\icudtl.dat app=data\\app.so",
                          "argument --flag", "argument value",
                          "view-controller " + std::to_string(area.right) + "x" +
                              std::to_string(area.bottom)));
}

TEST_F(EngineHostWindowTest, RegistersThePluginsOnceInOrderBeforeTheViewIsAttached) {
  EngineHostWindow& window = Create();
  EXPECT_THAT(JournalAfter("", {"registrar"}), ElementsAreArray(kRegistrars));
  // Every plug-in set up its channel on its own registrar while the view was still the
  // engine's alone.
  EXPECT_THAT(JournalAfter("", {"channel"}),
              ElementsAre("channel AudioPlayerPlugin tevano/audio_player attached=0",
                          "channel CloudFirestorePluginCApi firebase/cloud_firestore attached=0",
                          "channel FirebaseAuthPluginCApi firebase/auth attached=0",
                          "channel FirebaseCorePluginCApi firebase/core attached=0",
                          "channel FirebaseDatabasePluginCApi firebase/database attached=0",
                          "channel UrlLauncherPlugin tevano/url_launcher attached=0"));
  // After registration the view is a child of the host window and covers its whole client area.
  HWND view = engine::testing::CurrentView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), window.GetHandle());
  EXPECT_TRUE(SameRect(ChildRect(view), window.ClientArea()));
}

TEST_F(EngineHostWindowTest, CreatingAgainRegistersThePluginsWithTheNewEngineOnly) {
  EngineHostWindow& window = Create();
  // Marker so that only the entries of the second creation are checked.
  engine::testing::Record("again");
  ASSERT_TRUE(window.CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
  auto entries = JournalAfter("again", {"registrar", "engine-destroyed", "view-controller"});
  ASSERT_GE(entries.size(), 2u);
  // rfind(prefix, 0) == 0 tests for a prefix. The old engine is destroyed before the new view
  // controller, and after that the registrars of the new engine follow, each once.
  EXPECT_EQ(entries[0].rfind("engine-destroyed", 0), 0u);
  EXPECT_EQ(entries[1].rfind("view-controller", 0), 0u);
  EXPECT_THAT(std::vector<std::string>(entries.begin() + 2, entries.end()),
              ElementsAreArray(kRegistrars));
}

TEST_F(EngineHostWindowTest, StaysHiddenUntilTheFirstFrameThenShowsAsANormalWindow) {
  EngineHostWindow& window = Create();
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
  // Before any frame, only the redraw request is journaled.
  EXPECT_THAT(JournalAfter("", {"redraw", "frame"}), ElementsAre("redraw"));

  ASSERT_TRUE(PumpUntil(FramePresented));
  // The frame arrives while the window is still hidden. The after-frame step then shows it in the
  // normal state, neither minimised nor maximised.
  EXPECT_THAT(JournalAfter("", {"frame", "after-frame"}),
              ElementsAre("frame visible=0", "after-frame visible=1 normal=1"));
  EXPECT_TRUE(IsWindowVisible(window.GetHandle()));
  EXPECT_FALSE(IsIconic(window.GetHandle()));
  EXPECT_FALSE(IsZoomed(window.GetHandle()));
}

TEST_F(EngineHostWindowTest, OffersEveryMessageToTheEngineFirst) {
  EngineHostWindow& window = Create();
  HWND handle = window.GetHandle();
  // Custom WM_APP messages sit beside system ones, so the engine is offered messages the host has
  // no handler for.
  const std::vector<UINT> messages = {WM_APP + 7, WM_SETTINGCHANGE, WM_DWMCOLORIZATIONCOLORCHANGED,
                                      WM_ACTIVATE, WM_APP + 8};
  engine::testing::Record("sent");
  std::vector<std::string> expected;
  for (UINT message : messages) {
    // SendMessageW runs the window procedure before it returns, so the offers are journaled in
    // send order.
    SendMessageW(handle, message, 0, 0);
    expected.push_back(OfferOf(message));
  }
  EXPECT_THAT(JournalAfter("sent", {"offer"}), ElementsAreArray(expected));
}

TEST_F(EngineHostWindowTest, ResizingReachesTheBaseAfterTheEngineAndRefillsTheView) {
  EngineHostWindow& window = Create();
  engine::testing::Record("resize");
  SetWindowPos(window.GetHandle(), nullptr, 0, 0, 900, 500,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT area = window.ClientArea();
  // Only the WM_SIZE offer and view moves count. The offer must come first, then exactly one move
  // to the new client size.
  auto entries = JournalAfter("resize", {OfferOf(WM_SIZE), "view-moved"});
  std::string moved =
      "view-moved " + std::to_string(area.right) + "x" + std::to_string(area.bottom);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], OfferOf(WM_SIZE));
  EXPECT_EQ(entries[1], moved);
  EXPECT_TRUE(SameRect(ChildRect(engine::testing::CurrentView()), area));
}

TEST_F(EngineHostWindowTest, MessagesTheEngineHandlesNeverReachTheBase) {
  // Handled messages are set before creation, so the engine started by Create already has them.
  engine::testing::SetHandledMessage(WM_APP + 9, 42);
  engine::testing::SetHandledMessage(WM_SIZE, 7);
  EngineHostWindow& window = Create();
  HWND view = engine::testing::CurrentView();
  RECT before = ChildRect(view);

  // The engine's result, 42, is what SendMessageW returns.
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_APP + 9, 0, 0), 42);
  engine::testing::Record("resize");
  SetWindowPos(window.GetHandle(), nullptr, 0, 0, 700, 400,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The base handler would have refilled the client area with the view.
  EXPECT_THAT(JournalAfter("resize", {"handled", "view-moved"}), ElementsAre("handled 0x0005"));
  // No view-moved entry and an unchanged view rectangle show the base handler never ran for
  // WM_SIZE.
  EXPECT_TRUE(SameRect(ChildRect(view), before));
}

TEST_F(EngineHostWindowTest, FontChangeReloadsTheSystemFonts) {
  EngineHostWindow& window = Create();
  engine::testing::Record("fonts");
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  // An unhandled WM_FONTCHANGE is offered first and then reloads the system fonts.
  EXPECT_THAT(JournalAfter("fonts", {"offer", "fonts-reloaded"}),
              ElementsAre(OfferOf(WM_FONTCHANGE), "fonts-reloaded"));
}

TEST_F(EngineHostWindowTest, FontChangeHandledByTheEngineReloadsNothing) {
  engine::testing::SetHandledMessage(WM_FONTCHANGE, 0);
  EngineHostWindow& window = Create();
  engine::testing::Record("fonts");
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  // A result of 0 still counts as handled, so no reload happens.
  EXPECT_THAT(JournalAfter("fonts", {"fonts-reloaded"}), ElementsAre());
}

TEST_F(EngineHostWindowTest, ClosingDestroysTheEngineBeforeTheWindowAndEndsTheLoop) {
  EngineHostWindow& window = Create();
  // With exit on close, destroying the window posts WM_QUIT, which PumpUntil counts instead of
  // ending.
  window.SetExitOnClose(true);
  ASSERT_TRUE(PumpUntil(FramePresented));
  HWND handle = window.GetHandle();
  engine::testing::Record("close");
  PostMessageW(handle, WM_CLOSE, 0, 0);
  int quits = 0;
  ASSERT_TRUE(PumpUntil([&] { return quits > 0; }, &quits));
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_EQ(window.GetHandle(), nullptr);
  // The WM_CLOSE offer comes first. The engine is destroyed while both the view and the host
  // window still exist, and only then is the view destroyed.
  EXPECT_THAT(JournalAfter("close", {"offer 0x0010", "engine-destroyed", "view-destroyed"}),
              ElementsAre("offer 0x0010", "engine-destroyed view-alive=1 host-window-alive=1",
                          "view-destroyed"));
  engine::testing::Record("object");
  // The engine was already destroyed on close, so destroying the object destroys no second engine.
  window_.reset();
  EXPECT_THAT(JournalAfter("object", {"engine-destroyed"}), ElementsAre());
}

TEST_F(EngineHostWindowTest, DestroyingTheObjectTearsTheEngineDownFirst) {
  Create();
  HWND handle = window_->GetHandle();
  // Destroying the object without a close also destroys the native window, with the engine torn
  // down first.
  window_.reset();
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_THAT(JournalAfter("", {"engine-destroyed", "view-destroyed"}),
              ElementsAre("engine-destroyed view-alive=1 host-window-alive=1", "view-destroyed"));
}

TEST_F(EngineHostWindowTest, NoViewFailsTheCreationWithoutRegisteringPlugins) {
  // The test engine fails to make its view, so creation must stop before any plug-in registration
  // or redraw request.
  engine::testing::SetFailView(true);
  window_ = std::make_unique<EngineHostWindow>(TestProject());
  EXPECT_FALSE(window_->CreateNativeWindow(L"Tevano", {10, 10}, {1280, 720}));
  EXPECT_THAT(JournalAfter("", {"view-failed", "registrar", "redraw"}), ElementsAre("view-failed"));
  // The hidden window stays until the object goes.
  ASSERT_NE(window_->GetHandle(), nullptr);
  EXPECT_FALSE(IsWindowVisible(window_->GetHandle()));
}

}  // namespace
}  // namespace tevano::host
