#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QIODevice;
class QLocalServer;
class QQuickWindow;
class QTcpServer;

namespace tevano::engine {

// Lets a test drive the window as a user would, from another process: find an item by its
// objectName, read or set one of its properties, click it, type into it, grab the window.
// It exists only when the runner is started with TEVANO_AUTOMATION_SOCKET naming the local
// socket to listen on; without that variable nothing listens. A path that exists and is not a
// socket, or a socket another program still listens on, is left alone and nothing listens.
// Grabs go only into the folder TEVANO_AUTOMATION_GRAB_DIR names; without it `grab` fails.
// "tcp:PORT" listens on 127.0.0.1 instead (a test outside Wine cannot reach a Windows pipe);
// any local user can reach such a port, so a connection must first send the line that
// TEVANO_AUTOMATION_TOKEN holds (at least 16 characters), and without one nothing listens.
//
// One JSON request per line, one JSON reply per line:
//   {"op":"find","name":N}                      {"ok":true,"visible":..,"enabled":..,"x":..,..}
//   {"op":"get","name":N,"property":P}          {"ok":true,"value":V}
//   {"op":"set","name":N,"property":P,"value":V}
//   {"op":"click","name":N}                     press and release at the item's centre
//   {"op":"type","name":N,"text":T,"enter":B}   focus, then one key event per character; refused
//                                               for a hidden or disabled item and, while a
//                                               modal dialog is open, for one outside it
//   {"op":"grab","path":F}                      the window as a PNG file: F a file name ending
//                                               in ".png", in the grab folder (F may be its
//                                               path there)
//   {"op":"close"}                              closes the window as its user would
// A failed request answers {"ok":false,"error":TEXT}.
class Automation final : public QObject {
 public:
  // Listens when the environment names a socket; null otherwise.
  static std::unique_ptr<Automation> fromEnvironment(QQuickWindow* window);
  ~Automation() override;

 private:
  Automation(QQuickWindow* window, QString grabFolder);
  static std::unique_ptr<Automation> overTcp(QQuickWindow* window, const QString& port,
                                             QString grabFolder);
  void accept();
  void serve(QIODevice* socket, bool authenticated);
  void readFrom(QIODevice* socket);
  QByteArray answer(const QByteArray& request);

  QPointer<QQuickWindow> window_;
  QLocalServer* server_ = nullptr;
  QTcpServer* tcpServer_ = nullptr;
  QByteArray token_;
  // Canonical path of the grab folder; empty when none was named.
  QString grabFolder_;
};

}  // namespace tevano::engine
