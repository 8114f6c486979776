#include "platform/qt/dbus_keep_awake.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <atomic>
#include <optional>

namespace tevano {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
constexpr int kCallTimeoutMs = 3000;

std::exception_ptr keepAwakeError(const std::string& what) {
  return std::make_exception_ptr(KeepAwakeError("keep-awake: " + what));
}

QDBusConnection connectionFor(const std::string& address) {
  if (address.empty()) return QDBusConnection::sessionBus();
  static std::atomic<int> next{0};
  return QDBusConnection::connectToBus(QString::fromStdString(address),
                                       QStringLiteral("tevano-keep-awake-%1").arg(next++));
}

}  // namespace

struct DBusKeepAwake::State {
  QDBusConnection connection;
  std::optional<uint> cookie;
  bool wanted = false;
  std::optional<Task<void>> enabling;

  explicit State(QDBusConnection bus) : connection(std::move(bus)) {}

  QDBusPendingCall send(const char* method, const QList<QVariant>& arguments) {
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    return connection.asyncCall(message, kCallTimeoutMs);
  }

  void giveBack(uint value) { send("UnInhibit", {QVariant::fromValue(value)}); }
};

DBusKeepAwake::DBusKeepAwake(std::string busAddress)
    : state_(std::make_shared<State>(connectionFor(busAddress))) {}

DBusKeepAwake::~DBusKeepAwake() {
  if (state_->cookie) state_->giveBack(*state_->cookie);
}

bool DBusKeepAwake::isHeld() const {
  return state_->cookie.has_value();
}

Task<void> DBusKeepAwake::enable() {
  auto state = state_;
  state->wanted = true;
  if (state->cookie) return Task<void>::ready();
  if (state->enabling && !state->enabling->done()) return *state->enabling;
  if (!state->connection.isConnected()) {
    return Task<void>::failure(keepAwakeError("no session bus"));
  }
  Completer<void> done;
  auto* watcher = new QDBusPendingCallWatcher(
      state->send("Inhibit", {QStringLiteral("Tevano"), QStringLiteral("Background music")}));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher,
      [state, done](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<uint> reply = *call;
        if (reply.isError()) {
          done.completeError(keepAwakeError("the session's inhibit interface failed: " +
                                            reply.error().name().toStdString()));
          return;
        }
        if (state->wanted) {
          state->cookie = reply.value();
        } else {
          state->giveBack(reply.value());  // disabled while on its way
        }
        done.complete();
      });
  state->enabling = done.task();
  return *state->enabling;
}

Task<void> DBusKeepAwake::disable() {
  auto state = state_;
  state->wanted = false;
  if (!state->cookie) return Task<void>::ready();
  const uint cookie = *state->cookie;
  state->cookie.reset();
  Completer<void> done;
  auto* watcher =
      new QDBusPendingCallWatcher(state->send("UnInhibit", {QVariant::fromValue(cookie)}));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<> reply = *call;
        if (reply.isError()) {
          done.completeError(keepAwakeError("the session's inhibit interface failed: " +
                                            reply.error().name().toStdString()));
          return;
        }
        done.complete();
      });
  return done.task();
}

}  // namespace tevano
