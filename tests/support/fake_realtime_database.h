#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/json.h"
#include "base/time/duration.h"
#include "platform/realtime_database.h"

namespace tevano::testing {

class FakeRealtimeDatabase;

// One in-memory realtime database shared by several clients (devices). Every round trip of a
// client reaches it after the server latency (a timer, zero by default: the next loop turn),
// so writes of two clients started in the same turn race the way they do on the wire.
class FakeRealtimeServer : public std::enable_shared_from_this<FakeRealtimeServer> {
 public:
  static std::shared_ptr<FakeRealtimeServer> create();

  // A new client with its own connection.
  std::shared_ptr<FakeRealtimeDatabase> connect();

  // The stored value at `path` (null when absent).
  Json value(const std::string& path) const;
  // A write from outside every client (the back office, or a test's setup); listeners see it.
  // Server-timestamp placeholders are resolved.
  void set(const std::string& path, Json value);

  void setLatency(Duration latency) { latency_ = latency; }
  Duration latency() const { return latency_; }

  // The server's clock in milliseconds since the epoch: the loop's now.
  static std::int64_t nowMilliseconds();

 private:
  friend class FakeRealtimeDatabase;

  void write(const std::string& path, Json value);
  void notifyClients();
  void carryOutOnDisconnect(const FakeRealtimeDatabase* client);

  Json root_ = nullptr;
  Duration latency_{0};
  std::vector<std::weak_ptr<FakeRealtimeDatabase>> clients_;
  // Per client: the paths whose removal is armed for when its connection ends.
  std::map<const FakeRealtimeDatabase*, std::vector<std::string>> onDisconnect_;
};

// One client of the fake server, as the app sees the realtime database. Transactions run the
// handler on this client's view of the node and apply the answer locally at once; the commit
// reaches the server one round trip later and succeeds only when the node still holds the
// value the handler saw, else the handler runs again with the server's value.
class FakeRealtimeDatabase final : public RealtimeDatabase,
                                   public std::enable_shared_from_this<FakeRealtimeDatabase> {
 public:
  explicit FakeRealtimeDatabase(std::shared_ptr<FakeRealtimeServer> server);
  ~FakeRealtimeDatabase() override;

  Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) override;
  Task<void> onDisconnectRemove(std::string path) override;
  Task<void> cancelOnDisconnect(std::string path) override;
  Task<Json> get(std::string path) override;
  Stream<Json> watchValue(const std::string& path) override;
  Task<void> remove(std::string path) override;

  // The connection ends: the server carries out this client's on-disconnect actions, and they
  // go with the connection, as with the real client: only a removal whose node a transaction
  // of this client may still write (its commit is on the way) is armed again. The client
  // reconnects at once and stays usable.
  void dropConnection();

  // Paths whose removal the server holds for this client's disconnection.
  std::vector<std::string> armedOnDisconnect() const;
  // This client's view of a node: the server's value with its own unconfirmed writes on top.
  Json localValue(const std::string& path) const;
  // How often transaction handlers of this client have run.
  int handlerRuns() const { return handlerRuns_; }
  // Every call of this client in order, as "runTransaction presence/b", "onDisconnectRemove
  // presence/b", "cancelOnDisconnect presence/b", "get ...", "remove ...", "watchValue ...".
  const std::vector<std::string>& calls() const { return calls_; }
  std::size_t listenerCount() const { return listeners_.size(); }

  // Failure injection: while a text is set, every such call fails with it.
  void failTransactions(std::optional<std::string> text) { transactionFailure_ = std::move(text); }
  void failOnDisconnect(std::optional<std::string> text) { onDisconnectFailure_ = std::move(text); }
  void failCancels(std::optional<std::string> text) { cancelFailure_ = std::move(text); }
  void failGets(std::optional<std::string> text) { getFailure_ = std::move(text); }
  void failRemoves(std::optional<std::string> text) { removeFailure_ = std::move(text); }
  // The device goes away right after the server has committed its next transaction: the
  // connection ends there (the server carries out its on-disconnect actions), the commit is
  // never answered and nothing the client asks afterwards reaches the server.
  void dieAfterNextCommit() { dieAfterNextCommit_ = true; }
  // The server commits this client's next transaction and its answer is lost on the way: the
  // transaction fails, the record stands and the client stays connected.
  void loseNextCommitAnswer() { loseNextCommitAnswer_ = true; }
  bool isDead() const { return dead_; }
  // Delivers an error to every listener of `path`; they stay registered.
  void emitListenerError(const std::string& path, const std::string& text);

 private:
  friend class FakeRealtimeServer;

  struct Listener {
    std::string path;
    StreamController<Json> out;
    std::optional<Json> last;
  };
  struct PendingWrite {
    std::uint64_t id;
    std::string path;
    Json value;
  };
  struct TransactionRun;

  void notifyListeners();
  void afterLatency(std::function<void()> action);
  void attemptTransaction(std::shared_ptr<TransactionRun> run);
  void commitTransaction(std::shared_ptr<TransactionRun> run);
  void dropPending(std::uint64_t id);

  std::shared_ptr<FakeRealtimeServer> server_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t nextListenerId_ = 0;
  std::vector<PendingWrite> pending_;
  std::uint64_t nextWriteId_ = 0;
  int handlerRuns_ = 0;
  std::vector<std::string> calls_;
  bool dieAfterNextCommit_ = false;
  bool loseNextCommitAnswer_ = false;
  bool dead_ = false;

  std::optional<std::string> transactionFailure_;
  std::optional<std::string> onDisconnectFailure_;
  std::optional<std::string> cancelFailure_;
  std::optional<std::string> getFailure_;
  std::optional<std::string> removeFailure_;
};

}  // namespace tevano::testing
