#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/async/backoff.h"
#include "base/async/scheduler.h"
#include "base/async/stream.h"
#include "platform/authentication.h"
#include "platform/realtime_database.h"

class QObject;
class QWebSocket;

namespace tevano {

// The server answered a request with a status other than "ok" ("permission_denied",
// "datastale", ...), or the request got no answer in time ("timeout").
class RealtimeDatabaseError : public std::runtime_error {
 public:
  RealtimeDatabaseError(std::string status, const std::string& text)
      : std::runtime_error(text), status(std::move(status)) {}
  std::string status;
};

// The realtime database over its WebSocket wire protocol (Qt WebSockets, on the thread's
// QtEventLoop).
//
// One connection per client, opened on first use and kept open: the handshake names the host
// for later connections and a reset message redirects at once; the connection authenticates
// with the current user's ID token (again before that token runs out and when the server
// revokes it), and answers keep-alives. Requests made while offline wait for the connection;
// every request not answered within the request bound fails with status "timeout" and resets
// the connection, since the server is not answering. A lost connection is opened again with
// capped exponential back-off and jitter (starting over only after a connection stayed ready
// for `healthyAfter`); it then listens again at every watched path, arms again the
// on-disconnect removals still wanted and sends the requests still unanswered. The server
// carries out a connection's removals when it ends: one is wanted on the next connection only
// while a transaction of this client at its node has not had its write answered (the write
// goes out again and may recreate the node), or while its own arming is unanswered.
//
// Malformed frames reset the connection (one debug-log line); a malformed reply fails only
// its request. No token appears in a log line.
class FirebaseRealtimeDatabase final
    : public RealtimeDatabase,
      public std::enable_shared_from_this<FirebaseRealtimeDatabase> {
 public:
  struct Settings {
    // "http(s)://host[:port]" with an optional "?ns=name" (else the host's first label).
    std::string databaseUrl;
    Duration keepAliveInterval = std::chrono::seconds(45);
    Duration requestTimeout = std::chrono::seconds(30);
    Duration minBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(30);
    // A connection that has stayed ready this long was a healthy one: the back-off starts over.
    // One lost sooner keeps it, so a flapping server is not called again at the shortest delay.
    Duration healthyAfter = std::chrono::seconds(30);
    // How long before an ID token runs out the connection authenticates again.
    Duration reauthenticateAfter = std::chrono::minutes(50);
    // A transaction whose handler keeps seeing stale values gives up after this many runs.
    int maxTransactionRuns = 25;
  };

  // Throws std::invalid_argument for a database URL that is not http(s)://host.
  static std::shared_ptr<FirebaseRealtimeDatabase> create(Settings settings,
                                                          std::shared_ptr<Authentication> auth);
  ~FirebaseRealtimeDatabase() override;

  Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) override;
  Task<void> onDisconnectRemove(std::string path) override;
  Task<void> cancelOnDisconnect(std::string path) override;
  Task<Json> get(std::string path) override;
  Stream<Json> watchValue(const std::string& path) override;
  Task<void> remove(std::string path) override;

  // Drops the connection as a network failure would (the server sees it end); the client
  // connects again as after any loss.
  void interruptConnection();

  // The hash the server compares a transaction's put against: base64 of the SHA-1 of the
  // value's canonical form; "" for null.
  static std::string valueHash(const Json& value);

  struct Request;
  struct Listen;

 private:
  FirebaseRealtimeDatabase(Settings settings, std::shared_ptr<Authentication> auth);

  Task<Json> request(std::string action, Json body);
  void send(const Json& message);
  void sendRequest(const std::shared_ptr<Request>& request);
  void ensureConnected();
  void openSocket();
  void onText(const std::string& text);
  void onMessage(const Json& message);
  void onReply(std::int64_t id, const Json& body);
  void onPush(const std::string& action, const Json& body);
  void onConnectionLost(const std::string& reason);
  Task<void> authenticate(std::uint64_t connection, bool forceRefresh);
  void onReady();
  void listenOnServer(const std::string& path);
  void deliver(const std::string& path, Json value);
  void failListen(const std::string& path, std::exception_ptr failure);
  void addWatcher(const std::string& path, std::uint64_t id, StreamController<Json> out);
  void removeWatcher(const std::string& path, std::uint64_t id);
  bool mayStillWrite(const std::string& path) const;
  bool armingUnanswered(const std::string& path) const;

  Settings settings_;
  std::shared_ptr<Authentication> auth_;
  bool secure_ = false;
  std::string host_;
  std::string namespace_;

  std::unique_ptr<QObject> context_;
  QWebSocket* socket_ = nullptr;  // child of context_
  std::uint64_t connection_ = 0;  // bumped per connection; late work of an older one is dropped
  bool ready_ = false;            // handshake and authentication done
  bool closing_ = false;
  // Capped exponential, jittered: half to all of the capped doubling.
  Backoff backoff_{settings_.minBackoff, settings_.maxBackoff, Backoff::seededRandom()};
  std::optional<Instant> readyAt_;  // when the current connection became ready
  std::size_t framesExpected_ = 0;
  std::string frameBuffer_;
  Timer reconnect_;
  Timer keepAlive_;
  Timer reauthenticate_;
  bool pongPending_ = false;

  std::int64_t nextRequestId_ = 1;
  std::map<std::int64_t, std::shared_ptr<Request>> requests_;  // unanswered, oldest first
  std::map<std::string, std::shared_ptr<Listen>> listens_;     // by path
  std::uint64_t nextWatcherId_ = 1;
  std::set<std::string> onDisconnectRemovals_;
  // Per node, the transactions whose write may still land there.
  std::map<std::string, int> unfinishedWrites_;
};

}  // namespace tevano
