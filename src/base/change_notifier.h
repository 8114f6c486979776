#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tevano {

// The base of the view-models: listeners that are told, synchronously and in the order they
// were added, that something changed. After dispose() nobody is told anything again.
class ChangeNotifier {
 public:
  using ListenerId = std::uint64_t;

  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // 0 after dispose (nothing is added).
  ListenerId addListener(std::function<void()> listener);
  // An unknown id is ignored; a listener removed while others are being told is not told.
  void removeListener(ListenerId id);

  // Tells every listener; a listener added meanwhile is told from the next notification on.
  // A failure that escapes a listener is reported to the loop and the others are still told.
  void notifyListeners();

  // Drops every listener; later notifications and additions do nothing.
  virtual void dispose();

  bool isDisposed() const { return disposed_; }
  bool hasListeners() const { return !listeners_.empty(); }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  struct Entry {
    ListenerId id;
    std::function<void()> listener;
  };
  std::vector<Entry> listeners_;
  ListenerId nextId_ = 1;
  bool disposed_ = false;
};

}  // namespace tevano
