#include "platform/qt/dbus_keep_awake.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/qt/dbus_bus_probe.h"

namespace tevano {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
constexpr int kCallTimeoutMs = 3000;
// How long an enable waits for the bus connection to be made.
constexpr auto kConnectWait = std::chrono::milliseconds(kCallTimeoutMs);

std::exception_ptr keepAwakeError(const std::string& what) {
  return std::make_exception_ptr(KeepAwakeError("keep-awake: " + what));
}

// Connecting blocks until the bus answers, which a bus that accepts and then says nothing never
// does: libdbus waits for it without end, on Qt's one D-Bus thread, which every later D-Bus user
// of the process and its exit then wait for too. So the bus is asked first, on a thread of our
// own and within a bound, and handed to Qt only once it has answered; a bus that has not stays
// unconnected.
std::optional<QDBusConnection> connectionFor(const std::string& address, bool& silent) {
  const auto asked = address.empty() ? DBusBusProbe::sessionAddress() : address;
  if (asked) {
    const auto outcome = DBusBusProbe::ask(*asked, kConnectWait);
    if (outcome == DBusBusProbe::Outcome::silent) silent = true;
    if (outcome == DBusBusProbe::Outcome::silent ||
        outcome == DBusBusProbe::Outcome::unreachable) {
      return std::nullopt;
    }
  }
  if (address.empty()) return QDBusConnection::sessionBus();
  static std::atomic<int> next{0};
  return QDBusConnection::connectToBus(QString::fromStdString(address),
                                       QStringLiteral("tevano-keep-awake-%1").arg(next++));
}

// Connecting threads not yet deleted; touched on the application thread only. Those still
// running when the application ends are waited for briefly; one that a silent bus still holds
// is left to the end of the process rather than holding up its exit.
std::vector<QPointer<QThread>>& connectThreads() {
  static std::vector<QPointer<QThread>> threads;
  return threads;
}

bool stopAtExitRegistered = false;

void stopConnectThreads() {
  stopAtExitRegistered = false;
  for (auto& thread : connectThreads()) {
    if (thread && thread->wait(QDeadlineTimer(1000))) delete thread.data();
  }
  connectThreads().clear();
}

}  // namespace

struct DBusKeepAwake::State {
  // Filled by the connecting thread, read on the loop thread once that thread has finished.
  struct Outcome {
    std::mutex mutex;
    std::optional<QDBusConnection> connection;
    bool silent = false;  // the bus took the connection and said nothing
  };

  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  std::optional<QDBusConnection> connection;  // once the connecting has ended
  bool silent = false;
  std::vector<Completer<bool>> waiting;       // enables waiting for that
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
  std::optional<uint> cookie;
  bool wanted = false;
  std::optional<Task<void>> enabling;

  void connected() {
    {
      std::lock_guard lock(outcome->mutex);
      connection = outcome->connection;
      silent = outcome->silent;
    }
    if (!connection) connection = QDBusConnection(QString());
    for (auto& waiter : std::exchange(waiting, {})) {
      if (!waiter.isCompleted()) waiter.complete(connection->isConnected());
    }
  }

  // Whether the bus is there, once it is known or `wait` has passed.
  Task<bool> bus(Duration wait) {
    if (connection) return Task<bool>::ready(connection->isConnected());
    Completer<bool> answer;
    waiting.push_back(answer);
    Timer::start(wait, [answer] {
      if (!answer.isCompleted()) answer.complete(false);
    });
    return answer.task();
  }

  QDBusPendingCall send(const char* method, const QList<QVariant>& arguments) {
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    return connection->asyncCall(message, kCallTimeoutMs);
  }

  void giveBack(uint value) { send("UnInhibit", {QVariant::fromValue(value)}); }

  void inhibit(std::shared_ptr<State> self, Completer<void> done) {
    auto* watcher = new QDBusPendingCallWatcher(
        send("Inhibit", {QStringLiteral("Tevano"), QStringLiteral("Background music")}));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [self = std::move(self), done](QDBusPendingCallWatcher* call) {
          call->deleteLater();
          QDBusPendingReply<uint> reply = *call;
          if (reply.isError()) {
            done.completeError(keepAwakeError("the session's inhibit interface failed: " +
                                              reply.error().name().toStdString()));
            return;
          }
          if (self->wanted) {
            self->cookie = reply.value();
          } else {
            self->giveBack(reply.value());  // disabled while on its way
          }
          done.complete();
        });
  }
};

DBusKeepAwake::DBusKeepAwake(std::string busAddress) : state_(std::make_shared<State>()) {
  auto* thread = QThread::create([outcome = state_->outcome, address = std::move(busAddress)] {
    bool silent = false;
    auto bus = connectionFor(address, silent);
    std::lock_guard lock(outcome->mutex);
    outcome->connection = std::move(bus);
    outcome->silent = silent;
  });
  thread->setObjectName("D-Bus connect");
  // Queued to this thread; gone with the state if the lock goes first.
  QObject::connect(thread, &QThread::finished, state_->context.get(),
                   [state = std::weak_ptr<State>(state_)] {
                     if (auto alive = state.lock()) alive->connected();
                   });
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  if (!stopAtExitRegistered) {
    qAddPostRoutine(stopConnectThreads);
    stopAtExitRegistered = true;
  }
  auto& threads = connectThreads();
  std::erase_if(threads, [](const auto& t) { return t.isNull(); });
  threads.emplace_back(thread);
  thread->start();
}

DBusKeepAwake::~DBusKeepAwake() {
  if (state_->cookie) state_->giveBack(*state_->cookie);
}

bool DBusKeepAwake::isHeld() const {
  return state_->cookie.has_value();
}

namespace {

Task<void> enableWhenConnected(std::shared_ptr<DBusKeepAwake::State> state, Completer<void> done) {
  const bool up = co_await state->bus(kConnectWait);
  if (!up) {
    done.completeError(
        keepAwakeError(state->connection && !state->silent ? "no session bus"
                                                           : "the session bus does not answer"));
    co_return;
  }
  state->inhibit(state, done);
}

}  // namespace

Task<void> DBusKeepAwake::enable() {
  auto state = state_;
  state->wanted = true;
  if (state->cookie) return Task<void>::ready();
  if (state->enabling && !state->enabling->done()) return *state->enabling;
  Completer<void> done;
  state->enabling = done.task();
  enableWhenConnected(state, done).detach();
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
