/*
 * Tests the Automation server, which fromEnvironment creates for a view from
 * TEVANO_AUTOMATION_SOCKET and, optionally, TEVANO_AUTOMATION_GRAB_DIR. The fixture loads a QML
 * scene into a QQuickView and talks over a QLocalSocket: each request is one compact JSON line,
 * and each reply is one JSON line whose "ok" flag the tests check. The tests show that an existing
 * path is taken over only when it is a stale socket, that grabs are written only into the named
 * folder, and that typing is refused wherever a user could not type.
 */
#include "engine/qt/automation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tevano::engine {
namespace {

// A page field and a modal dialog with its own field, as the app's screens have them.
const char* const kScene = R"(
import QtQuick
import QtQuick.Controls
Item {
    width: 400; height: 300
    TextField { objectName: "pageField"; width: 200 }
    TextField { objectName: "disabledField"; y: 60; width: 200; enabled: false }
    Dialog {
        objectName: "dialog"
        modal: true
        width: 300; height: 200
        TextField { objectName: "dialogField"; width: 200 }
    }
}
)";

// The destructor unsets the variable rather than restoring any earlier value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const QByteArray& value) : name_(name) {
    qputenv(name, value);
  }
  ~ScopedEnvironment() { qunsetenv(name_); }

 private:
  const char* name_;
};

// Processes events in slices of up to 10 ms until the condition holds, and gives up after 5 s so a
// test fails instead of hanging.
bool pumpUntil(const std::function<bool()>& condition) {
  QDeadlineTimer deadline(5000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A socket file that nobody listens on, as a killed runner leaves it.
void makeStaleSocket(const QString& path) {
  // bind creates the socket file; closing without listening or unlinking leaves a file that nobody
  // answers on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  // The name must fit in sun_path with a terminating zero, which the zero-initialised address
  // supplies.
  ASSERT_LT(static_cast<size_t>(name.size()), sizeof(address.sun_path));
  std::copy(name.begin(), name.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view keeps an empty source; the scene is created separately in the view's engine.
    view.setSource(QUrl());
    QQmlComponent component(view.engine());
    component.setData(kScene, QUrl());
    auto* root = qobject_cast<QQuickItem*>(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    // The root is made a visual child of the content item so it is shown, and a QObject child of
    // the view so findChild can reach it and the view deletes it.
    root->setParentItem(view.contentItem());
    root->setParent(&view);
    view.resize(400, 300);
    view.show();
    // Waits until the window is exposed before any request is sent.
    ASSERT_TRUE(pumpUntil([&] { return view.isExposed(); }));
  }

  QString socketPath() const { return dir.filePath("automation.sock"); }

  std::unique_ptr<Automation> start() {
    // The variable is set only for the call, so Automation must read it while being constructed.
    ScopedEnvironment socket("TEVANO_AUTOMATION_SOCKET", QFile::encodeName(socketPath()));
    return Automation::fromEnvironment(&view);
  }

  QJsonObject ask(const QJsonObject& request) {
    // Connects lazily on the first request; after the server changes, the client must be
    // disconnected first.
    if (client.state() != QLocalSocket::ConnectedState) {
      client.connectToServer(socketPath());
      EXPECT_TRUE(pumpUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    }
    client.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // On a timeout an empty object is returned, whose "ok" reads as false.
    if (!pumpUntil([&] { return client.canReadLine(); })) return {};
    return QJsonDocument::fromJson(client.readLine()).object();
  }

  QObject* named(const char* name) const {
    return view.findChild<QObject*>(QString::fromLatin1(name));
  }
  QString textOf(const char* name) const { return named(name)->property("text").toString(); }

  // dir holds the socket path and is declared first, so it is removed only after the view and the
  // client are destroyed.
  QTemporaryDir dir;
  QQuickView view;
  QLocalSocket client;
};

TEST_F(AutomationTest, APathThatIsNoFreeSocketIsLeftAlone) {
  // Someone's file.
  {
    QFile file(socketPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
  }
  // A null result means the path was refused, and the file's contents are left as they were.
  EXPECT_EQ(start(), nullptr);
  QFile file(socketPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "keep me");
  file.close();
  ASSERT_TRUE(QFile::remove(socketPath()));

  // A folder.
  ASSERT_TRUE(QDir().mkdir(socketPath()));
  // A folder at the path is refused too and stays a folder.
  EXPECT_EQ(start(), nullptr);
  EXPECT_TRUE(QFileInfo(socketPath()).isDir());
  ASSERT_TRUE(QDir().rmdir(socketPath()));

  // Another program's live socket.
  {
    QLocalServer other;
    ASSERT_TRUE(other.listen(socketPath()));
    // While another server listens on the path, start is refused.
    EXPECT_EQ(start(), nullptr);
  }

  // A stale socket is taken over.
  makeStaleSocket(socketPath());
  // Only a socket file with no listener is replaced, after which find requests are answered.
  auto automation = start();
  ASSERT_NE(automation, nullptr);
  EXPECT_TRUE(ask({{"op", "find"}, {"name", "pageField"}}).value("ok").toBool());
}

TEST_F(AutomationTest, GrabsGoOnlyIntoTheFolderTheTestNamed) {
  QTemporaryDir grabs;
  QTemporaryDir elsewhere;
  const QString outside = elsewhere.filePath("x.png");
  {
    auto automation = start();
    ASSERT_NE(automation, nullptr);
    // Without a grab folder nothing is written anywhere.
    EXPECT_FALSE(ask({{"op", "grab"}, {"path", outside}}).value("ok").toBool());
    EXPECT_FALSE(QFileInfo::exists(outside));
  }
  // The first server is gone, so the client is disconnected and ask reconnects to the new one.
  client.disconnectFromServer();

  ScopedEnvironment folder("TEVANO_AUTOMATION_GRAB_DIR", QFile::encodeName(grabs.path()));
  auto automation = start();
  ASSERT_NE(automation, nullptr);
  // link.png is a symbolic link inside the grab folder pointing outside it.
  ASSERT_TRUE(QFile::link(elsewhere.filePath("target.png"), grabs.filePath("link.png")));
  // Refused paths: outside the folder, escaping with "..", in a subfolder, without a .png ending,
  // with no name before ".png", and through the link.
  for (const QString& refused :
       {outside, grabs.filePath("../x.png"), QStringLiteral("../x.png"),
        QStringLiteral("sub/x.png"), QStringLiteral("x.txt"), QStringLiteral(".png"),
        QStringLiteral("link.png")}) {
    EXPECT_FALSE(ask({{"op", "grab"}, {"path", refused}}).value("ok").toBool())
        << refused.toStdString();
  }
  // Nothing reached the other folder, including through the link.
  EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files), QStringList{});

  // A bare file name is taken inside the grab folder; an absolute path inside the folder is
  // accepted too.
  EXPECT_TRUE(ask({{"op", "grab"}, {"path", "screen.png"}}).value("ok").toBool());
  EXPECT_TRUE(ask({{"op", "grab"}, {"path", grabs.filePath("full.png")}}).value("ok").toBool());
  EXPECT_GT(QFileInfo(grabs.filePath("screen.png")).size(), 0);
  EXPECT_GT(QFileInfo(grabs.filePath("full.png")).size(), 0);
}

// A user cannot type past an open modal dialog, nor into a disabled field.
TEST_F(AutomationTest, TypingGoesOnlyWhereAUserCouldType) {
  auto automation = start();
  ASSERT_NE(automation, nullptr);
  EXPECT_TRUE(ask({{"op", "type"}, {"name", "pageField"}, {"text", "ab"}}).value("ok").toBool());
  EXPECT_EQ(textOf("pageField"), "ab");
  // A disabled field refuses typing.
  EXPECT_FALSE(ask({{"op", "type"}, {"name", "disabledField"}, {"text", "x"}}).value("ok").toBool());

  QMetaObject::invokeMethod(named("dialog"), "open");
  // Opening is not immediate, so the test waits for the dialog's opened property.
  ASSERT_TRUE(pumpUntil([&] { return named("dialog")->property("opened").toBool(); }));
  EXPECT_TRUE(ask({{"op", "type"}, {"name", "dialogField"}, {"text", "cd"}}).value("ok").toBool());
  // While the modal dialog is open the page field is refused, and its text stays "ab".
  const auto refused = ask({{"op", "type"}, {"name", "pageField"}, {"text", "x"}});
  EXPECT_FALSE(refused.value("ok").toBool());
  EXPECT_EQ(textOf("pageField"), "ab");
  EXPECT_EQ(textOf("dialogField"), "cd");
  // The refused request leaves the focus on the dialog's field.
  EXPECT_TRUE(named("dialogField")->property("activeFocus").toBool());

  QMetaObject::invokeMethod(named("dialog"), "close");
  ASSERT_TRUE(pumpUntil([&] { return !named("dialog")->property("visible").toBool(); }));
  // With the dialog closed the page field takes input again, appending to give "abe".
  EXPECT_TRUE(ask({{"op", "type"}, {"name", "pageField"}, {"text", "e"}}).value("ok").toBool());
  EXPECT_EQ(textOf("pageField"), "abe");
}

}  // namespace
}  // namespace tevano::engine
