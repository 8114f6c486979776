#include "base/async/task.h"

namespace tevano {
namespace detail {
namespace {

class PendingResume {
 public:
  explicit PendingResume(std::coroutine_handle<> handle) : handle_(handle) {}
  PendingResume(const PendingResume&) = delete;
  PendingResume& operator=(const PendingResume&) = delete;
  ~PendingResume() {
    if (handle_) handle_.destroy();
  }
  void resume() { std::exchange(handle_, {}).resume(); }

 private:
  std::coroutine_handle<> handle_;
};

}  // namespace

void scheduleResume(std::coroutine_handle<> handle) {
  auto pending = std::make_shared<PendingResume>(handle);
  auto* scheduler = Scheduler::currentOrNull();
  if (scheduler == nullptr) return;  // no loop to resume on: the frame is destroyed
  scheduler->postMicrotask([pending] { pending->resume(); });
}

}  // namespace detail

Task<void> delay(Duration delay) {
  // The timer alone owns the completer, so a loop torn down mid-wait frees the waiter.
  Completer<void> done;
  auto task = done.task();
  Timer::start(delay, [done] { done.complete(); });
  return task;
}

}  // namespace tevano
