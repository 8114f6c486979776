#include "platform/qt/dbus_keep_awake.h"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

// The session's inhibit interface, as a desktop offers it.
class FakeScreenSaver : public QDBusVirtualObject {
 public:
  int inhibits = 0;
  std::vector<uint> released;
  bool refuse = false;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.ScreenSaver") return false;
    if (refuse) {
      connection.send(message.createErrorReply(QDBusError::AccessDenied, "no"));
      return true;
    }
    if (message.member() == "Inhibit") {
      ++inhibits;
      connection.send(message.createReply(QVariant::fromValue(uint(40 + inhibits))));
      return true;
    }
    if (message.member() == "UnInhibit") {
      released.push_back(message.arguments().value(0).toUInt());
      connection.send(message.createReply());
      return true;
    }
    return false;
  }
};

// A private session bus, for the length of one test.
class DBusKeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(runQtUntil([&] { return daemon.canReadLine(); }, 5s));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
  }
  void TearDown() override {
    if (serviceBus) {
      QDBusConnection::disconnectFromBus("fake-screensaver");
    }
    daemon.kill();
    daemon.waitForFinished(2000);
  }

  void offerService() {
    serviceBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(address, "fake-screensaver"));
    ASSERT_TRUE(serviceBus->isConnected());
    ASSERT_TRUE(serviceBus->registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(serviceBus->registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver));
  }

  QtEventLoop loop;
  QProcess daemon;
  QString address;
  FakeScreenSaver screenSaver;
  std::unique_ptr<QDBusConnection> serviceBus;
};

TEST_F(DBusKeepAwakeTest, HoldsACookieWhileEnabledAndGivesItBack) {
  offerService();
  DBusKeepAwake lock(address.toStdString());
  auto on = lock.enable();
  ASSERT_TRUE(waitFor(on));
  EXPECT_EQ(failureText(on), "");
  EXPECT_TRUE(lock.isHeld());
  auto again = lock.enable();
  ASSERT_TRUE(waitFor(again));
  EXPECT_EQ(screenSaver.inhibits, 1);

  auto off = lock.disable();
  ASSERT_TRUE(waitFor(off));
  EXPECT_EQ(failureText(off), "");
  EXPECT_FALSE(lock.isHeld());
  EXPECT_EQ(screenSaver.released, (std::vector<uint>{41}));
}

TEST_F(DBusKeepAwakeTest, ADisableWhileTheEnableIsOnItsWayGivesTheCookieBack) {
  offerService();
  DBusKeepAwake lock(address.toStdString());
  auto on = lock.enable();
  auto off = lock.disable();
  ASSERT_TRUE(waitFor(on));
  ASSERT_TRUE(waitFor(off));
  ASSERT_TRUE(runQtUntil([&] { return !screenSaver.released.empty(); }, 3s));
  EXPECT_EQ(screenSaver.released, (std::vector<uint>{41}));
  EXPECT_FALSE(lock.isHeld());
}

TEST_F(DBusKeepAwakeTest, AMissingOrRefusingInterfaceIsAFailure) {
  {
    DBusKeepAwake lock(address.toStdString());  // nobody offers the interface
    auto on = lock.enable();
    ASSERT_TRUE(waitFor(on));
    EXPECT_NE(failureText(on), "");
    EXPECT_FALSE(lock.isHeld());
  }
  offerService();
  screenSaver.refuse = true;
  DBusKeepAwake lock(address.toStdString());
  auto on = lock.enable();
  ASSERT_TRUE(waitFor(on));
  EXPECT_NE(failureText(on), "");
  EXPECT_FALSE(lock.isHeld());
}

TEST_F(DBusKeepAwakeTest, NoBusIsAFailure) {
  DBusKeepAwake lock("unix:path=/nonexistent/tevano-test-bus");
  auto on = lock.enable();
  ASSERT_TRUE(waitFor(on));
  EXPECT_NE(failureText(on), "");
  auto off = lock.disable();  // nothing held: nothing to give back
  ASSERT_TRUE(waitFor(off));
  EXPECT_EQ(failureText(off), "");
}

}  // namespace
}  // namespace tevano::testing
