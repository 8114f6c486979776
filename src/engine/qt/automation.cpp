/*
 * Serves test requests against a Qt Quick window over a local socket, or over a loopback TCP port
 * when the environment asks for one. fromEnvironment or overTcp makes the server and ties its
 * newConnection signal to accept, which hands each socket to serve; serve marks the socket as
 * authenticated or not and routes readyRead to readFrom. readFrom splits complete lines, demands
 * the token first on a TCP socket, and writes back answer's reply for each line. answer finds the
 * named item or popup and acts on it through its properties or through mouse and key events sent
 * to the window.
 */
#include "automation.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtGlobal>
#include <iostream>
#include <utility>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace tevano::engine {
namespace {

// A request line longer than this is not ours: the connection is dropped.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

// Items of the scene, depth first, popups included (they live in the window's overlay).
QQuickItem* findItem(QQuickItem* from, const QString& name, bool visibleOnly) {
  if (!from) return nullptr;
  // With visibleOnly a hidden match is passed over, yet its children are still searched.
  if (from->objectName() == name && (!visibleOnly || from->isVisible())) return from;
  for (auto* child : from->childItems()) {
    // The first match in depth-first order wins, so with duplicate names the earliest in the tree
    // is returned.
    if (auto* found = findItem(child, name, visibleOnly)) return found;
  }
  return nullptr;
}

// Popups (dialogs) are no items: they are found among the window's objects.
QObject* findPopup(QQuickWindow* window, const QString& name) {
  QObject* hidden = nullptr;
  // findChildren matches objectName at any depth; items are skipped because findItem already
  // covers them.
  for (auto* object : window->findChildren<QObject*>(name)) {
    if (qobject_cast<QQuickItem*>(object)) continue;
    if (object->property("visible").toBool()) return object;
    // A visible popup is preferred; failing that, the first hidden one is returned.
    if (!hidden) hidden = object;
  }
  return hidden;
}

QJsonObject failure(const QString& text) {
  return QJsonObject{{"ok", false}, {"error", text}};
}

void sendMouse(QQuickWindow* window, QEvent::Type type, QPointF at) {
  // Both events name the left button as the one that changed; only the press reports it as held.
  const auto buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  // The point serves as local and scene position alike because the event goes to the window
  // itself.
  QMouseEvent event(type, at, at, window->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

void sendKey(QQuickWindow* window, int key, const QString& text) {
  // sendEvent delivers at once, so the press is handled before the release.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &release);
}

// Why nothing may listen at `path`, or "" when it is free or a stale socket (removed here). A
// file of any other kind is somebody's data, and a socket that answers is somebody's server.
QString takeSocketPath(const QString& path) {
#ifndef Q_OS_WIN
  struct stat info {};
  // lstat does not follow links, so a link to a socket counts as not a socket; any lstat failure,
  // such as a missing path, counts as free.
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return {};
  if (!S_ISSOCK(info.st_mode)) return QStringLiteral("it exists and is not a socket");
  QLocalSocket probe;
  probe.connectToServer(path);
  // A connection within 200 ms means a live server.
  if (probe.waitForConnected(200)) return QStringLiteral("another program listens there");
  // Only a socket that nobody answers on reaches this point and is removed.
  QLocalServer::removeServer(path);
#else
  (void)path;
#endif
  return {};
}

// The open modal popup on top, by its item on the window's overlay; null when none is open.
QQuickItem* topModalPopup(QQuickWindow* window) {
  QQuickItem* top = nullptr;
  // Called without a name, findChildren returns every descendant object.
  for (auto* object : window->findChildren<QObject*>()) {
    if (!object->inherits("QQuickPopup") || !object->property("modal").toBool() ||
        !object->property("opened").toBool()) {
      continue;
    }
    auto* item = object->property("contentItem").value<QQuickItem*>();
    // Up to the popup's own item, the child of the overlay.
    while (item && item->parentItem() && !item->parentItem()->inherits("QQuickOverlay")) {
      item = item->parentItem();
    }
    if (!item) continue;
    // Higher z wins; at equal z under the same parent the later sibling wins, since it stacks
    // above.
    if (!top || item->z() > top->z() ||
        (item->z() == top->z() && item->parentItem() == top->parentItem() &&
         item->parentItem()->childItems().indexOf(item) >
             top->parentItem()->childItems().indexOf(top))) {
      top = item;
    }
  }
  return top;
}

// Where a grab named `requested` goes: a PNG file right in the grab folder, or "" when the
// name is no such file (another folder, "..", a link, not ".png").
QString grabTarget(const QString& folder, const QString& requested) {
  // An empty folder means no grab folder was named.
  if (folder.isEmpty() || requested.isEmpty()) return {};
  // A relative name resolves against the folder; an absolute one is kept as given.
  const QFileInfo asked(QDir(folder).absoluteFilePath(requested));
  // A leading dot refuses ".", ".." and hidden names.
  if (asked.fileName().startsWith(QLatin1Char('.')) ||
      !asked.fileName().endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) {
    return {};
  }
  // The name's folder, with links and ".." resolved, must be exactly the already canonical grab
  // folder: "sub/x.png" is refused, and so is a missing folder, whose canonical path is empty.
  if (QFileInfo(asked.absolutePath()).canonicalFilePath() != folder) return {};
  // Rebuilt from the folder and the bare file name.
  const QString target = QDir(folder).filePath(asked.fileName());
  const QFileInfo existing(target);
  if (existing.isSymLink() || (existing.exists() && !existing.isFile())) return {};
  return target;
}

}  // namespace

std::unique_ptr<Automation> Automation::fromEnvironment(QQuickWindow* window) {
  const auto path = qEnvironmentVariable("TEVANO_AUTOMATION_SOCKET");
  // Without the variable or a window, nothing listens.
  if (path.isEmpty() || !window) return nullptr;
  QString grabFolder;
  const auto grabs = qEnvironmentVariable("TEVANO_AUTOMATION_GRAB_DIR");
  if (!grabs.isEmpty()) {
    // canonicalFilePath is empty for a path that does not exist.
    grabFolder = QFileInfo(grabs).canonicalFilePath();
    if (grabFolder.isEmpty() || !QFileInfo(grabFolder).isDir()) {
      std::cerr << "Automation: the grab folder " << grabs.toStdString()
                << " is no folder; grabs are refused\n";
      grabFolder.clear();
    }
  }
  // Whatever follows "tcp:" is the port.
  if (path.startsWith(QLatin1String("tcp:"))) return overTcp(window, path.mid(4), grabFolder);

  const auto refused = takeSocketPath(path);
  if (!refused.isEmpty()) {
    std::cerr << "Automation: not listening on " << path.toStdString() << ": "
              << refused.toStdString() << "\n";
    return nullptr;
  }
  // Freed here on failure; after success it becomes a child of the Automation.
  auto* server = new QLocalServer();
  // Only this user may connect.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    std::cerr << "Automation: cannot listen on " << path.toStdString() << ": "
              << server->errorString().toStdString() << "\n";
    delete server;
    return nullptr;
  }
  // make_unique cannot reach the private constructor.
  std::unique_ptr<Automation> automation(new Automation(window, grabFolder));
  automation->server_ = server;
  // As a QObject child, the server is deleted with the Automation.
  server->setParent(automation.get());
  // With the Automation as context, the connection ends when it is destroyed.
  connect(server, &QLocalServer::newConnection, automation.get(),
          [self = automation.get()] { self->accept(); });
  return automation;
}

std::unique_ptr<Automation> Automation::overTcp(QQuickWindow* window, const QString& port,
                                                QString grabFolder) {
  bool valid = false;
  const int number = port.toInt(&valid);
  const auto token = qgetenv("TEVANO_AUTOMATION_TOKEN");
  // toInt fails on non-numbers; the port must lie in 1..65535 and the token hold at least 16
  // bytes.
  if (!valid || number < 1 || number > 65535 || token.size() < 16) {
    std::cerr << "Automation: not listening: tcp: needs a port and TEVANO_AUTOMATION_TOKEN\n";
    return nullptr;
  }
  auto* server = new QTcpServer();
  // LocalHost is the IPv4 loopback address only.
  if (!server->listen(QHostAddress::LocalHost, static_cast<quint16>(number))) {
    std::cerr << "Automation: cannot listen on 127.0.0.1:" << number << ": "
              << server->errorString().toStdString() << "\n";
    delete server;
    return nullptr;
  }
  std::unique_ptr<Automation> automation(new Automation(window, std::move(grabFolder)));
  automation->tcpServer_ = server;
  automation->token_ = token;
  server->setParent(automation.get());
  connect(server, &QTcpServer::newConnection, automation.get(),
          [self = automation.get()] { self->accept(); });
  return automation;
}

Automation::Automation(QQuickWindow* window, QString grabFolder)
    : window_(window), grabFolder_(std::move(grabFolder)) {}

Automation::~Automation() {
  // Stops listening; the servers themselves go with the Automation as its children.
  if (server_) server_->close();
  if (tcpServer_) tcpServer_->close();
}

void Automation::accept() {
  if (server_) {
    // One signal may stand for several connections, so all pending ones are taken.
    while (auto* socket = server_->nextPendingConnection()) {
      // The socket is freed once its peer disconnects.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Local sockets count as authenticated at once because the server admits only this user; TCP
      // ones must send the token first.
      serve(socket, true);
    }
  }
  if (tcpServer_) {
    while (auto* socket = tcpServer_->nextPendingConnection()) {
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      serve(socket, false);
    }
  }
}

void Automation::serve(QIODevice* socket, bool authenticated) {
  // Kept as a dynamic property on the socket, so readFrom needs no table of connections.
  socket->setProperty("authenticated", authenticated);
  connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
}

void Automation::readFrom(QIODevice* socket) {
  // Only complete lines are read; a partial one waits in the buffer for more data.
  while (socket->canReadLine()) {
    // trimmed drops the newline and surrounding blanks, so "\r\n" endings work too.
    const auto line = socket->readLine().trimmed();
    // Blank lines are skipped, even before the token.
    if (line.isEmpty()) continue;
    if (!socket->property("authenticated").toBool()) {
      // The first line of a TCP connection is the token; anything else ends it.
      if (line != token_) {
        socket->close();
        return;
      }
      socket->setProperty("authenticated", true);
      socket->write("{\"ok\":true}\n");
      continue;
    }
    // Replies go out one per line, in the order of the requests.
    socket->write(answer(line) + '\n');
  }
  // Whole lines are consumed by now, so more than 64 KiB left over is an unfinished line that is
  // too long.
  if (socket->bytesAvailable() > kMaxRequestBytes) socket->close();
}

QByteArray Automation::answer(const QByteArray& line) {
  // Every branch returns an object, which is serialised once at the end.
  const auto reply = [&]() -> QJsonObject {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(line, &error);
    // Malformed JSON and non-object documents both end here.
    if (!document.isObject()) return failure(QStringLiteral("not a JSON object"));
    const auto request = document.object();
    const auto op = request.value("op").toString();
    // The QPointer reads null once the window has been destroyed.
    auto* window = window_.data();
    if (!window) return failure(QStringLiteral("no window"));

    if (op == QLatin1String("grab")) {
      const auto path = request.value("path").toString();
      if (path.isEmpty()) return failure(QStringLiteral("no path"));
      if (grabFolder_.isEmpty()) return failure(QStringLiteral("no grab folder"));
      const auto target = grabTarget(grabFolder_, path);
      if (target.isEmpty()) return failure(QStringLiteral("not a PNG file in the grab folder"));
      // grabWindow renders the window's current content into an image.
      if (!window->grabWindow().save(target, "PNG")) return failure(QStringLiteral("not saved"));
      return QJsonObject{{"ok", true}};
    }

    if (op == QLatin1String("close")) {
      // As the user closing the window; the answer goes out before the loop ends.
#ifdef Q_OS_WIN
      // The view sits inside the host's window: that one is what its user closes.
      PostMessageW(GetAncestor(reinterpret_cast<HWND>(window->winId()), GA_ROOT), WM_CLOSE, 0, 0);
#else
      // Queued for the same reason, so the reply goes out first.
      QMetaObject::invokeMethod(window, &QWindow::close, Qt::QueuedConnection);
#endif
      return QJsonObject{{"ok", true}};
    }

    const auto name = request.value("name").toString();
    // Visible items come first; only find falls back to hidden ones.
    auto* item = findItem(window->contentItem(), name, true);
    if (!item && op == QLatin1String("find")) item = findItem(window->contentItem(), name, false);
    QObject* object = item;
    // Popups are searched only when no item matched.
    if (!object) object = findPopup(window, name);
    if (!object) return failure(QStringLiteral("no item named ") + name);

    if (op == QLatin1String("find")) {
      // For a popup, the geometry is its own properties, not mapped to the scene.
      if (!item) {
        return QJsonObject{{"ok", true},
                           {"visible", object->property("visible").toBool()},
                           {"enabled", object->property("enabled").toBool()},
                           {"x", object->property("x").toDouble()},
                           {"y", object->property("y").toDouble()},
                           {"width", object->property("width").toDouble()},
                           {"height", object->property("height").toDouble()}};
      }
      // For an item, x and y are its top-left corner in scene coordinates.
      const auto topLeft = item->mapToScene(QPointF(0, 0));
      return QJsonObject{{"ok", true},
                         {"visible", item->isVisible()},
                         {"enabled", item->isEnabled()},
                         {"x", topLeft.x()},
                         {"y", topLeft.y()},
                         {"width", item->width()},
                         {"height", item->height()}};
    }
    if (op == QLatin1String("get")) {
      const auto property = request.value("property").toString().toUtf8();
      const auto value = object->property(property.constData());
      // An invalid value means the object has no property by that name.
      if (!value.isValid()) return failure(QStringLiteral("no property ") + property);
      return QJsonObject{{"ok", true}, {"value", QJsonValue::fromVariant(value)}};
    }
    if (op == QLatin1String("set")) {
      const auto property = request.value("property").toString().toUtf8();
      // setProperty returns false when the name is no declared property or the value does not
      // convert.
      if (!object->setProperty(property.constData(), request.value("value").toVariant())) {
        return failure(QStringLiteral("cannot set ") + property);
      }
      return QJsonObject{{"ok", true}};
    }
    // Click and type need an item; a popup found by name stops here.
    if (!item) return failure(QStringLiteral("not an item: ") + name);
    if (op == QLatin1String("click")) {
      // The item came from the visible-only search, so only whether it is enabled is checked.
      if (!item->isEnabled()) return failure(QStringLiteral("disabled"));
      // The centre in scene coordinates: a 100x40 item whose corner is at (10,20) is clicked at
      // (60,40).
      const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      sendMouse(window, QEvent::MouseButtonPress, centre);
      sendMouse(window, QEvent::MouseButtonRelease, centre);
      return QJsonObject{{"ok", true}};
    }
    if (op == QLatin1String("type")) {
      // Only where a user could type: a field on show, and inside the open modal dialog.
      if (!item->isVisible() || !item->isEnabled()) return failure(QStringLiteral("disabled"));
      // While a modal dialog is open, only items inside it accept text.
      if (auto* dialog = topModalPopup(window); dialog && !dialog->isAncestorOf(item)) {
        return failure(QStringLiteral("a dialog is open over ") + name);
      }
      // Focus first, so that the key events sent to the window reach this item.
      item->forceActiveFocus(Qt::OtherFocusReason);
      // One press and release per UTF-16 unit, with key code 0 and the character as its text.
      for (const auto ch : request.value("text").toString()) sendKey(window, 0, QString(ch));
      // Return is sent after the text, when asked for.
      if (request.value("enter").toBool()) sendKey(window, Qt::Key_Return, QStringLiteral("\r"));
      return QJsonObject{{"ok", true}};
    }
    // Reached only after the name lookup, so an unknown op on a missing name reports the missing
    // item.
    return failure(QStringLiteral("unknown op ") + op);
  }();
  // The compact form holds no newline, keeping each reply on one line.
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

}  // namespace tevano::engine
