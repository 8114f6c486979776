#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>

#include "base/async/stream.h"

namespace tevano::testing {

// The events of one kind of a fake facility: every stream handed out gets each event emitted
// while it is listened to, and the channel counts the listeners still in place.
template <class T>
class FakeEventChannel {
 public:
  Stream<T> stream() {
    std::weak_ptr<Listeners> weak = listeners_;
    return Stream<T>::create([weak](StreamController<T> controller) -> CancelAction {
      std::uint64_t id = 0;
      if (auto listeners = weak.lock()) {
        id = listeners->next++;
        listeners->byId.emplace(id, controller);
      }
      return [weak, id]() {
        if (auto listeners = weak.lock()) listeners->byId.erase(id);
        return Task<void>::ready();
      };
    });
  }

  void emit(const T& value) {
    auto listeners = listeners_->byId;  // a handler may cancel while we deliver
    for (auto& [id, controller] : listeners) controller.add(value);
  }

  void emitError(std::exception_ptr failure) {
    auto listeners = listeners_->byId;
    for (auto& [id, controller] : listeners) controller.addError(failure);
  }

  std::size_t listeners() const { return listeners_->byId.size(); }

 private:
  struct Listeners {
    std::map<std::uint64_t, StreamController<T>> byId;
    std::uint64_t next = 0;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace tevano::testing
