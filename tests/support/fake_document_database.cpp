/*
 * An in-memory document store keyed by path, with live listeners. Each watch call returns a stream
 * whose callback builds a Listener and registers it in the shared State with its own controller.
 * Every write that changes a document calls changed(), which sends the full current snapshot to
 * each registered listener that sees that path and is neither held nor closing. Tests can queue
 * failures for the next listens, hold listeners until released, inject errors into open listeners,
 * and delay how long a cancelled listener stays registered. The streams keep only a weak pointer,
 * so they never keep the database alive.
 */
#include "support/fake_document_database.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tevano::testing {

namespace {

enum class ListenerKind { document, collection, ids };

// This matches direct children only. With collection {"a"}, the document {"a","b"} matches, but
// {"a","b","c","d"} does not.
bool isInCollection(const DocumentPath& document, const DocumentPath& collection) {
  return document.size() == collection.size() + 1 &&
         std::equal(collection.begin(), collection.end(), document.begin());
}

}  // namespace

struct FakeDocumentDatabase::State {
  struct Listener {
    ListenerKind kind;
    DocumentPath path;  // the document, or the collection of a query
    // The ids are kept as given, duplicates included, for openIdQueries. idSet is used for lookups
    // and for the order of the snapshot.
    std::vector<std::string> ids;
    std::set<std::string> idSet;
    std::optional<StreamController<DocumentSnapshot>> documentOut;
    std::optional<StreamController<QuerySnapshot>> queryOut;
    bool held = false;
    // A closing listener still counts toward openListeners but receives no changes or injected
    // failures.
    bool closing = false;  // cancelled, not yet let go (a release delay is set)
  };

  std::map<DocumentPath, Json> documents;
  std::map<std::uint64_t, Listener> listeners;
  std::map<DocumentPath, std::deque<std::string>> pendingFailures;
  std::set<DocumentPath> heldPaths;
  std::uint64_t nextListenerId = 1;
  std::size_t opened = 0;
  std::size_t peak = 0;
  Duration releaseDelay{0};
  std::map<DocumentPath, Duration> pathReleaseDelays;

  // A per-path delay overrides the global one, even when it is zero.
  Duration releaseDelayOf(const DocumentPath& path) const {
    auto found = pathReleaseDelays.find(path);
    return found == pathReleaseDelays.end() ? releaseDelay : found->second;
  }

  DocumentSnapshot documentSnapshot(const DocumentPath& path) const {
    DocumentSnapshot snapshot;
    snapshot.id = path.back();
    if (auto found = documents.find(path); found != documents.end()) {
      snapshot.exists = true;
      snapshot.data = found->second;
    }
    return snapshot;
  }

  QuerySnapshot querySnapshot(const Listener& listener) const {
    QuerySnapshot result;
    if (listener.kind == ListenerKind::collection) {
      // The map orders paths lexicographically, so every path that starts with the collection's
      // path follows lower_bound as one contiguous run. The loop stops at the first path outside
      // that run and skips deeper documents.
      for (auto it = documents.lower_bound(listener.path); it != documents.end(); ++it) {
        const auto& path = it->first;
        if (path.size() < listener.path.size() ||
            !std::equal(listener.path.begin(), listener.path.end(), path.begin())) {
          break;
        }
        if (isInCollection(path, listener.path)) {
          result.documents.push_back(DocumentSnapshot{path.back(), true, it->second});
        }
      }
    } else {
      // The results follow the sorted idSet, not the order given. Ids with no document are left
      // out.
      DocumentPath path = listener.path;
      path.emplace_back();
      for (const auto& id : listener.idSet) {
        path.back() = id;
        if (auto found = documents.find(path); found != documents.end()) {
          result.documents.push_back(DocumentSnapshot{id, true, found->second});
        }
      }
    }
    return result;
  }

  // This always sends the whole current snapshot, never a delta. A listener registered for one
  // kind has only the matching controller set.
  void deliverCurrent(const Listener& listener) const {
    if (listener.documentOut) {
      listener.documentOut->add(documentSnapshot(listener.path));
    } else {
      listener.queryOut->add(querySnapshot(listener));
    }
  }

  bool sees(const Listener& listener, const DocumentPath& document) const {
    switch (listener.kind) {
      case ListenerKind::document:
        return listener.path == document;
      case ListenerKind::collection:
        return isInCollection(document, listener.path);
      case ListenerKind::ids:
        return isInCollection(document, listener.path) && listener.idSet.count(document.back());
    }
    return false;
  }

  void changed(const DocumentPath& document) const {
    for (const auto& [id, listener] : listeners) {
      if (!listener.held && !listener.closing && sees(listener, document)) deliverCurrent(listener);
    }
  }

  // Registers a listener unless a failure is pending for its path; returns its cancel action.
  template <class T>
  static CancelAction open(const std::weak_ptr<State>& weak, Listener listener,
                           StreamController<T> out) {
    auto state = weak.lock();
    if (!state) {
      out.addError(std::make_exception_ptr(std::runtime_error("the database is gone")));
      out.close();
      return nullptr;
    }
    // Queued failures are consumed one per listen, in FIFO order, and the failed stream is closed
    // without being registered.
    if (auto pending = state->pendingFailures.find(listener.path);
        pending != state->pendingFailures.end() && !pending->second.empty()) {
      auto message = std::move(pending->second.front());
      pending->second.pop_front();
      out.addError(std::make_exception_ptr(std::runtime_error(message)));
      out.close();
      return nullptr;
    }
    if constexpr (std::is_same_v<T, DocumentSnapshot>) {
      listener.documentOut = std::move(out);
    } else {
      listener.queryOut = std::move(out);
    }
    // Whether a listener is held is decided only when it opens. holdListeners does not affect
    // listeners that are already open.
    listener.held = state->heldPaths.count(listener.path) > 0;
    auto id = state->nextListenerId++;
    ++state->opened;
    auto& stored = state->listeners.emplace(id, std::move(listener)).first->second;
    state->peak = std::max(state->peak, state->listeners.size());
    // An unheld listener gets the current state at once, like the first snapshot of a real listen.
    if (!stored.held) state->deliverCurrent(stored);
    return [weak, id]() -> Task<void> {
      auto alive = weak.lock();
      if (!alive) return Task<void>::ready();
      auto found = alive->listeners.find(id);
      // The listener may already have been removed by failListeners with terminate, in which case
      // cancelling does nothing.
      if (found == alive->listeners.end()) return Task<void>::ready();
      const Duration after = alive->releaseDelayOf(found->second.path);
      if (after <= Duration::zero()) {
        alive->listeners.erase(found);
        return Task<void>::ready();
      }
      // With a delay, the listener stays registered but silent until releaseLater removes it.
      found->second.closing = true;
      return releaseLater(weak, id, after);
    };
  }

  // A real client lets go of a listener some time after it was asked to: the listener stays
  // open, delivering nothing, until then.
  static Task<void> releaseLater(std::weak_ptr<State> weak, std::uint64_t id, Duration after) {
    co_await delay(after);
    if (auto alive = weak.lock()) alive->listeners.erase(id);
  }
};

FakeDocumentDatabase::FakeDocumentDatabase() : state_(std::make_shared<State>()) {}

FakeDocumentDatabase::~FakeDocumentDatabase() = default;

void FakeDocumentDatabase::set(const DocumentPath& document, Json data) {
  checkPath(document, false);
  if (!data.is_object()) throw std::invalid_argument("a document's data must be an object");
  // A new document is always delivered. An existing one is delivered only if its data actually
  // changed.
  auto [it, inserted] = state_->documents.try_emplace(document, data);
  if (!inserted) {
    if (it->second == data) return;
    it->second = std::move(data);
  }
  state_->changed(document);
}

void FakeDocumentDatabase::merge(const DocumentPath& document, const Json& fields) {
  checkPath(document, false);
  if (!fields.is_object()) throw std::invalid_argument("merged fields must be an object");
  // The merge is shallow: each top-level key is replaced as a whole. It goes through set, so a
  // merge that changes nothing delivers nothing.
  Json data = get(document).value_or(Json::object());
  for (const auto& [key, value] : fields.items()) data[key] = value;
  set(document, std::move(data));
}

void FakeDocumentDatabase::remove(const DocumentPath& document) {
  checkPath(document, false);
  // Removing a document that does not exist notifies no one.
  if (state_->documents.erase(document) > 0) state_->changed(document);
}

std::optional<Json> FakeDocumentDatabase::get(const DocumentPath& document) const {
  auto found = state_->documents.find(document);
  if (found == state_->documents.end()) return std::nullopt;
  return found->second;
}

void FakeDocumentDatabase::failNextListen(const DocumentPath& path, std::string message) {
  state_->pendingFailures[path].push_back(std::move(message));
}

void FakeDocumentDatabase::failListeners(const DocumentPath& path, std::string message,
                                         bool terminate) {
  auto error = std::make_exception_ptr(std::runtime_error(message));
  for (auto it = state_->listeners.begin(); it != state_->listeners.end();) {
    auto& listener = it->second;
    // Only listeners registered at exactly this path are affected. A listener on a collection is
    // therefore not affected by a document path inside it.
    if (listener.path != path || listener.closing) {
      ++it;
      continue;
    }
    if (listener.documentOut) {
      listener.documentOut->addError(error);
      if (terminate) listener.documentOut->close();
    } else {
      listener.queryOut->addError(error);
      if (terminate) listener.queryOut->close();
    }
    // Without terminate, the listener stays registered and keeps receiving changes after the
    // error.
    it = terminate ? state_->listeners.erase(it) : std::next(it);
  }
}

void FakeDocumentDatabase::setReleaseDelay(Duration delay) {
  state_->releaseDelay = delay;
}

void FakeDocumentDatabase::setReleaseDelay(const DocumentPath& path, Duration delay) {
  state_->pathReleaseDelays[path] = delay;
}

void FakeDocumentDatabase::holdListeners(const DocumentPath& path) {
  state_->heldPaths.insert(path);
}

void FakeDocumentDatabase::releaseListeners(const DocumentPath& path) {
  // Each held listener on the path gets its current snapshot once, and from then on it receives
  // changes like any other listener.
  state_->heldPaths.erase(path);
  for (auto& [id, listener] : state_->listeners) {
    if (listener.held && listener.path == path) {
      listener.held = false;
      state_->deliverCurrent(listener);
    }
  }
}

std::size_t FakeDocumentDatabase::openListeners() const {
  return state_->listeners.size();
}

// Closing listeners are included, so this count falls only after the release delay has passed.
std::size_t FakeDocumentDatabase::openListeners(const DocumentPath& path) const {
  return static_cast<std::size_t>(
      std::count_if(state_->listeners.begin(), state_->listeners.end(),
                    [&path](const auto& entry) { return entry.second.path == path; }));
}

std::size_t FakeDocumentDatabase::listensOpened() const {
  return state_->opened;
}

std::size_t FakeDocumentDatabase::peakOpenListeners() const {
  return state_->peak;
}

std::vector<std::vector<std::string>> FakeDocumentDatabase::openIdQueries(
    const DocumentPath& collection) const {
  std::vector<std::vector<std::string>> result;
  for (const auto& [id, listener] : state_->listeners) {
    if (listener.kind == ListenerKind::ids && listener.path == collection) {
      result.push_back(listener.ids);
    }
  }
  return result;
}

Stream<DocumentSnapshot> FakeDocumentDatabase::watchDocument(const DocumentPath& document) {
  checkPath(document, false);
  // The stream captures a weak pointer. A listen made after the database is gone gets an error and
  // is closed.
  std::weak_ptr<State> weak = state_;
  return Stream<DocumentSnapshot>::create(
      [weak, document](StreamController<DocumentSnapshot> out) -> CancelAction {
        State::Listener listener{ListenerKind::document, document, {}, {}, {}, {}, false};
        return State::open(weak, std::move(listener), std::move(out));
      });
}

Stream<QuerySnapshot> FakeDocumentDatabase::watchCollection(const DocumentPath& collection) {
  checkPath(collection, true);
  std::weak_ptr<State> weak = state_;
  return Stream<QuerySnapshot>::create(
      [weak, collection](StreamController<QuerySnapshot> out) -> CancelAction {
        State::Listener listener{ListenerKind::collection, collection, {}, {}, {}, {}, false};
        return State::open(weak, std::move(listener), std::move(out));
      });
}

Stream<QuerySnapshot> FakeDocumentDatabase::watchDocumentsWithIds(
    const DocumentPath& collection, const std::vector<std::string>& ids) {
  // All validation happens at the call, so bad arguments throw here instead of failing on the
  // stream.
  checkPath(collection, true);
  if (ids.empty()) throw std::invalid_argument("an id-list query needs at least one id");
  if (ids.size() > kMaxIdsPerQuery) {
    throw std::invalid_argument("an id-list query takes at most 30 ids");
  }
  for (const auto& id : ids) {
    auto document = collection;
    document.push_back(id);
    checkPath(document, false);
  }
  std::weak_ptr<State> weak = state_;
  return Stream<QuerySnapshot>::create(
      [weak, collection, ids](StreamController<QuerySnapshot> out) -> CancelAction {
        // One listener per listen. The id set is rebuilt from the captured ids each time.
        State::Listener listener{ListenerKind::ids,
                                 collection,
                                 ids,
                                 std::set<std::string>(ids.begin(), ids.end()),
                                 {},
                                 {},
                                 false};
        return State::open(weak, std::move(listener), std::move(out));
      });
}

}  // namespace tevano::testing
