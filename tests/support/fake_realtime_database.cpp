/*
 * The server holds one JSON tree and keeps its clients weakly. Each write on it resolves timestamp
 * placeholders, prunes null and empty nodes, and notifies every live client. A client's view is
 * that tree with its own pending transaction writes laid over it. Listeners get that view and skip
 * repeats. Client calls are recorded, then fail, never answer or run after the server's latency,
 * depending on the client's flags. A transaction shows its proposal as a pending write, commits
 * when the server value still matches what its handler saw, and otherwise runs the handler again,
 * up to 25 times. Disconnect removals are armed per client on the server and run when the client
 * drops its connection, dies or is destroyed.
 */
#include "support/fake_realtime_database.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/async/scheduler.h"

namespace tevano::testing {
namespace {

// Splits on every '/', keeping empty pieces: "a/b" gives ["a","b"], "a//b" gives ["a","","b"], and
// "" gives [""], so the result is never empty.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return segments;
    start = end + 1;
  }
}

bool isEmptyNode(const Json& node) {
  return node.is_null() || (node.is_object() && node.empty());
}

// Null children and empty objects do not exist in the database.
Json normalised(Json value) {
  // Arrays and scalars pass unchanged; only objects are pruned.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto& [key, child] : value.items()) {
    Json normal = normalised(child);
    if (!isEmptyNode(normal)) out[key] = std::move(normal);
  }
  // A pruned-away object becomes null: {"a":{"b":null}} normalises to null.
  return out.empty() ? Json(nullptr) : out;
}

Json resolveTimestamps(const Json& value, std::int64_t now) {
  // Checked before recursing, so a placeholder is replaced whole by the loop time in milliseconds,
  // even if the placeholder is itself an object.
  if (value == RealtimeDatabase::serverTimestamp()) return now;
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto& [key, child] : value.items()) out[key] = resolveTimestamps(child, now);
  return out;
}

// Null when any step is missing or passes through a non-object.
Json valueAt(const Json& root, const std::vector<std::string>& segments) {
  const Json* node = &root;
  for (const auto& segment : segments) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(segment);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return *node;
}

// Writing null deletes: on the way back up, each parent left empty is erased. Setting "a/b" to
// null in {"a":{"b":1}} erases b, then a, leaving the root empty.
void setAt(Json& node, const std::vector<std::string>& segments, std::size_t index, Json value) {
  if (index == segments.size()) {
    node = std::move(value);
    return;
  }
  const auto& segment = segments[index];
  if (value.is_null()) {
    // Deleting under a missing or scalar node changes nothing.
    if (!node.is_object()) return;
    auto it = node.find(segment);
    if (it == node.end()) return;
    setAt(*it, segments, index + 1, nullptr);
    if (isEmptyNode(*it)) node.erase(segment);
    return;
  }
  // A non-null write through a scalar replaces that scalar with an object.
  if (!node.is_object()) node = Json::object();
  setAt(node[segment], segments, index + 1, std::move(value));
}

void setAt(Json& root, const std::string& path, Json value) {
  // The value is normalised first, so writing an object whose leaves are all null is a deletion.
  setAt(root, segmentsOf(path), 0, normalised(std::move(value)));
  // The caller's emptied root becomes null, which is what the database reports for no data.
  if (isEmptyNode(root)) root = nullptr;
}

// "a/b" is below "a", but "ab" is not: the next character must be '/'.
bool isAtOrBelow(const std::string& path, const std::string& ancestor) {
  return path == ancestor ||
         (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
          path[ancestor.size()] == '/');
}

template <class T>
Task<T> failed(const std::string& text) {
  return Task<T>::failure(std::make_exception_ptr(std::runtime_error(text)));
}

// What a dead client's calls get: no answer, ever.
template <class T>
Task<T> unanswered() {
  return Completer<T>().task();
}

// Turns checkPath's exception into a failed task; nullopt means the path is valid.
template <class T>
std::optional<Task<T>> invalidPath(const std::string& path) {
  try {
    RealtimeDatabase::checkPath(path);
  } catch (...) {
    return Task<T>::failure(std::current_exception());
  }
  return std::nullopt;
}

// Counts handler runs, the first one included.
constexpr int kMaxTransactionAttempts = 25;

}  // namespace

// --- server ---

std::shared_ptr<FakeRealtimeServer> FakeRealtimeServer::create() {
  // Must be held by shared_ptr, since connect hands each client shared_from_this().
  return std::shared_ptr<FakeRealtimeServer>(new FakeRealtimeServer());
}

// The client owns the server; the server keeps the client only weakly.
std::shared_ptr<FakeRealtimeDatabase> FakeRealtimeServer::connect() {
  auto client = std::make_shared<FakeRealtimeDatabase>(shared_from_this());
  clients_.push_back(client);
  return client;
}

// The committed tree only; no client's pending writes are included.
Json FakeRealtimeServer::value(const std::string& path) const {
  return valueAt(root_, segmentsOf(path));
}

// Throws on an invalid path before anything changes, then notifies every client.
void FakeRealtimeServer::set(const std::string& path, Json value) {
  RealtimeDatabase::checkPath(path);
  write(path, std::move(value));
}

// Milliseconds since the loop clock's epoch, the value that timestamp placeholders resolve to.
std::int64_t FakeRealtimeServer::nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(Scheduler::current().now().time_since_epoch()).count();
}

void FakeRealtimeServer::write(const std::string& path, Json value) {
  setAt(root_, path, resolveTimestamps(value, nowMilliseconds()));
  notifyClients();
}

// Iterates a copy so that a listener that connects a client or lets one go during delivery does
// not disturb the loop.
void FakeRealtimeServer::notifyClients() {
  std::erase_if(clients_, [](const auto& client) { return client.expired(); });
  auto clients = clients_;
  for (auto& weak : clients) {
    if (auto client = weak.lock()) client->notifyListeners();
  }
}

// Keyed by client pointer. The entry is erased before the removals run, so each armed action runs
// once.
void FakeRealtimeServer::carryOutOnDisconnect(const FakeRealtimeDatabase* client) {
  auto armed = onDisconnect_.find(client);
  if (armed == onDisconnect_.end()) return;
  auto paths = std::move(armed->second);
  onDisconnect_.erase(armed);
  for (const auto& path : paths) setAt(root_, path, nullptr);
  // Notifies only if something was armed and a loop is running, since the client's destructor may
  // run outside one.
  if (!paths.empty() && Scheduler::currentOrNull() != nullptr) notifyClients();
}

// --- client ---

struct FakeRealtimeDatabase::TransactionRun {
  std::string path;
  TransactionHandler handler;
  Completer<TransactionResult> done;
  Json basis;     // the value the handler last saw
  Json proposed;  // its answer, placeholders unresolved
  // The pending write of the current attempt; dropped before each new attempt and at commit.
  std::uint64_t pendingId = 0;
  int attempts = 0;
};

FakeRealtimeDatabase::FakeRealtimeDatabase(std::shared_ptr<FakeRealtimeServer> server)
    : server_(std::move(server)) {}

// A client that goes away loses its connection like any other.
FakeRealtimeDatabase::~FakeRealtimeDatabase() {
  // A destroyed client still has its armed removals carried out.
  server_->carryOutOnDisconnect(this);
}

// The timer holds the client weakly; the action is skipped if the client is gone or dead when it
// fires.
void FakeRealtimeDatabase::afterLatency(std::function<void()> action) {
  std::weak_ptr<FakeRealtimeDatabase> weak = weak_from_this();
  Timer::start(server_->latency(), [weak, action = std::move(action)] {
    auto self = weak.lock();
    if (self && !self->dead_) action();
  });
}

// Copies the root only when there are pending writes, and applies them in order, so a later one
// wins on shared paths.
Json FakeRealtimeDatabase::localValue(const std::string& path) const {
  if (pending_.empty()) return server_->value(path);
  Json view = server_->root_;
  for (const auto& write : pending_) setAt(view, write.path, write.value);
  return valueAt(view, segmentsOf(path));
}

// Iterates a copy because a listener's handler may cancel. A listener hears only when its value
// differs from the last one it got.
void FakeRealtimeDatabase::notifyListeners() {
  if (dead_) return;
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) {
    Json value = localValue(listener->path);
    if (listener->last && *listener->last == value) continue;
    listener->last = value;
    listener->out.add(std::move(value));
  }
}

void FakeRealtimeDatabase::dropPending(std::uint64_t id) {
  std::erase_if(pending_, [id](const PendingWrite& write) { return write.id == id; });
}

// The order of the checks matters: the call is recorded even when the client is dead, a dead
// client never answers even for a bad path, and the first attempt runs before the task is
// returned.
Task<TransactionResult> FakeRealtimeDatabase::runTransaction(std::string path,
                                                             TransactionHandler handler) {
  calls_.push_back("runTransaction " + path);
  if (dead_) return unanswered<TransactionResult>();
  if (auto failure = invalidPath<TransactionResult>(path)) return *failure;
  if (transactionFailure_) return failed<TransactionResult>(*transactionFailure_);
  auto run = std::make_shared<TransactionRun>();
  run->path = path;
  run->handler = std::move(handler);
  auto task = run->done.task();
  attemptTransaction(std::move(run));
  return task;
}

void FakeRealtimeDatabase::attemptTransaction(std::shared_ptr<TransactionRun> run) {
  // Drops the previous attempt's proposal, so the handler sees the server value and other pending
  // writes, not its own stale answer.
  dropPending(run->pendingId);
  run->basis = localValue(run->path);
  ++run->attempts;
  ++handlerRuns_;
  std::optional<Json> answer;
  try {
    answer = run->handler(run->basis);
  } catch (...) {
    // Notifies because dropping the pending write may have changed the local view.
    notifyListeners();
    run->done.completeError(std::current_exception());
    return;
  }
  // The handler declined: the run completes uncommitted with the value it saw, and no write is
  // made.
  if (!answer) {
    notifyListeners();
    run->done.complete(TransactionResult{false, run->basis});
    return;
  }
  run->proposed = std::move(*answer);
  run->pendingId = ++nextWriteId_;
  // Placeholders are resolved now for the local view; proposed keeps them unresolved so that the
  // commit resolves them at commit time.
  pending_.push_back(PendingWrite{run->pendingId, run->path,
                                  resolveTimestamps(run->proposed, server_->nowMilliseconds())});
  notifyListeners();
  // Capturing self keeps the client alive until the commit timer fires.
  afterLatency([self = shared_from_this(), run] { self->commitTransaction(run); });
}

void FakeRealtimeDatabase::commitTransaction(std::shared_ptr<TransactionRun> run) {
  // Compares the committed value with the handler's basis. If attempt 25 still conflicts at
  // commit, the run fails with "maxretry" instead of running a 26th time.
  if (server_->value(run->path) != run->basis) {
    // Another writer got there first: the handler decides again on the winner's value.
    if (run->attempts >= kMaxTransactionAttempts) {
      dropPending(run->pendingId);
      notifyListeners();
      run->done.completeError(std::make_exception_ptr(std::runtime_error("maxretry")));
      return;
    }
    attemptTransaction(std::move(run));
    return;
  }
  // Dropped before the server write, so the notification that write sends shows the committed
  // value.
  dropPending(run->pendingId);
  server_->write(run->path, run->proposed);
  // The write lands but the client goes dead: pending writes vanish, armed removals run, and the
  // transaction task is never completed.
  if (dieAfterNextCommit_) {
    dead_ = true;
    pending_.clear();
    server_->carryOutOnDisconnect(this);
    return;
  }
  // std::exchange clears the flag, so only one commit has its answer lost; the write itself stays.
  if (std::exchange(loseNextCommitAnswer_, false)) {
    run->done.completeError(std::make_exception_ptr(std::runtime_error("the answer was lost")));
    return;
  }
  // Reads back the server's value, with timestamps resolved and nulls pruned.
  run->done.complete(TransactionResult{true, server_->value(run->path)});
}

Task<void> FakeRealtimeDatabase::onDisconnectRemove(std::string path) {
  calls_.push_back("onDisconnectRemove " + path);
  if (dead_) return unanswered<void>();
  if (auto failure = invalidPath<void>(path)) return *failure;
  if (onDisconnectFailure_) return failed<void>(*onDisconnectFailure_);
  Completer<void> done;
  afterLatency([self = shared_from_this(), path, done] {
    // One action per node, as the server holds them: arming it again replaces it.
    auto& armed = self->server_->onDisconnect_[self.get()];
    // Arming the same path twice keeps one entry.
    if (std::find(armed.begin(), armed.end(), path) == armed.end()) armed.push_back(path);
    done.complete();
  });
  return done.task();
}

Task<void> FakeRealtimeDatabase::cancelOnDisconnect(std::string path) {
  calls_.push_back("cancelOnDisconnect " + path);
  if (dead_) return unanswered<void>();
  if (auto failure = invalidPath<void>(path)) return *failure;
  if (cancelFailure_) return failed<void>(*cancelFailure_);
  Completer<void> done;
  afterLatency([self = shared_from_this(), path, done] {
    auto armed = self->server_->onDisconnect_.find(self.get());
    if (armed != self->server_->onDisconnect_.end()) {
      // Cancels the path and everything below it: cancelling "a" removes "a" and "a/b" but not
      // "ab" or a parent of "a".
      std::erase_if(armed->second, [&](const std::string& p) { return isAtOrBelow(p, path); });
    }
    done.complete();
  });
  return done.task();
}

Task<Json> FakeRealtimeDatabase::get(std::string path) {
  calls_.push_back("get " + path);
  if (dead_) return unanswered<Json>();
  if (auto failure = invalidPath<Json>(path)) return *failure;
  if (getFailure_) return failed<Json>(*getFailure_);
  Completer<Json> done;
  // Read when the latency ends, including this client's pending transaction writes.
  afterLatency([self = shared_from_this(), path, done] { done.complete(self->localValue(path)); });
  return done.task();
}

Task<void> FakeRealtimeDatabase::remove(std::string path) {
  calls_.push_back("remove " + path);
  if (dead_) return unanswered<void>();
  if (auto failure = invalidPath<void>(path)) return *failure;
  if (removeFailure_) return failed<void>(*removeFailure_);
  Completer<void> done;
  afterLatency([self = shared_from_this(), path, done] {
    // Goes straight to the server tree when the latency ends; unlike a transaction it makes no
    // pending write first.
    self->server_->write(path, nullptr);
    done.complete();
  });
  return done.task();
}

// Never checks dead_, so listening still works on a dead client; notifyListeners then skips its
// listeners.
Stream<Json> FakeRealtimeDatabase::watchValue(const std::string& path) {
  calls_.push_back("watchValue " + path);
  try {
    RealtimeDatabase::checkPath(path);
  } catch (...) {
    return Stream<Json>::error(std::current_exception());
  }
  std::weak_ptr<FakeRealtimeDatabase> weak = weak_from_this();
  return Stream<Json>::create([weak, path](StreamController<Json> out) -> CancelAction {
    auto self = weak.lock();
    // With the client gone there is nothing to listen to: no value is delivered and cancelling
    // does nothing.
    if (!self) return {};
    auto id = ++self->nextListenerId_;
    auto listener = std::make_shared<Listener>(Listener{path, out, std::nullopt});
    self->listeners_.emplace(id, listener);
    Json current = self->localValue(path);
    // Recorded as last before delivery, so the next notification repeats nothing.
    listener->last = current;
    out.add(std::move(current));
    return [weak, id]() {
      if (auto client = weak.lock()) client->listeners_.erase(id);
      return Task<void>::ready();
    };
  });
}

// Only listeners on exactly this path get the error, not those above or below it; they stay
// registered.
void FakeRealtimeDatabase::emitListenerError(const std::string& path, const std::string& text) {
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) {
    if (listener->path == path) {
      listener->out.addError(std::make_exception_ptr(std::runtime_error(text)));
    }
  }
}

// Runs every armed removal at once, then arms again those whose path overlaps a pending write in
// either direction. With "a" armed and a write to "a/b" pending, "a" is removed now and armed
// again. The client is not marked dead.
void FakeRealtimeDatabase::dropConnection() {
  const auto armed = armedOnDisconnect();
  server_->carryOutOnDisconnect(this);
  for (const auto& path : armed) {
    const bool stillWritten = std::any_of(pending_.begin(), pending_.end(), [&](const auto& write) {
      return isAtOrBelow(write.path, path) || isAtOrBelow(path, write.path);
    });
    if (stillWritten) server_->onDisconnect_[this].push_back(path);
  }
}

// Returns a copy, which dropConnection needs because carryOutOnDisconnect erases the entry.
std::vector<std::string> FakeRealtimeDatabase::armedOnDisconnect() const {
  auto armed = server_->onDisconnect_.find(this);
  if (armed == server_->onDisconnect_.end()) return {};
  return armed->second;
}

}  // namespace tevano::testing
