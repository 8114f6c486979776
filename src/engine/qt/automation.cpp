#include "automation.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <iostream>

namespace tevano::engine {
namespace {

// A request line longer than this is not ours: the connection is dropped.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

// Items of the scene, depth first, popups included (they live in the window's overlay).
QQuickItem* findItem(QQuickItem* from, const QString& name, bool visibleOnly) {
  if (!from) return nullptr;
  if (from->objectName() == name && (!visibleOnly || from->isVisible())) return from;
  for (auto* child : from->childItems()) {
    if (auto* found = findItem(child, name, visibleOnly)) return found;
  }
  return nullptr;
}

// Popups (dialogs) are no items: they are found among the window's objects.
QObject* findPopup(QQuickWindow* window, const QString& name) {
  QObject* hidden = nullptr;
  for (auto* object : window->findChildren<QObject*>(name)) {
    if (qobject_cast<QQuickItem*>(object)) continue;
    if (object->property("visible").toBool()) return object;
    if (!hidden) hidden = object;
  }
  return hidden;
}

QJsonObject failure(const QString& text) {
  return QJsonObject{{"ok", false}, {"error", text}};
}

void sendMouse(QQuickWindow* window, QEvent::Type type, QPointF at) {
  const auto buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent event(type, at, at, window->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

void sendKey(QQuickWindow* window, int key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &release);
}

}  // namespace

std::unique_ptr<Automation> Automation::fromEnvironment(QQuickWindow* window) {
  const auto path = qEnvironmentVariable("TEVANO_AUTOMATION_SOCKET");
  if (path.isEmpty() || !window) return nullptr;
  auto* server = new QLocalServer();
  // Only this user may connect.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(path);
  if (!server->listen(path)) {
    std::cerr << "Automation: cannot listen on " << path.toStdString() << ": "
              << server->errorString().toStdString() << "\n";
    delete server;
    return nullptr;
  }
  return std::unique_ptr<Automation>(new Automation(window, server));
}

Automation::Automation(QQuickWindow* window, QLocalServer* server)
    : window_(window), server_(server) {
  server_->setParent(this);
  connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

Automation::~Automation() {
  server_->close();
}

void Automation::accept() {
  while (auto* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void Automation::readFrom(QLocalSocket* socket) {
  while (socket->canReadLine()) {
    const auto line = socket->readLine().trimmed();
    if (line.isEmpty()) continue;
    socket->write(answer(line) + '\n');
  }
  if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
}

QByteArray Automation::answer(const QByteArray& line) {
  const auto reply = [&]() -> QJsonObject {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(line, &error);
    if (!document.isObject()) return failure(QStringLiteral("not a JSON object"));
    const auto request = document.object();
    const auto op = request.value("op").toString();
    auto* window = window_.data();
    if (!window) return failure(QStringLiteral("no window"));

    if (op == QLatin1String("grab")) {
      const auto path = request.value("path").toString();
      if (path.isEmpty()) return failure(QStringLiteral("no path"));
      if (!window->grabWindow().save(path, "PNG")) return failure(QStringLiteral("not saved"));
      return QJsonObject{{"ok", true}};
    }

    if (op == QLatin1String("close")) {
      // As the user closing the window; the answer goes out before the loop ends.
      QMetaObject::invokeMethod(window, &QWindow::close, Qt::QueuedConnection);
      return QJsonObject{{"ok", true}};
    }

    const auto name = request.value("name").toString();
    auto* item = findItem(window->contentItem(), name, true);
    if (!item && op == QLatin1String("find")) item = findItem(window->contentItem(), name, false);
    QObject* object = item;
    if (!object) object = findPopup(window, name);
    if (!object) return failure(QStringLiteral("no item named ") + name);

    if (op == QLatin1String("find")) {
      if (!item) {
        return QJsonObject{{"ok", true},
                           {"visible", object->property("visible").toBool()},
                           {"enabled", object->property("enabled").toBool()},
                           {"x", object->property("x").toDouble()},
                           {"y", object->property("y").toDouble()},
                           {"width", object->property("width").toDouble()},
                           {"height", object->property("height").toDouble()}};
      }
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
      if (!value.isValid()) return failure(QStringLiteral("no property ") + property);
      return QJsonObject{{"ok", true}, {"value", QJsonValue::fromVariant(value)}};
    }
    if (op == QLatin1String("set")) {
      const auto property = request.value("property").toString().toUtf8();
      if (!object->setProperty(property.constData(), request.value("value").toVariant())) {
        return failure(QStringLiteral("cannot set ") + property);
      }
      return QJsonObject{{"ok", true}};
    }
    if (!item) return failure(QStringLiteral("not an item: ") + name);
    if (op == QLatin1String("click")) {
      if (!item->isEnabled()) return failure(QStringLiteral("disabled"));
      const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      sendMouse(window, QEvent::MouseButtonPress, centre);
      sendMouse(window, QEvent::MouseButtonRelease, centre);
      return QJsonObject{{"ok", true}};
    }
    if (op == QLatin1String("type")) {
      item->forceActiveFocus(Qt::OtherFocusReason);
      for (const auto ch : request.value("text").toString()) sendKey(window, 0, QString(ch));
      if (request.value("enter").toBool()) sendKey(window, Qt::Key_Return, QStringLiteral("\r"));
      return QJsonObject{{"ok", true}};
    }
    return failure(QStringLiteral("unknown op ") + op);
  }();
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

}  // namespace tevano::engine
