/*
 * Checks that QtUrlLauncher hands only well-formed http and https links to the desktop's URL
 * handling, and fails every other link without launching anything. The fixture points each tested
 * scheme at a RecordingUrlHandler, so nothing opens a real browser and each test can read which
 * URLs reached the desktop side. Each open call returns a task that the test waits on before it
 * reads the task's failure text.
 */
#include "platform/qt/qt_url_launcher.h"

#include <gtest/gtest.h>
#include <QDesktopServices>

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

class QtUrlLauncherTest : public ::testing::Test {
 protected:
  // Runs before each test, so every scheme in the list reaches the recorder rather than the system
  // handler.
  void SetUp() override {
    // Links go to the recorder instead of a browser.
    for (const char* scheme : {"http", "https", "ftp", "file", "mailto", "javascript"}) {
      // Qt calls the receiver's method named "open" with the QUrl, so the handler records each URL
      // that gets through.
      QDesktopServices::setUrlHandler(scheme, &handler, "open");
    }
  }
  void TearDown() override {
    for (const char* scheme : {"http", "https", "ftp", "file", "mailto", "javascript"}) {
      // The handler is destroyed with the fixture, so the schemes must be unregistered before that
      // or Qt would keep a dangling receiver.
      QDesktopServices::unsetUrlHandler(scheme);
    }
  }
  // Members are built in declaration order and destroyed in reverse, so the loop exists before the
  // launcher and outlives it.
  QtEventLoop loop;
  RecordingUrlHandler handler;
  QtUrlLauncher launcher;
};

TEST_F(QtUrlLauncherTest, OpensHttpAndHttpsLinks) {
  for (const char* link : {"https://example.com/Tevano-2.2.0.exe", "http://example.com/x?a=1"}) {
    auto open = launcher.open(link);
    ASSERT_TRUE(waitFor(open));
    // An empty failure text means the task succeeded.
    EXPECT_EQ(failureText(open), "") << link;
  }
  // Both links reach the handler unchanged and in call order, query string included.
  EXPECT_EQ(handler.opened, (std::vector<std::string>{"https://example.com/Tevano-2.2.0.exe",
                                                      "http://example.com/x?a=1"}));
}

TEST_F(QtUrlLauncherTest, RefusesEverythingElseWithoutLaunching) {
  // Covers an empty link, other schemes, a missing scheme, a missing host, an empty host and a
  // space in the host.
  for (const char* link : {"", "ftp://example.com/a", "file:///etc/passwd", "javascript:alert(1)",
                           "mailto:a@example.com", "example.com/download", "http://",
                           "https:///path", "http://exa mple.com/", "not a link at all"}) {
    auto open = launcher.open(link);
    ASSERT_TRUE(waitFor(open));
    EXPECT_NE(failureText(open), "") << link;
  }
  EXPECT_TRUE(handler.opened.empty());
}

}  // namespace
}  // namespace tevano::testing
