#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/json.h"

namespace tevano {

struct TransactionResult {
  bool committed = false;
  Json value;  // the node's value after the transaction (null when absent)
};

// The realtime database. Paths are "/"-separated ("presence/branch-1"); a path with an empty
// segment or one of the characters . # $ [ ] fails at once with std::invalid_argument.
class RealtimeDatabase {
 public:
  virtual ~RealtimeDatabase() = default;

  // Gets the node's current value (null when absent) and answers the new value, or nullopt to
  // abort. It may run more than once (another writer got there first), and may throw, which
  // fails the transaction. Applied locally: listeners may see the value before the server.
  using TransactionHandler = std::function<std::optional<Json>(const Json& current)>;

  virtual Task<TransactionResult> runTransaction(std::string path, TransactionHandler handler) = 0;
  // Arms the removal of the node for when this client's connection ends; completes when the
  // server has accepted it. The server carries it out as that connection ends, and it goes
  // with the connection: a later connection has it armed again only while a transaction of
  // this client at the node has not had its write answered (that write may recreate the node).
  // A caller that wants it on a later connection arms it again.
  virtual Task<void> onDisconnectRemove(std::string path) = 0;
  // Cancels the on-disconnect actions armed at the node.
  virtual Task<void> cancelOnDisconnect(std::string path) = 0;
  // One read of the node's value (null when absent).
  virtual Task<Json> get(std::string path) = 0;
  // The current value first, then every change.
  virtual Stream<Json> watchValue(const std::string& path) = 0;
  // Sets the node to nothing.
  virtual Task<void> remove(std::string path) = 0;

  // The placeholder the server replaces by its own time of the write.
  static Json serverTimestamp() { return Json{{".sv", "timestamp"}}; }

  static void checkPath(const std::string& path);
};

}  // namespace tevano
