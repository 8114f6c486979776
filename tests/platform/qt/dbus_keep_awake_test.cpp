/*
 * Tests the D-Bus keep-awake lock against a private dbus-daemon started for each test, where a
 * fake screen-saver service is registered on a second connection. The fake answers Inhibit with
 * cookies from 41 upward and records the UnInhibit arguments, so tests can check that the cookie
 * handed out is the one given back. A silent socket on its own thread accepts connections but
 * never replies, then hangs up after a set lifetime. With it, tests show that a bus that never
 * answers holds up neither the Qt loop, the lock's destruction nor other D-Bus users. The last
 * test checks how the bus probe classifies addresses.
 */
#include "platform/qt/dbus_keep_awake.h"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/qt/dbus_bus_probe.h"
#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

// The session's inhibit interface, as a desktop offers it.
class FakeScreenSaver : public QDBusVirtualObject {
 public:
  // The cookie returned is 40 plus this count, so the first is 41.
  int inhibits = 0;
  // Cookies received by UnInhibit, in call order.
  std::vector<uint> released;
  // When set, every call on the interface gets an AccessDenied error, Inhibit and UnInhibit alike.
  bool refuse = false;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false reports the message as not handled by this object.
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

// A bus socket that takes every connection and reads what comes but never says a word, on a
// thread of its own (the loop thread may be the one held up); it hangs up on everyone after
// `lifetime` at the latest, or when it goes.
class SilentBus {
 public:
  // Each instance gets its own socket path in a temporary directory. The path is copied with one
  // byte to spare, so the zero-filled address stays terminated.
  explicit SilentBus(Duration lifetime) : path_(dir_.filePath("bus").toStdString()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // A failed socket call is checked together with bind and listen, so the constructor throws
    // before any thread is started.
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // The thread uses this object's members, so the destructor must join it before they are
    // destroyed.
    thread_ = std::thread([this, lifetime] { run(lifetime); });
  }
  // run checks stop_ after each 20 ms poll at most, so the join returns soon after this.
  ~SilentBus() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + path_; }
  int accepted() const { return accepted_.load(); }

 private:
  // Polls the listener and every accepted connection every 20 ms, accepting new peers and draining
  // what they send. A peer that closes or errors is no longer read, but its descriptor stays open
  // until the end, so no client sees a hang-up early.
  void run(Duration lifetime) {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      // A timeout or error just rechecks the stop flag and the deadline.
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          ++accepted_;
          watched.push_back({connection, POLLIN, 0});
        }
      }
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (!(watched[i].revents & POLLIN)) continue;
        char buffer[512];
        if (::recv(watched[i].fd, buffer, sizeof buffer, 0) <= 0) watched[i].events = 0;
      }
    }
    // Closing the accepted connections here is what hangs up on clients, at the deadline or on
    // stop.
    for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
  }

  QTemporaryDir dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A private session bus, for the length of one test.
class DBusKeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // --print-address=1 writes the bus address to standard output; the first line is the address
    // every test connects to.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(runQtUntil([&] { return daemon.canReadLine(); }, 5s));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
  }
  void TearDown() override {
    // The named service connection is dropped before the daemon is killed.
    if (serviceBus) {
      QDBusConnection::disconnectFromBus("fake-screensaver");
    }
    daemon.kill();
    daemon.waitForFinished(2000);
  }

  // The fake owns the screen-saver name and object path on its own named connection, separate from
  // the one the lock opens.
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
  // A second enable while the cookie is held must not send another Inhibit.
  auto again = lock.enable();
  ASSERT_TRUE(waitFor(again));
  EXPECT_EQ(screenSaver.inhibits, 1);

  auto off = lock.disable();
  ASSERT_TRUE(waitFor(off));
  EXPECT_EQ(failureText(off), "");
  EXPECT_FALSE(lock.isHeld());
  // The single cookie, 41, is what disable gives back.
  EXPECT_EQ(screenSaver.released, (std::vector<uint>{41}));
}

TEST_F(DBusKeepAwakeTest, ADisableWhileTheEnableIsOnItsWayGivesTheCookieBack) {
  offerService();
  DBusKeepAwake lock(address.toStdString());
  auto on = lock.enable();
  // Disable is issued before the enable's reply arrives. The wait below shows that the late cookie
  // is still given back.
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
  // The name is now owned, but every call is refused.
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

TEST_F(DBusKeepAwakeTest, ABusThatNeverAnswersHoldsUpNeitherTheLoopNorTheCaller) {
  SilentBus silent(8s);
  const Instant start = loop.now();
  std::optional<Instant> ticked;
  // This timer only fires if the loop keeps turning while enable waits on the silent bus.
  Timer::start(50ms, [&] { ticked = loop.now(); });
  auto lock = std::make_unique<DBusKeepAwake>(silent.address());
  auto on = lock->enable();
  // The 7 s wait is shorter than the silent bus's 8 s lifetime, so the failure must come from the
  // lock itself, not from the hang-up.
  ASSERT_TRUE(waitFor(on, 7s));
  EXPECT_NE(failureText(on), "");
  EXPECT_FALSE(lock->isHeld());
  EXPECT_EQ(silent.accepted(), 1);
  ASSERT_TRUE(ticked.has_value());
  EXPECT_LT(*ticked - start, 1s);
  // Going while its bus still says nothing holds up nobody either.
  const Instant closing = loop.now();
  // Destroyed while the silent bus still holds its connection open.
  lock.reset();
  EXPECT_LT(loop.now() - closing, 1s);
}

// A bus that took the lock's connection and never answered must not hold Qt's D-Bus thread,
// which every other D-Bus user of the process (Qt's accessibility bridge on the UI thread) and
// the program's exit wait for.
TEST_F(DBusKeepAwakeTest, ABusThatNeverAnswersLeavesQtsDBusFreeForOthers) {
  SilentBus silent(8s);
  DBusKeepAwake lock(silent.address());
  auto on = lock.enable();
  ASSERT_TRUE(waitFor(on, 7s));
  EXPECT_NE(failureText(on), "");

  // Connected on a thread of its own: a connection held up behind the silent bus must not hold
  // up the test too (it lets go when the silent bus hangs up).
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> connected;
  };
  auto shared = std::make_shared<Shared>();
  // The detached thread may outlive this test's wait, so it takes the shared state by shared_ptr
  // and copies the address.
  std::thread([shared, address = address] {
    const bool connected = QDBusConnection::connectToBus(address, "other-user").isConnected();
    std::lock_guard guard(shared->mutex);
    shared->connected = connected;
    shared->done.notify_all();
  }).detach();
  std::unique_lock wait(shared->mutex);
  // Waits at most 2 s; the predicate also guards against spurious wake-ups.
  shared->done.wait_for(wait, 2s, [&] { return shared->connected.has_value(); });
  ASSERT_TRUE(shared->connected.has_value()) << "Qt's D-Bus is still held by the silent bus";
  EXPECT_TRUE(*shared->connected);
  wait.unlock();
  QDBusConnection::disconnectFromBus("other-user");
  EXPECT_EQ(silent.accepted(), 1) << "only the lock's own question went to the silent bus";
}

TEST_F(DBusKeepAwakeTest, TheProbeTellsABusThatAnswersFromOneThatDoesNot) {
  SilentBus silent(5s);
  const std::string daemonAddress = address.toStdString();
  const std::string escapedDaemon = [&] {
    // The daemon's own path with its '/' escaped, as an address may carry it.
    std::string escaped;
    for (char c : daemonAddress) {
      if (c == '/') {
        escaped += "%2f";
      } else {
        escaped.push_back(c);
      }
    }
    return escaped;
  }();
  using Outcome = DBusBusProbe::Outcome;
  // Addresses separated by ';' are tried in order. An entry with nothing there falls through to
  // the next, but a silent entry decides the outcome by itself.
  const struct Case {
    const char* what;
    std::string address;
    Outcome expected;
  } cases[] = {
      {"a session bus", daemonAddress, Outcome::answers},
      {"escaped", escapedDaemon, Outcome::answers},
      {"nothing there, then the bus", "unix:path=/nonexistent/bus;" + daemonAddress,
       Outcome::answers},
      {"silent", silent.address(), Outcome::silent},
      {"silent before a bus that answers", silent.address() + ";" + daemonAddress,
       Outcome::silent},
      {"nothing there", "unix:path=/nonexistent/bus", Outcome::unreachable},
      {"no address", "", Outcome::unreachable},
      {"another transport", "tcp:host=127.0.0.1,port=9", Outcome::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 300 ms limit keeps the silent cases short, well within the silent bus's 5 s lifetime.
    EXPECT_EQ(DBusBusProbe::ask(c.address, 300ms), c.expected);
  }
}

}  // namespace
}  // namespace tevano::testing
