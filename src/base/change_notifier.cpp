/*
 * Keeps a list of listener callbacks, each with an id handed out in increasing order from 1, and
 * calls them synchronously in the order they were added. notifyListeners takes the ids first and
 * looks each one up again before calling it, so a listener may add, remove or dispose while being
 * called. Once dispose() has run, the notifier stays inert.
 */
#include "base/change_notifier.h"

#include <algorithm>
#include <exception>

#include "base/async/scheduler.h"

namespace tevano {

ChangeNotifier::ListenerId ChangeNotifier::addListener(std::function<void()> listener) {
  // Ids start at 1, so 0 means "not added": either the notifier is disposed or the function is
  // empty.
  if (disposed_ || !listener) return 0;
  const ListenerId id = nextId_++;
  listeners_.push_back(Entry{id, std::move(listener)});
  return id;
}

void ChangeNotifier::removeListener(ListenerId id) {
  std::erase_if(listeners_, [id](const Entry& entry) { return entry.id == id; });
}

void ChangeNotifier::notifyListeners() {
  if (disposed_) return;
  // Ids, not entries: a listener may add or remove listeners (or dispose) while being told.
  std::vector<ListenerId> ids;
  ids.reserve(listeners_.size());
  for (const auto& entry : listeners_) ids.push_back(entry.id);
  for (ListenerId id : ids) {
    if (disposed_) return;
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    if (it == listeners_.end()) continue;
    auto listener = it->listener;  // a copy: the listener may remove itself
    try {
      listener();
    } catch (...) {
      // With no current scheduler, an escaped exception is dropped and the remaining listeners are
      // still called.
      if (auto* scheduler = Scheduler::currentOrNull()) {
        scheduler->reportUnhandled(std::current_exception());
      }
    }
  }
}

void ChangeNotifier::dispose() {
  disposed_ = true;
  listeners_.clear();
}

}  // namespace tevano
